#!/usr/bin/env bash
# An X server that announces its display late, as Xvfb may on a loaded
# machine: it comes up only after well over a minute.
sleep "${TLX_LATE_XVFB_DELAY:-100}"
exec Xvfb "$@"
