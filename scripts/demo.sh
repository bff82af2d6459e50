#!/usr/bin/env bash
# Demo server on a fresh Debian machine: installs the missing packages, builds Quenrig and
# brondel into build/, prepares demo/ with quenrig-admin (brondel.db with the user demo /
# clave-demo, files under demo/files/, listening on 127.0.0.1:7071) unless demo/brondel.db
# already exists, and runs
# the server there in the foreground until Ctrl+C.
# DEMO_PORT changes the port of a demo/ made now.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)
puerto=${DEMO_PORT:-7071}

bash scripts/deps.sh

cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target Quenrig quenrig-admin brondel

demo="$raiz/demo"
if [ ! -f "$demo/brondel.db" ]; then
  echo "Preparando $demo"
  mkdir -p "$demo/files/docs"
  printf 'Hola desde el servidor de demostracion de Quenrig.\n' >"$demo/files/leeme.txt"
  printf 'Las rutas se piden relativas a la raiz del usuario: docs/guia.txt\n' \
    >"$demo/files/docs/guia.txt"
  head -c 1000000 /dev/urandom >"$demo/files/docs/datos.bin"
  # Made complete in a directory of its own by quenrig-admin (private from the start, the key
  # stored as a hash), then put in its place.
  nueva="$demo/.nueva"
  rm -rf "$nueva"
  (
    umask 077
    mkdir -p "$nueva"
    printf 'clave-demo\n' >"$nueva/clave"
    build/bin/quenrig-admin -C "$nueva" init 127.0.0.1 "$puerto" >/dev/null
    build/bin/quenrig-admin -C "$nueva" add --key-file "$nueva/clave" demo "$demo/files/" >/dev/null
  )
  mv "$nueva/brondel.db" "$demo/brondel.db"
  rm -rf "$nueva"
fi

ip=$(sqlite3 "$demo/brondel.db" 'SELECT ip FROM conf_brondel')
puerto=$(sqlite3 "$demo/brondel.db" 'SELECT port FROM conf_brondel')
echo
echo "Servidor en $ip:$puerto, directorio $demo (Ctrl+C para terminar)."
echo "Descarga de prueba, desde otra terminal:"
echo "  build/bin/Quenrig $ip $puerto demo clave-demo docs/guia.txt /tmp/guia.txt"
echo
cd "$demo"
exec "$raiz/build/bin/Quenrig"
