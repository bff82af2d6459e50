#!/bin/sh
# The Windows zip: `cpack -G ZIP` in build-win32, its contents (only what runs: programs, our
# DLLs, the MinGW runtime DLLs they import, README.md, LICENSE, schema.sql), every DLL that
# a module of it imports either in the folder or a Windows one, and a download under Wine
# with the server and the client both run from the unpacked folder.
#   scripts/zip-windows.sh          # after scripts/ci-windows.sh has built build-win32
# Exits non-zero on any failure. ZIP_GUARDA=1 keeps the scratch directory.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-win32
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all
unset WINEPATH
espera=60   # seconds any one step may take under Wine; a bound, never a measure

[ -f "$build/CMakeCache.txt" ] || { echo "zip: no $build (run scripts/ci-windows.sh)" >&2; exit 1; }
for herramienta in unzip sqlite3 i686-w64-mingw32-objdump; do
  command -v $herramienta >/dev/null ||
    { echo "zip: $herramienta is needed (apt-get install unzip sqlite3 binutils-mingw-w64-i686)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pid=""
limpia() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  if [ "${ZIP_GUARDA:-0}" = 1 ]; then echo "zip: kept $tmp"; else rm -rf "$tmp"; fi
}
trap limpia EXIT INT TERM
fallos=0
falla() { echo "zip: FALLO: $*"; fallos=$((fallos + 1)); }

rm -rf "$build/paquetes"
(cd "$build" && cpack -G ZIP >/dev/null)
set -- "$build"/paquetes/Quenrig-*-win32.zip
[ -f "$1" ] || { echo "zip: no zip made"; ls "$build/paquetes"; exit 1; }
zip=$1
echo "zip: $(basename "$zip")"
unzip -q "$zip" -d "$tmp"
carpeta=$tmp/$(basename "$zip" .zip)
[ -d "$carpeta" ] || { echo "zip: no top folder $(basename "$carpeta")"; exit 1; }

# What it holds: everything at the top, nothing but what runs and the three texts.
for f in Quenrig.exe brondel.exe Brondel.dll Mardek.dll libstdc++-6.dll libgcc_s_dw2-1.dll \
    libwinpthread-1.dll README.md LICENSE schema.sql; do
  [ -f "$carpeta/$f" ] || falla "$f missing"
done
for f in "$carpeta"/* "$carpeta"/.[!.]*; do
  [ -e "$f" ] || continue
  case $(basename "$f") in
    *_test.exe | *_bench.exe) falla "does not belong there: $(basename "$f")" ;;
    *.exe | *.dll | README.md | LICENSE | schema.sql) ;;
    *) falla "does not belong there: $(basename "$f")" ;;
  esac
done
# Imports: each DLL is in the folder or one of Windows' own; each DLL of the folder is
# imported by something (nothing that does not run).
importadas=$tmp/importadas.txt
: >"$importadas"
for m in "$carpeta"/*.exe "$carpeta"/*.dll; do
  i686-w64-mingw32-objdump -p "$m" | sed -n 's/^\tDLL Name: //p' >>"$importadas"
done
sort -u "$importadas" | while IFS= read -r dll; do
  if [ -f "$carpeta/$dll" ]; then continue; fi
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | bcrypt.dll | user32.dll | shell32.dll | \
      secur32.dll | crypt32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "$dll" >>"$tmp/faltan.txt" ;;
  esac
done
[ -s "$tmp/faltan.txt" ] && falla "imported but not in the zip: $(tr '\n' ' ' <"$tmp/faltan.txt")"
for m in "$carpeta"/*.dll; do
  grep -qix "$(basename "$m")" "$importadas" || falla "$(basename "$m") is imported by nothing"
done

# A download under Wine, server and client from the unpacked folder.
mkdir -p "$WINEPREFIX"
{ wineserver -p; wineboot -i; } </dev/null >/dev/null 2>&1 || true
raiz=$tmp/raiz
mkdir -p "$raiz/sub" "$tmp/srv" "$tmp/copias"
head -c 1000000 /dev/urandom >"$raiz/sub/datos.bin"
ventanas() { printf 'Z:%s' "$1" | tr / '\\'; }
for intento in 1 2 3 4 5; do
  puerto=$(( (($$ + intento * 7919) % 20000) + 40000 ))
  rm -f "$tmp/srv/brondel.db"
  sqlite3 "$tmp/srv/brondel.db" <"$carpeta/schema.sql"
  sqlite3 "$tmp/srv/brondel.db" "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid)
                                 VALUES ('ana', 1, 0, 'clave-ana', '$(ventanas "$raiz/")');
                                 INSERT INTO conf_brondel(ip, port) VALUES ('127.0.0.1', $puerto);"
  (cd "$tmp/srv" && exec wine "$carpeta/Quenrig.exe" </dev/null >"$tmp/srv/consola.txt" 2>&1) &
  pid=$!
  n=0
  while [ $n -lt $((espera * 10)) ] && kill -0 "$pid" 2>/dev/null; do
    grep -q "Servidor activo" "$tmp/srv/consola.txt" && break
    sleep 0.1
    n=$((n + 1))
  done
  grep -q "Servidor activo" "$tmp/srv/consola.txt" && break
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
[ -n "$pid" ] || { echo "zip: the unpacked server did not start:"; cat "$tmp/srv/consola.txt"; exit 1; }
rc=0
(cd "$tmp/copias" && exec timeout "$espera" wine "$carpeta/Quenrig.exe" 127.0.0.1 "$puerto" ana \
  clave-ana 'sub\datos.bin' copia.bin </dev/null >"$tmp/cliente.txt" 2>&1) || rc=$?
[ "$rc" = 0 ] || { falla "unpacked client: exit status $rc"; cat "$tmp/cliente.txt"; }
grep -q "final Feliz" "$tmp/cliente.txt" || falla "unpacked client: no final Feliz"
cmp -s "$raiz/sub/datos.bin" "$tmp/copias/copia.bin" || falla "unpacked client: the copy differs"
grep -q "Presentado usuario ana" "$tmp/srv/consola.txt" || falla "unpacked server: no login logged"
# The unpacked brondel.exe: the tree over one connection.
rc=0
(cd "$tmp/copias" && BRONDEL_USER=ana BRONDEL_KEY=clave-ana WINEDEBUG=-all exec timeout "$espera" \
  wine "$carpeta/brondel.exe" get -r 127.0.0.1:"$puerto" / -o arbol </dev/null \
  >"$tmp/brondel.txt" 2>&1) || rc=$?
[ "$rc" = 0 ] || { falla "unpacked brondel: exit status $rc"; cat "$tmp/brondel.txt"; }
cmp -s "$raiz/sub/datos.bin" "$tmp/copias/arbol/sub/datos.bin" || falla "unpacked brondel: the copy differs"

if [ $fallos -ne 0 ]; then
  echo "zip: $fallos failures; server console:"
  sed 's/^/    /' "$tmp/srv/consola.txt"
  exit 1
fi
echo "zip: $(basename "$zip") holds what runs, and serves a download from its own folder"
