#!/usr/bin/env bash
# A keyring daemon that comes up late, as gnome-keyring-daemon may on a loaded
# machine: it answers its caller at once and takes the secrets service's name
# on the bus only 1.5 s later.
password=$(cat)
(sleep 1.5; printf '%s' "$password" | gnome-keyring-daemon "$@") >/dev/null 2>&1 &
echo "GNOME_KEYRING_CONTROL=$HOME/late-keyring; export GNOME_KEYRING_CONTROL;"
