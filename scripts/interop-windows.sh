#!/bin/sh
# Windows <-> Linux on one machine: the Windows Quenrig.exe (32-bit, under Wine) downloads
# from the native Linux server, and the native Quenrig downloads from the Windows server
# under Wine, paths with non-ASCII names included. Every copy must be byte-identical to its source, and refusals (a wrong key, a
# path outside the root) must come back the same way both ways. All on 127.0.0.1.
#   scripts/interop-windows.sh         # after scripts/ci-windows.sh (build-win32/bin)
# Then the Windows brondel.exe (SChannel) downloads encrypted from a native server with a
# certificate made by the native quenrig-admin tls-init, pins it, and refuses a changed pin.
# Uses build/bin/Quenrig and build/bin/quenrig-admin, building them into build/ when missing.
# Exits non-zero on any difference. INTEROP_GUARDA=1 keeps the scratch directory.
# INTEROP_GRANDE=1 adds a sparse file of 4 GiB + 12345 bytes, both ways (about a minute and
# 8.6 GB of disk for the two copies), for positions past 32 bits in the 32-bit build.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
linux=${QUENRIG_NATIVO:-$top/build/bin/Quenrig}
wexe=$top/build-win32/bin/Quenrig.exe
export WINEPREFIX=${WINEPREFIX:-$top/build-win32/wineprefix} WINEDEBUG=-all
espera=30   # seconds any one step may take; a bound, never a measure

[ -f "$wexe" ] || { echo "interop: no $wexe (run scripts/ci-windows.sh first)" >&2; exit 1; }
ladmin=${QUENRIG_ADMIN_NATIVO:-$top/build/bin/quenrig-admin}
wbrondel=$top/build-win32/bin/brondel.exe
if [ ! -x "$linux" ] || [ ! -x "$ladmin" ]; then
  echo "interop: building the native Quenrig and quenrig-admin into build/"
  [ -f "$top/build/CMakeCache.txt" ] || cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
  cmake --build "$top/build" --target Quenrig quenrig-admin -j "$(nproc)" >/dev/null
fi
command -v sqlite3 >/dev/null || { echo "interop: sqlite3 is needed (apt-get install sqlite3)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=""
limpia() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  if [ "${INTEROP_GUARDA:-0}" = 1 ]; then echo "interop: kept $tmp"; else rm -rf "$tmp"; fi
}
trap limpia EXIT INT TERM
mkdir -p "$WINEPREFIX"
{ wineserver -p; wineboot -i; } </dev/null >/dev/null 2>&1 || true

fallos=0
falla() { echo "interop: FALLO: $*"; fallos=$((fallos + 1)); }

# The served tree, the same for both servers, and a file outside it.
raiz=$tmp/raiz
mkdir -p "$raiz/sub" "$raiz/carpeta ñ" "$tmp/fuera" "$tmp/copias"
head -c $((3 * 51200 + 12345)) /dev/urandom >"$raiz/sub/datos.bin"
head -c 70000 /dev/urandom >"$raiz/carpeta ñ/año 日本.bin"
head -c 4000000 /dev/urandom >"$raiz/grande.bin"
: >"$raiz/vacio.txt"
printf 'hola %%s %%n\r\nlinea dos\n' >"$raiz/leeme.txt"
if [ "${INTEROP_GRANDE:-0}" = 1 ]; then
  truncate -s $((4 * 1024 * 1024 * 1024 + 12345)) "$raiz/enorme.bin"
  for pos in 0 $((2 * 1024 * 1024 * 1024)) $((4 * 1024 * 1024 * 1024 + 12340)); do
    printf 'marca' | dd of="$raiz/enorme.bin" bs=1 seek=$pos conv=notrunc 2>/dev/null
  done
fi
echo secreto >"$tmp/fuera/secreto.txt"

# Windows form of a Linux path: Wine's drive Z: is the Linux root.
ventanas() { printf 'Z:%s' "$1" | tr / '\\'; }

# A server directory with its brondel.db; $2 is the root as that server's platform writes it.
prepara() {
  mkdir -p "$1"
  sqlite3 "$1/brondel.db" <"$top/server/schema.sql"
  sqlite3 "$1/brondel.db" "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid)
                           VALUES ('ana', 1, 0, 'clave-ana', '$2');
                           INSERT INTO conf_brondel(ip, port) VALUES ('127.0.0.1', $3);"
}

# Starts a server (command in "$@") in directory $1 on a free port; sets $puerto. A port that
# turned out to be taken makes the server end at once: another one is tried.
arranca() {
  dir=$1 raizsrv=$2
  shift 2
  for intento in 1 2 3 4 5; do
    puerto=$(( (($$ + intento * 7919) % 20000) + 30000 ))
    rm -rf "$dir"
    prepara "$dir" "$raizsrv" "$puerto"
    [ -z "${despues:-}" ] || $despues "$dir"
    (cd "$dir" && exec "$@" </dev/null >"$dir/consola.txt" 2>&1) &
    pid=$!
    n=0
    while [ $n -lt $((espera * 10)) ]; do
      if grep -q "Servidor activo" "$dir/consola.txt" 2>/dev/null; then
        pids="$pids $pid"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
      n=$((n + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "interop: the server in $dir did not start:"; cat "$dir/consola.txt"
  exit 1
}

arranca "$tmp/srv-linux" "$raiz/" "$linux"
puerto_linux=$puerto
arranca "$tmp/srv-win" "$(ventanas "$raiz/")" wine "$wexe"
puerto_win=$puerto
echo "interop: Linux server on 127.0.0.1:$puerto_linux, Windows server on 127.0.0.1:$puerto_win"

# descarga <name> <expected exit code> <client command...>: runs one client in $tmp/copias.
descarga() {
  nombre=$1 codigo=$2
  shift 2
  rc=0
  (cd "$tmp/copias" && exec timeout "${limite:-$espera}" "$@" </dev/null >"$tmp/$nombre.txt" 2>&1) || rc=$?
  if [ "$rc" != "$codigo" ]; then
    falla "$nombre: exit code $rc, expected $codigo"
    sed 's/^/    /' "$tmp/$nombre.txt"
  fi
}
igual() {   # igual <name> <source> <copy>
  if ! cmp -s "$2" "$3"; then falla "$1: $3 differs from $2"; fi
}

W="wine $wexe"
L=$linux
# Paths in UTF-8, with either separator; the copies get names of the same kind.
lista=$tmp/lista.txt
cat >"$lista" <<'LISTA'
sub\datos.bin
sub/datos.bin
carpeta ñ\año 日本.bin
grande.bin
vacio.txt
leeme.txt
LISTA
[ "${INTEROP_GRANDE:-0}" = 1 ] && echo enorme.bin >>"$lista"
while IFS= read -r origen; do
  fuente=$raiz/$(printf '%s' "$origen" | tr '\\' /)
  n=$(printf '%s' "$origen" | tr '\\/' '__')
  limite=$espera
  [ "$origen" = enorme.bin ] && limite=600
  # Windows client, Linux server: the destination in Windows syntax.
  descarga "win-de-linux-$n" 0 $W 127.0.0.1 "$puerto_linux" ana clave-ana "$origen" \
    "$(ventanas "$tmp/copias/w-$n")"
  igual "win-de-linux-$n" "$fuente" "$tmp/copias/w-$n"
  # Linux client, Windows server.
  descarga "linux-de-win-$n" 0 $L 127.0.0.1 "$puerto_win" ana clave-ana "$origen" \
    "$tmp/copias/l-$n"
  igual "linux-de-win-$n" "$fuente" "$tmp/copias/l-$n"
  rm -f "$tmp/copias/w-$n" "$tmp/copias/l-$n"
done <"$lista"
limite=$espera
# A relative destination lands in the client's working directory.
descarga win-relativo 0 $W 127.0.0.1 "$puerto_linux" ana clave-ana leeme.txt relativa-w.txt
igual win-relativo "$raiz/leeme.txt" "$tmp/copias/relativa-w.txt"

# Refusals, both ways: a wrong key (3), a path outside the root or missing (4).
for par in "win-de-linux:$puerto_linux:$W" "linux-de-win:$puerto_win:$L"; do
  sentido=${par%%:*} resto=${par#*:}
  p=${resto%%:*} cliente=${resto#*:}
  descarga "$sentido-clave" 3 $cliente 127.0.0.1 "$p" ana mala leeme.txt no1.txt
  descarga "$sentido-fuera" 4 $cliente 127.0.0.1 "$p" ana clave-ana '..\fuera\secreto.txt' no2.txt
  descarga "$sentido-falta" 4 $cliente 127.0.0.1 "$p" ana clave-ana falta.bin no3.txt
done
# Names that Windows rewrites or treats as devices, refused by the Windows server.
for origen in 'leeme.txt.' 'leeme.txt ' 'LEEME.TXT::$DATA' con 'sub\nul.txt' 'COM1'; do
  n=$(printf '%s' "$origen" | tr '\\/:$ .' '______')
  descarga "linux-de-win-nombre-$n" 4 $L 127.0.0.1 "$puerto_win" ana clave-ana "$origen" no4.txt
done
[ -e "$tmp/copias/no1.txt" ] && falla "a refused login wrote its destination"

for d in srv-linux srv-win; do
  grep -q "Presentado usuario ana" "$tmp/$d/consola.txt" || falla "$d logged no login"
done

# Encrypted, the Windows brondel (SChannel) from a Linux server with a certificate: one from a
# test authority trusted with --ca-file (no pin then), and one self-signed by quenrig-admin
# tls-init, pinned on first contact with --accept-new, held to the pin after, a changed pin
# refused (exit 2).
if [ -f "$wbrondel" ]; then
  export XDG_CONFIG_HOME="$(ventanas "$tmp/conf")" BRONDEL_KEY=clave-ana
  B="wine $wbrondel get -q -u ana --tls require"
  conCa() {
    ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
    openssl req -x509 $ec -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -subj /CN=ca -days 2 2>/dev/null &&
      openssl req -new $ec -keyout "$1/k.pem" -out "$1/c.csr" -subj /CN=s 2>/dev/null &&
      printf 'subjectAltName=IP:127.0.0.1\n' >"$1/ext" &&
      openssl x509 -req -in "$1/c.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
        -days 2 -extfile "$1/ext" -out "$1/c.pem" 2>/dev/null && chmod 600 "$1/k.pem" &&
      sqlite3 "$1/brondel.db" "UPDATE conf_brondel SET tls_certificado = '$1/c.pem', tls_clave = '$1/k.pem';"
  }
  despues=conCa arranca "$tmp/srv-ca" "$raiz/" "$linux"
  descarga win-tls-ca 0 $B --ca-file "$(ventanas "$tmp/ca.pem")" 127.0.0.1:"$puerto" leeme.txt -o "$(ventanas "$tmp/copias/t0.txt")"
  igual win-tls-ca "$raiz/leeme.txt" "$tmp/copias/t0.txt"
  [ -e "$tmp/conf/brondel/known_hosts" ] && falla "a certificate an authority vouches for was pinned"
  descarga win-tls-sin-ca 2 $B 127.0.0.1:"$puerto" leeme.txt -o "$(ventanas "$tmp/copias/t00.txt")"
  conTls() { "$ladmin" -C "$1" tls-init 127.0.0.1 >/dev/null; }
  despues=conTls arranca "$tmp/srv-tls" "$raiz/" "$linux"
  puerto_tls=$puerto
  descarga win-tls-primera 0 $B --accept-new 127.0.0.1:"$puerto_tls" leeme.txt -o "$(ventanas "$tmp/copias/t1.txt")"
  igual win-tls-primera "$raiz/leeme.txt" "$tmp/copias/t1.txt"
  descarga win-tls-fijada 0 $B 127.0.0.1:"$puerto_tls" grande.bin sub/datos.bin -o "$(ventanas "$tmp/copias/t2")\\"
  igual win-tls-fijada "$raiz/grande.bin" "$tmp/copias/t2/grande.bin"
  igual win-tls-fijada "$raiz/sub/datos.bin" "$tmp/copias/t2/datos.bin"
  grep -q "Conexion cifrada con 127.0.0.1" "$tmp/srv-tls/consola.txt" || falla "srv-tls logged no encrypted connection"
  sed -i 's/ [0-9A-F:]*\r*$/ 00:11:22/' "$tmp/conf/brondel/known_hosts" 2>/dev/null || falla "no known_hosts"
  descarga win-tls-cambiada 2 $B 127.0.0.1:"$puerto_tls" leeme.txt -o "$(ventanas "$tmp/copias/t3.txt")"
  [ -e "$tmp/copias/t3.txt" ] && falla "a changed certificate wrote its destination"
  unset XDG_CONFIG_HOME BRONDEL_KEY
fi

if [ $fallos -ne 0 ]; then
  echo "interop: $fallos failures; server consoles:"
  for d in srv-linux srv-win srv-ca srv-tls; do
    [ -f "$tmp/$d/consola.txt" ] || continue
    echo "  $d:"; sed 's/^/    /' "$tmp/$d/consola.txt"
  done
  exit 1
fi
echo "interop: every copy byte-identical, refusals alike both ways, TLS from the Windows client"
