#!/bin/sh
# Install, package and library-user checks, from a fresh build in build-paquete:
#  1. `cmake --install` into a scratch prefix: what must be there and what must not, and
#     installed binaries that find their libraries next to themselves;
#  2. examples/ built against that prefix twice (find_package, pkg-config) and run against
#     the installed server;
#  3. `cpack -G DEB`: contents (dpkg-deb -c), control fields, maintainer scripts, the man
#     pages, `systemd-analyze verify` on the unit;
#  4. the packages unpacked with `dpkg -x` into a scratch root, and a real download from the
#     unpacked server with the unpacked client.
# Installs the Debian packages it needs when they are missing (root, or sudo). Exits non-zero
# on any failure. PAQUETE_GUARDA=1 keeps the scratch directory.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-paquete
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
espera=30   # seconds any one step may take; a bound, never a measure

paquetes="g++ cmake ninja-build libsqlite3-dev libssl-dev sqlite3 libxxhash-dev libcli11-dev libpq-dev pkg-config dpkg-dev systemd groff-base"
faltan=""
for p in $paquetes; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan="$faltan $p"
done
if [ -n "$faltan" ]; then
  echo "ci-package: installing$faltan"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $faltan
fi

tmp=$(mktemp -d)
pids=""
limpia() {
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  if [ "${PAQUETE_GUARDA:-0}" = 1 ]; then echo "ci-package: kept $tmp"; else rm -rf "$tmp"; fi
}
trap limpia EXIT INT TERM
fallos=0
falla() { echo "ci-package: FALLO: $*"; fallos=$((fallos + 1)); }
paso() { echo "== ci-package: $*"; }

# ---- build ----
paso "building $build"
rm -rf "$build"
cmake -S "$top" -B "$build" -G Ninja -DBRONDEL_TESTS=OFF -DBRONDEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arq=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
grep -q "^Version $version\\b" "$top/README.md" || falla "README.md does not show version $version"

# ---- a server directory and a download; used for the installed and the unpacked tree ----
# prepara <dir> <port> <root>: brondel.db from the schema of the tree under test ($schema).
prepara() {
  rm -rf "$1"
  mkdir -p "$1"
  sqlite3 "$1/brondel.db" <"$schema"
  sqlite3 "$1/brondel.db" "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid)
                           VALUES ('ana', 1, 0, 'clave-ana', '$3');
                           INSERT INTO conf_brondel(ip, port) VALUES ('127.0.0.1', $2);"
  chmod 600 "$1/brondel.db"
}
# arranca <dir> <program>: starts the server in dir on a free port; sets $puerto and $pid.
# A port that turns out to be taken ends the server at once (status 6): another is tried.
arranca() {
  for intento in 1 2 3 4 5; do
    puerto=$(( (($$ + intento * 7919) % 20000) + 20000 ))
    prepara "$1" "$puerto" "$raiz/"
    (cd "$1" && exec env -u LD_LIBRARY_PATH "$2" </dev/null >"$1/consola.txt" 2>&1) &
    pid=$!
    n=0
    while [ $n -lt $((espera * 10)) ]; do
      if grep -q "Servidor activo" "$1/consola.txt" 2>/dev/null; then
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
  echo "ci-package: the server in $1 did not start:"; cat "$1/consola.txt"
  exit 1
}
# para <dir>: SIGTERM to the server started last; it must log its stop line and end with 0.
para() {
  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || falla "$1: the server ended with $rc on SIGTERM"
  tail -n 1 "$1/consola.txt" | grep -q "_tmain       Servidor detenido" ||
    falla "$1: no stop line at the end of the console"
}
raiz=$tmp/raiz
mkdir -p "$raiz/sub"
head -c 3000000 /dev/urandom >"$raiz/sub/datos.bin"
printf 'hola\n' >"$raiz/leeme.txt"

# ---- 1. cmake --install ----
paso "cmake --install into a scratch prefix"
pref=$tmp/prefijo
cmake --install "$build" --prefix "$pref" >/dev/null
lib=lib/$arq
for f in bin/Quenrig bin/quenrig-admin bin/brondel share/man/man1/brondel.1 \
    "$lib/libMardek.so.$version" "$lib/libBrondel.so.$version" "$lib/libMardek.so.${version%%.*}" "$lib/libBrondel.so" include/brondel/BrondelClient.h \
    include/brondel/DescargadorFiles.h include/mardek/C_log.h include/mardek/StrArray.h \
    "$lib/cmake/Brondel/BrondelConfig.cmake" "$lib/cmake/Brondel/BrondelConfigVersion.cmake" \
    "$lib/pkgconfig/brondel.pc" share/quenrig/schema.sql share/quenrig/schema-postgresql.sql \
    share/man/man1/quenrig.1 share/man/man1/quenrig-admin.1 \
    share/man/man3/brondel.3 lib/systemd/system/quenrig.service; do
  [ -e "$pref/$f" ] || falla "install: $f missing"
done
# Tests, benchmarks, private headers and the third-party build pieces stay out.
extra=$(cd "$pref" && find . \( -name '*_test*' -o -name '*bench*' -o -name 'gtest*' \
  -o -name 'xxhash.h' -o -name 'sqlite3*' -o -name 'plataforma*.h' -o -name 'rutas.h' \
  -o -name 'log_cliente.h' -o -name 'DataTransfer_impl.h' \
  -o -name '*.a' \) -print)
[ -z "$extra" ] || falla "install: does not belong there: $extra"
# The installed headers are exactly each library's include/ folder.
for par in mardek:support brondel:transfer; do
  a=$(cd "$pref/include/${par%%:*}" && ls)
  b=$(cd "$top/${par#*:}/include" && ls)
  [ "$a" = "$b" ] || falla "install: include/${par%%:*} is not ${par#*:}/include: $(echo "$a" | tr '\n' ' ')"
done
grep -q 'sqlite\|xxhash\|XXH' "$pref/$lib/cmake/Brondel/"*.cmake "$pref/$lib/pkgconfig/brondel.pc" &&
  falla "install: the CMake or pkg-config files name SQLite or xxHash"
for f in bin/Quenrig bin/quenrig-admin bin/brondel "$lib/libBrondel.so.$version" "$lib/libMardek.so.$version"; do
  readelf -d "$pref/$f" | grep -q 'RUNPATH.*\$ORIGIN' || falla "install: $f has no \$ORIGIN runpath"
  readelf -d "$pref/$f" | grep -q "$top" && falla "install: $f names the build tree"
done
env -u LD_LIBRARY_PATH ldd "$pref/bin/Quenrig" | grep -q "libBrondel.so.1 => $pref/" ||
  falla "install: Quenrig does not find the installed libBrondel"

# ---- 2. the example, against the installed tree ----
paso "examples: find_package and pkg-config against the prefix"
cmake -S "$top/examples" -B "$tmp/ej-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$pref" >/dev/null
cmake --build "$tmp/ej-cmake" >/dev/null
export PKG_CONFIG_PATH="$pref/$lib/pkgconfig"
mkdir -p "$tmp/ej-pc"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$tmp/ej-pc/descarga_ejemplo" \
  "$top/examples/descarga_ejemplo.cpp" $(pkg-config --cflags --libs brondel) \
  -Wl,-rpath,"$(pkg-config --variable=libdir brondel)"
[ "$(pkg-config --modversion brondel)" = "$version" ] || falla "brondel.pc: wrong version"
# Every installed header compiles on its own with the installed include path.
for h in "$pref"/include/brondel/*.h "$pref"/include/mardek/*.h; do
  # shellcheck disable=SC2046
  echo "#include \"$(basename "$h")\"" | g++ -std=c++17 -fsyntax-only -x c++ - \
    $(pkg-config --cflags brondel) 2>"$tmp/cabecera.txt" ||
    { falla "installed header $(basename "$h") does not compile alone"; cat "$tmp/cabecera.txt"; }
done
schema=$pref/share/quenrig/schema.sql
arranca "$tmp/srv-instalado" "$pref/bin/Quenrig"
for ej in ej-cmake ej-pc; do
  mkdir -p "$tmp/$ej/copias"
  rc=0
  timeout "$espera" "$tmp/$ej/descarga_ejemplo" 127.0.0.1 "$puerto" ana clave-ana \
    "$tmp/$ej/copias/" sub/datos.bin leeme.txt >"$tmp/$ej/salida.txt" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { falla "$ej: exit status $rc"; cat "$tmp/$ej/salida.txt"; }
  grep -q "^sub/datos.bin: hecho" "$tmp/$ej/salida.txt" || falla "$ej: the download did not end well"
  grep -q "^lote: 100%" "$tmp/$ej/salida.txt" || falla "$ej: no batch progress printed"
  grep -q "^lote: hecho" "$tmp/$ej/salida.txt" || falla "$ej: the batch did not end well"
  for par in "uno.datos.bin:sub/datos.bin" "datos.bin:sub/datos.bin" "leeme.txt:leeme.txt"; do
    cmp -s "$raiz/${par#*:}" "$tmp/$ej/copias/${par%%:*}" || falla "$ej: ${par%%:*} differs"
  done
done
para "$tmp/srv-instalado"

# ---- 3. the Debian packages ----
paso "cpack -G DEB"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/paquetes/quenrig_${version}_$(dpkg --print-architecture).deb
dev=$build/paquetes/quenrig-dev_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] && [ -f "$dev" ] || { falla "packages missing"; ls "$build/paquetes"; exit 1; }
dpkg-deb -c "$deb" >"$tmp/deb.txt"
dpkg-deb -c "$dev" >"$tmp/dev.txt"
tiene() {   # tiene <list> <mode prefix> <path>
  grep -q "^$2 .* \\./$3\$" "$1" || grep -q "^$2 .* \\./$3 -> " "$1" || falla "$(basename "$1"): no $3 ($2)"
}
tiene "$tmp/deb.txt" -rwxr-xr-x usr/bin/Quenrig
tiene "$tmp/deb.txt" -rwxr-xr-x usr/bin/brondel
tiene "$tmp/deb.txt" -rwxr-xr-x usr/bin/quenrig-admin
tiene "$tmp/deb.txt" -rw-r--r-- usr/share/man/man1/quenrig-admin.1
tiene "$tmp/deb.txt" -rw-r--r-- usr/share/man/man1/brondel.1
tiene "$tmp/deb.txt" -rw-r--r-- "usr/lib/$arq/libBrondel.so.$version"
tiene "$tmp/deb.txt" -rw-r--r-- "usr/lib/$arq/libMardek.so.$version"
tiene "$tmp/deb.txt" lrwxrwxrwx "usr/lib/$arq/libBrondel.so.${version%%.*}"
tiene "$tmp/deb.txt" -rw-r--r-- usr/lib/systemd/system/quenrig.service
tiene "$tmp/deb.txt" -rw-r--r-- usr/share/quenrig/schema.sql
tiene "$tmp/deb.txt" -rw-r--r-- usr/share/quenrig/schema-postgresql.sql
tiene "$tmp/deb.txt" -rw-r--r-- usr/share/man/man1/quenrig.1
tiene "$tmp/dev.txt" -rw-r--r-- usr/include/brondel/BrondelClient.h
tiene "$tmp/dev.txt" -rw-r--r-- usr/include/mardek/Csock_cl.h
tiene "$tmp/dev.txt" lrwxrwxrwx "usr/lib/$arq/libBrondel.so"
tiene "$tmp/dev.txt" -rw-r--r-- "usr/lib/$arq/cmake/Brondel/BrondelTargets.cmake"
tiene "$tmp/dev.txt" -rw-r--r-- "usr/lib/$arq/pkgconfig/brondel.pc"
tiene "$tmp/dev.txt" -rw-r--r-- usr/share/man/man3/brondel.3
grep -q 'include/' "$tmp/deb.txt" && falla "the program package carries headers"
grep -Eq '\./[^ ]+\.so\.[0-9.]+( |$)' "$tmp/dev.txt" && falla "the -dev package carries the shared objects"
dpkg-deb -f "$deb" Depends | grep -q 'adduser' || falla "quenrig does not depend on adduser"
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3' || falla "quenrig does not depend on libsqlite3"
dpkg-deb -f "$deb" Depends | grep -q 'libpq5' || falla "quenrig does not depend on libpq5"
dpkg-deb -f "$dev" Depends | grep -q "quenrig (= $version)" || falla "quenrig-dev: wrong Depends"
mkdir -p "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || falla "no executable $s"
  sh -n "$tmp/control/$s" || falla "$s: syntax"
done
grep -q 'adduser --system' "$tmp/control/postinst" || falla "postinst makes no system user"
# Man pages: no roff warnings.
for m in "$top"/man/*.[0-9]; do
  w=$(groff -man -Tutf8 -ww -z "$m" 2>&1) || true
  [ -z "$w" ] || falla "$(basename "$m"): $w"
done

# ---- 4. unpacked with dpkg -x: the unit, and a real download ----
paso "dpkg -x into a scratch root"
root=$tmp/root
for p in "$deb" "$dev"; do dpkg -x "$p" "$root"; done
unidad=$root/usr/lib/systemd/system/quenrig.service
for clave in 'User=quenrig' 'WorkingDirectory=/var/lib/quenrig' 'ExecStart=/usr/bin/Quenrig' \
    'Restart=on-failure' 'RestartPreventExitStatus=6 8' 'NoNewPrivileges=yes' \
    'ProtectSystem=strict' 'ProtectHome=read-only' 'PrivateTmp=yes'; do
  grep -qx "$clave" "$unidad" || falla "quenrig.service: no $clave"
done
if systemd-analyze --version >/dev/null 2>&1; then
  # The unit as shipped, with its program taken from the scratch root. Unknown keys are
  # only warnings there, so any output fails.
  mkdir -p "$tmp/unidad"
  sed "s#^ExecStart=/#ExecStart=$root/#" "$unidad" >"$tmp/unidad/quenrig.service"
  v=$(systemd-analyze verify --man=no "$tmp/unidad/quenrig.service" 2>&1) || falla "systemd-analyze verify: $v"
  [ -z "$v" ] || falla "systemd-analyze verify: $v"
else
  echo "ci-package: systemd-analyze cannot run here; unit not verified"
fi
env -u LD_LIBRARY_PATH ldd "$root/usr/bin/Quenrig" | grep -q "libBrondel.so.1 => $root/" ||
  falla "unpacked: Quenrig does not find the unpacked libBrondel"
schema=$root/usr/share/quenrig/schema.sql
arranca "$tmp/srv-paquete" "$root/usr/bin/Quenrig"
mkdir -p "$tmp/copias"
for origen in sub/datos.bin leeme.txt; do
  rc=0
  (cd "$tmp/copias" && timeout "$espera" env -u LD_LIBRARY_PATH "$root/usr/bin/Quenrig" 127.0.0.1 \
    "$puerto" ana clave-ana "$origen" "$tmp/copias/copia" </dev/null >"$tmp/cliente.txt" 2>&1) || rc=$?
  [ "$rc" = 0 ] || { falla "unpacked client, $origen: exit status $rc"; cat "$tmp/cliente.txt"; }
  grep -q "final Feliz" "$tmp/cliente.txt" || falla "unpacked client, $origen: no final Feliz"
  cmp -s "$raiz/$origen" "$tmp/copias/copia" || falla "unpacked client, $origen: copy differs"
done
# The unpacked brondel: the whole tree over one connection.
rc=0
(cd "$tmp/copias" && BRONDEL_USER=ana BRONDEL_KEY=clave-ana timeout "$espera" \
  env -u LD_LIBRARY_PATH "$root/usr/bin/brondel" get -r 127.0.0.1:"$puerto" / -o arbol \
  </dev/null >"$tmp/brondel.txt" 2>&1) || rc=$?
[ "$rc" = 0 ] || { falla "unpacked brondel: exit status $rc"; cat "$tmp/brondel.txt"; }
diff -r "$raiz" "$tmp/copias/arbol" >/dev/null || falla "unpacked brondel: the tree differs"
para "$tmp/srv-paquete"

if [ $fallos -ne 0 ]; then
  echo "ci-package: $fallos failures"
  exit 1
fi
echo "ci-package: install, examples and packages in order"
