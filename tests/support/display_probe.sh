#!/usr/bin/env bash
# Passes when the command runs with the display of a live X server.
set -u
case "${DISPLAY:-}" in
  :[0-9]*) ;;
  *) echo "écran absent ou invalide : « ${DISPLAY:-} »" >&2; exit 1 ;;
esac
[ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] || { echo "aucun serveur X sur $DISPLAY" >&2; exit 1; }
