#!/usr/bin/env bash
# Starts the host with the controller on the repository's defaults. The first
# administrator's password comes from TORVANE_ADMIN_PASSWORD; without it, one
# is generated once and kept in var/admin-password (mode 0600).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var
chmod 700 var
if [ -z "${TORVANE_ADMIN_PASSWORD:-}" ]; then
  if [ ! -s var/admin-password ]; then
    (umask 077; openssl rand -base64 18 | tr -d '\n' > var/admin-password)
    echo "torvane-host: generated a password for the administrator \"admin\"; it is in var/admin-password"
  fi
  TORVANE_ADMIN_PASSWORD=$(cat var/admin-password)
  export TORVANE_ADMIN_PASSWORD
fi
# The host's own defaults are the repository's examples and var/; flags given here override them.
exec build/bin/torvane-host "$@"
