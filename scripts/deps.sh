#!/usr/bin/env bash
# Installs the Debian packages the native build and its tests need, and those named as
# arguments (scripts/deps.sh clang-14 ...), when any is missing. libpq-dev builds the users
# from PostgreSQL; postgresql is the server the tests start throwaway clusters of (the
# package is kept from making a cluster or starting a service of its own).
set -euo pipefail
need=()
for p in g++ cmake ninja-build googletest libgtest-dev libgmock-dev libsqlite3-dev libssl-dev openssl sqlite3 libxxhash-dev libcli11-dev libpq-dev postgresql "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Instalando: ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  if [ ! -e /etc/postgresql-common/createcluster.d/50-brondel.conf ] &&
     printf '%s\n' "${need[@]}" | grep -qx 'postgresql'; then
    $sudo mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" | $sudo tee /etc/postgresql-common/createcluster.d/50-brondel.conf >/dev/null
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
