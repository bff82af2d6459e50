#!/usr/bin/env bash
# Installs the Debian packages that are missing, through apt-get (as root, else with sudo),
# waiting up to 2 minutes for an apt or dpkg lock another program holds:
#   scripts/deps.sh            what the build and its whole test suite need (scripts/test.sh)
#   scripts/deps.sh --build    what the programs' build alone needs (scripts/demo.sh)
#   scripts/deps.sh clang-14   ... and the packages named (with or without --build)
# The suite's own: googletest; libpq-dev, which builds the users from PostgreSQL (a build
# without it still builds, without them); postgresql, the server the tests start throwaway
# clusters of (the package is kept from making a cluster or starting a service of its own).
set -euo pipefail
paquetes=(g++ cmake ninja-build libsqlite3-dev libssl-dev openssl sqlite3 libxxhash-dev libcli11-dev)
if [ "${1:-}" = --build ]; then
  shift
else
  paquetes+=(googletest libgtest-dev libgmock-dev libpq-dev postgresql)
fi
need=()
for p in "${paquetes[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  if [ ! -e /etc/postgresql-common/createcluster.d/50-brondel.conf ] &&
     printf '%s\n' "${need[@]}" | grep -qx 'postgresql'; then
    $sudo mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" | $sudo tee /etc/postgresql-common/createcluster.d/50-brondel.conf >/dev/null
  fi
  espera=(-o DPkg::Lock::Timeout=120)   # another apt (an unattended upgrade) may hold the lock
  $sudo apt-get "${espera[@]}" update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${espera[@]}" install -y -q "${need[@]}"
fi
