#!/usr/bin/env bash
# Starts the host with the controller on the repository's defaults. The first
# administrator's password comes from TORVANE_ADMIN_PASSWORD; without it, one
# is generated once into var/admin-password (mode 0600) and read from there.
# The password is used only when the account is created: after a change or a
# reset the file no longer holds it, and the host's first screen says so.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var
chmod 700 var
password=()
if [ -z "${TORVANE_ADMIN_PASSWORD:-}" ]; then
  if [ ! -s var/admin-password ]; then
    (umask 077; openssl rand -base64 18 | tr -d '\n' > var/admin-password)
    echo "torvane-host: generated a password for the administrator \"admin\"; it is in var/admin-password"
  fi
  password=(--admin-password-file var/admin-password)
fi
# The host's own defaults are the repository's examples and var/; flags given here override them.
exec build/bin/torvane-host "${password[@]}" "$@"
