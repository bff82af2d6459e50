#!/usr/bin/env bash
# Demo server on a fresh Debian machine: installs the missing packages the programs' build
# needs (not the tests': scripts/test.sh installs those), builds Quenrig, quenrig-admin and
# brondel into build/, prepares demo/ with quenrig-admin (brondel.db with the user demo, whose
# key clave-demo is also in demo/demo.key, mode 600; files under demo/files/; listening on
# 127.0.0.1:7071) unless demo/brondel.db already exists, and runs the server there in the
# foreground until Ctrl+C.
# DEMO_PORT changes the port of a demo/ made now.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)
puerto=${DEMO_PORT:-7071}

bash scripts/deps.sh --build

# A first configure here builds without the tests (googletest is not installed for the
# demo); scripts/test.sh turns them on again in the same build/.
opciones=()
[ -f build/CMakeCache.txt ] || opciones=(-DBRONDEL_TESTS=OFF)
cmake -S . -B build -G Ninja "${opciones[@]}"
cmake --build build -j "$(nproc)" --target Quenrig quenrig-admin brondel

demo="$raiz/demo"
if [ ! -f "$demo/brondel.db" ]; then
  echo "Preparing $demo"
  mkdir -p "$demo/files/docs"
  printf 'Hello from the Quenrig demo server.\n' >"$demo/files/leeme.txt"
  printf 'Paths are asked for relative to the user'"'"'s root: docs/guia.txt\n' \
    >"$demo/files/docs/guia.txt"
  head -c 1000000 /dev/urandom >"$demo/files/docs/datos.bin"
  # Made complete in a directory of its own by quenrig-admin (private from the start, the key
  # stored as a hash), then put in its place; the key file stays for brondel.
  nueva="$demo/.nueva"
  rm -rf "$nueva"
  (
    umask 077
    mkdir -p "$nueva"
    printf 'clave-demo\n' >"$nueva/demo.key"
    build/bin/quenrig-admin -C "$nueva" init 127.0.0.1 "$puerto" >/dev/null
    build/bin/quenrig-admin -C "$nueva" add --key-file "$nueva/demo.key" demo "$demo/files/" >/dev/null
  )
  mv "$nueva/demo.key" "$demo/demo.key"
  mv "$nueva/brondel.db" "$demo/brondel.db"
  rm -rf "$nueva"
fi

ip=$(sqlite3 "$demo/brondel.db" 'SELECT ip FROM conf_brondel')
puerto=$(sqlite3 "$demo/brondel.db" 'SELECT port FROM conf_brondel')
clave="demo/demo.key"
[ -f "$demo/demo.key" ] || clave="FILE   # a file of yours that holds the key clave-demo (mode 600)"
echo
echo "Server on $ip:$puerto, directory $demo (Ctrl+C ends it)."
echo "Try it from another terminal, in $raiz:"
echo "  build/bin/brondel ls -u demo --key-file $clave $ip:$puerto"
echo "  build/bin/brondel get -u demo --key-file $clave $ip:$puerto docs/guia.txt"
echo
cd "$demo"
exec "$raiz/build/bin/Quenrig"
