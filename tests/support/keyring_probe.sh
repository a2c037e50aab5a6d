#!/usr/bin/env bash
# Run as the command of scripts/test-env: by the time the command starts, the
# session's keyring must already serve an unlocked default collection. Asked
# without D-Bus activation, which would start a second, locked daemon.
set -euo pipefail
call() { gdbus call --session "$@" 2>/dev/null; }
call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true ||
  { echo "le service de secrets n'a pas encore de propriétaire au début de la commande" >&2; exit 1; }
collection=$(call --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.ReadAlias default | sed -n "s/^(objectpath '\(.*\)',)$/\1/p")
[ -n "$collection" ] && [ "$collection" != "/" ] ||
  { echo "le trousseau n'a pas de collection par défaut au début de la commande" >&2; exit 1; }
call --dest org.freedesktop.secrets --object-path "$collection" \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked | grep -q false ||
  { echo "la collection par défaut est verrouillée au début de la commande" >&2; exit 1; }
echo "trousseau prêt"
