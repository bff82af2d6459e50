#!/usr/bin/env bash
# Installs the Debian packages the native build and its tests need, and those named as
# arguments (scripts/deps.sh clang-14 ...), when any is missing.
set -euo pipefail
need=()
for p in g++ cmake ninja-build googletest libgtest-dev libgmock-dev libsqlite3-dev libssl-dev sqlite3 libxxhash-dev libcli11-dev "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Instalando: ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
