#!/bin/sh
# Install, package and library-user checks:
#  1. `cmake --install` (a fresh build in build-paquete) into a scratch prefix: what must be
#     there and what must not, and installed binaries that find their libraries next to
#     themselves;
#  2. examples/ built against that prefix twice (find_package, pkg-config) and run against
#     the installed server;
#  3. the Debian packages, built as Debian builds them (dpkg-buildpackage in a copy of the
#     tree, without its tests: the suite has run already) and checked: lintian (any error or
#     warning fails), contents (dpkg-deb -c), control fields, maintainer scripts, stripped
#     binaries and their -dbgsym, the man pages;
#  4. the packages unpacked with `dpkg-deb -x` into a scratch root: the unit (keys,
#     `systemd-analyze verify`, `systemd-analyze security` exposure at most 2.0), a real
#     download from the unpacked server with the unpacked clients, the example built against
#     the unpacked libbrondel-dev, and the server under the unit's sandbox as far as it can be
#     had without systemd (scripts/filtro-unidad.py: its system-call filter and address
#     families; as root also a read-only file system, an unprivileged user, no capabilities):
#     it serves, stops cleanly on SIGTERM and starts again;
#  5. as root, scripts/ci-servicio.sh: the packages installed, the unit run, stopped,
#     restarted, upgraded and removed under a real systemd in a throwaway container.
# Installs the Debian packages it needs when they are missing (root, or sudo). Exits non-zero
# on any failure. PAQUETE_GUARDA=1 keeps the scratch directory.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-paquete
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4   # a shared machine
espera=30   # seconds any one step may take; a bound, never a measure

paquetes="g++ cmake ninja-build libsqlite3-dev libssl-dev sqlite3 libxxhash-dev libcli11-dev libpq-dev pkg-config dpkg-dev
  debhelper lintian systemd groff-base python3-seccomp git"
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
tiene() {   # tiene <list> <mode prefix> <path>: dpkg-deb -c shows that path with that mode
  grep -q "^$2 .* \\./$3\$" "$1" || grep -q "^$2 .* \\./$3 -> " "$1" || falla "$(basename "$1"): no $3 ($2)"
}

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
# arranca <dir> <command...>: starts the server in dir on a free port; sets $puerto and $pid.
# A port that turns out to be taken ends the server at once (status 6): another is tried.
# With $propietario set, dir and its database are given to that user first.
propietario=""
arranca() {
  dir=$1
  shift
  for intento in 1 2 3 4 5; do
    puerto=$(( (($$ + intento * 7919) % 20000) + 20000 ))
    prepara "$dir" "$puerto" "$raiz/"
    [ -z "$propietario" ] || chown -R "$propietario" "$dir"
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
  echo "ci-package: the server in $dir did not start:"; cat "$dir/consola.txt"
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
for f in bin/Quenrig bin/quenrig-admin bin/brondel share/man/man1/brondel.1 share/doc/quenrig/LICENSE \
    "$lib/libMardek.so.$version" "$lib/libBrondel.so.$version" "$lib/libMardek.so.${version%%.*}" "$lib/libBrondel.so" include/brondel/BrondelClient.h \
    include/brondel/DescargadorFiles.h include/mardek/C_log.h include/mardek/StrArray.h \
    "$lib/cmake/Brondel/BrondelConfig.cmake" "$lib/cmake/Brondel/BrondelConfigVersion.cmake" \
    "$lib/pkgconfig/brondel.pc" share/quenrig/schema.sql share/quenrig/schema-postgresql.sql \
    share/man/man1/Quenrig.1 share/man/man1/quenrig-admin.1 \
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
arranca "$tmp/srv-instalado" env -u LD_LIBRARY_PATH "$pref/bin/Quenrig"
# The key from a file (ej-cmake) and from the environment (ej-pc), never an argument.
(umask 077 && echo clave-ana >"$tmp/ana.key")
for ej in ej-cmake ej-pc; do
  mkdir -p "$tmp/$ej/copias"
  rc=0
  if [ $ej = ej-cmake ]; then clave="BRONDEL_KEY_FILE=$tmp/ana.key"; else clave=BRONDEL_KEY=clave-ana; fi
  timeout "$espera" env "$clave" "$tmp/$ej/descarga_ejemplo" 127.0.0.1 "$puerto" ana \
    "$tmp/$ej/copias/" sub/datos.bin leeme.txt >"$tmp/$ej/salida.txt" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { falla "$ej: exit status $rc"; cat "$tmp/$ej/salida.txt"; }
  grep -q "^sub/datos.bin: done" "$tmp/$ej/salida.txt" || falla "$ej: the download did not end well"
  grep -q "^batch: 100%" "$tmp/$ej/salida.txt" || falla "$ej: no batch progress printed"
  grep -q "^batch: done" "$tmp/$ej/salida.txt" || falla "$ej: the batch did not end well"
  grep -q "^cpp: done" "$tmp/$ej/salida.txt" || falla "$ej: the C++ client's download did not end well"
  cmp -s "$raiz/sub/datos.bin" "$tmp/$ej/copias/cpp.datos.bin" || falla "$ej: cpp.datos.bin differs"
  for par in "uno.datos.bin:sub/datos.bin" "datos.bin:sub/datos.bin" "leeme.txt:leeme.txt"; do
    cmp -s "$raiz/${par#*:}" "$tmp/$ej/copias/${par%%:*}" || falla "$ej: ${par%%:*} differs"
  done
done
para "$tmp/srv-instalado"


# ---- 3. the Debian packages ----
# Built in a copy of the tree as git sees it (committed and changed files, nothing ignored),
# so the checkout gets no debian/ build files; in CI that copy is the clean clone itself.
paso "dpkg-buildpackage in a copy of the tree"
fuente=$tmp/fuente/brondel
mkdir -p "$fuente"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\n" "$f"; done' sh) |
    (cd "$top" && tar -cf - -T -) | tar -xf - -C "$fuente"
else
  (cd "$top" && tar -cf - --exclude='./build*' --exclude=./demo --exclude=./third_party .) |
    tar -xf - -C "$fuente"
fi
rc=0
(cd "$fuente" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
  dpkg-buildpackage -us -uc -b -Pnocheck >"$tmp/dpkg-buildpackage.txt" 2>&1) || rc=$?
if [ "$rc" != 0 ]; then
  tail -n 60 "$tmp/dpkg-buildpackage.txt"
  echo "ci-package: dpkg-buildpackage failed ($rc)"
  exit 1
fi
grep -q 'warning:' "$tmp/dpkg-buildpackage.txt" &&
  { grep 'warning:' "$tmp/dpkg-buildpackage.txt"; falla "compiler warnings in the package build"; }
debver=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
[ "${debver%-*}" = "$version" ] || falla "debian/changelog is at $debver, the project at $version"
darq=$(dpkg --print-architecture)
cambios=$tmp/fuente/brondel_${debver}_$darq.changes
deb() { echo "$tmp/fuente/$1_${debver}_$darq.deb"; }
for p in quenrig brondel libbrondel1 libbrondel-dev quenrig-dbgsym brondel-dbgsym libbrondel1-dbgsym; do
  [ -f "$(deb "$p")" ] || { falla "no package $p"; ls "$tmp/fuente"; exit 1; }
done

paso "lintian"
# Errors and warnings fail; informational tags are shown, and the overrides (each with its
# reason in debian/<package>.lintian-overrides).
rc=0
lintian --fail-on error,warning --display-level '>=info' "$cambios" >"$tmp/lintian.txt" 2>&1 || rc=$?
grep -v 'running with root privileges' "$tmp/lintian.txt" || true
[ "$rc" = 0 ] || falla "lintian reports errors or warnings (exit status $rc)"
for o in "$top"/debian/*.lintian-overrides; do
  grep -v '^#' "$o" | sed "s#^#ci-package: lintian override in $(basename "$o"): #"
done

paso "package contents"
for p in quenrig brondel libbrondel1 libbrondel-dev; do
  dpkg-deb -c "$(deb "$p")" >"$tmp/$p.txt"
  mkdir -p "$tmp/control-$p"
  dpkg-deb -e "$(deb "$p")" "$tmp/control-$p"
  [ "$(dpkg-deb -f "$(deb "$p")" Maintainer)" = "$(sed -n 's/^Maintainer: //p' "$top/debian/control")" ] ||
    falla "$p: Maintainer field"
  tiene "$tmp/$p.txt" -rw-r--r-- "usr/share/doc/$p/copyright"
  tiene "$tmp/$p.txt" -rw-r--r-- "usr/share/doc/$p/changelog.Debian.gz"
  grep -q '^License: Expat' "$top/debian/copyright" || falla "debian/copyright names no MIT (Expat) licence"
  # Man pages compressed, every one.
  grep -E '\./usr/share/man/.*[^z]$' "$tmp/$p.txt" | grep -v '^d' && falla "$p: an uncompressed man page"
  # Programs and libraries stripped: their debug information is in the -dbgsym package.
  rm -rf "$tmp/x-$p"
  dpkg-deb -x "$(deb "$p")" "$tmp/x-$p"
  [ "$p" = libbrondel-dev ] || dpkg-deb -c "$(deb "$p-dbgsym")" >"$tmp/$p-dbgsym.txt"
  for f in $(find "$tmp/x-$p" -type f \( -path '*/bin/*' -o -name '*.so.*' \)); do
    readelf -S "$f" | grep -q '\.debug_info' && falla "$p: ${f#"$tmp/x-$p"} is not stripped"
    readelf -d "$f" | grep -Eq 'RPATH|RUNPATH' && falla "$p: ${f#"$tmp/x-$p"} has a run path"
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: //p')
    [ -n "$id" ] || { falla "$p: ${f#"$tmp/x-$p"} has no build id"; continue; }
    grep -q "usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" \
      "$tmp/$p-dbgsym.txt" || falla "$p-dbgsym: no debug file for ${f#"$tmp/x-$p"}"
  done
done
# The server: its programs (every installed one but the client), each with its man page
# under its own name, the unit, the schema; no libraries.
for f in "$pref"/bin/*; do
  prog=$(basename "$f")
  [ "$prog" = brondel ] && continue
  tiene "$tmp/quenrig.txt" -rwxr-xr-x "usr/bin/$prog"
  tiene "$tmp/quenrig.txt" -rw-r--r-- "usr/share/man/man1/$prog.1.gz"
done
tiene "$tmp/quenrig.txt" -rw-r--r-- lib/systemd/system/quenrig.service
tiene "$tmp/quenrig.txt" -rw-r--r-- usr/share/quenrig/schema.sql
tiene "$tmp/quenrig.txt" -rw-r--r-- usr/share/quenrig/schema-postgresql.sql
tiene "$tmp/quenrig.txt" -rw-r--r-- usr/share/doc/quenrig/README.md.gz
grep -Eq 'usr/bin/brondel|\.so|include/' "$tmp/quenrig.txt" && falla "quenrig carries the client, a library or headers"
for f in CMakeLists.txt descarga_ejemplo.cpp; do
  tiene "$tmp/libbrondel-dev.txt" -rw-r--r-- "usr/share/doc/libbrondel-dev/examples/$f"
done
# The client: the program and its man page; no service, no account, no maintainer scripts.
tiene "$tmp/brondel.txt" -rwxr-xr-x usr/bin/brondel
tiene "$tmp/brondel.txt" -rw-r--r-- usr/share/man/man1/brondel.1.gz
grep -Eq 'systemd|Quenrig|\.so' "$tmp/brondel.txt" && falla "brondel carries the server, its unit or a library"
ls "$tmp/control-brondel" | grep -Eq 'inst|rm' && falla "brondel has maintainer scripts"
# The libraries: versioned objects, shlibs and the ldconfig trigger; no link names.
for l in Brondel Mardek; do
  tiene "$tmp/libbrondel1.txt" -rw-r--r-- "usr/lib/$arq/lib$l.so.$version"
  tiene "$tmp/libbrondel1.txt" lrwxrwxrwx "usr/lib/$arq/lib$l.so.${version%%.*}"
  grep -qx "lib$l ${version%%.*} libbrondel1 (>= $version)" "$tmp/control-libbrondel1/shlibs" ||
    falla "libbrondel1: no shlibs line for lib$l"
  tiene "$tmp/libbrondel-dev.txt" lrwxrwxrwx "usr/lib/$arq/lib$l.so"
done
grep -q 'ldconfig' "$tmp/control-libbrondel1/triggers" || falla "libbrondel1: no ldconfig trigger"
grep -q "\\./usr/lib/$arq/lib[A-Za-z]*\\.so " "$tmp/libbrondel1.txt" && falla "libbrondel1 carries a link name"
dpkg-deb -f "$(deb quenrig)" Depends | grep -q "libbrondel1 (>= $version)" || falla "quenrig: no libbrondel1 in Depends"
dpkg-deb -f "$(deb quenrig)" Depends | grep -q 'adduser' || falla "quenrig does not depend on adduser"
dpkg-deb -f "$(deb quenrig)" Depends | grep -q 'libsqlite3' || falla "quenrig does not depend on libsqlite3"
dpkg-deb -f "$(deb quenrig)" Depends | grep -q 'libpq5' || falla "quenrig does not depend on libpq5"
dpkg-deb -f "$(deb brondel)" Depends | grep -Eq 'libsqlite3|libpq' && falla "brondel depends on SQLite or libpq"
dpkg-deb -f "$(deb libbrondel-dev)" Depends | grep -q "libbrondel1 (= $debver)" || falla "libbrondel-dev: wrong Depends"
# The development files.
for f in include/brondel/BrondelClient.h include/mardek/Csock_cl.h \
    "lib/$arq/cmake/Brondel/BrondelTargets.cmake" "lib/$arq/cmake/Brondel/BrondelConfig.cmake" \
    "lib/$arq/pkgconfig/brondel.pc"; do
  tiene "$tmp/libbrondel-dev.txt" -rw-r--r-- "usr/$f"
done
tiene "$tmp/libbrondel-dev.txt" -rw-r--r-- usr/share/man/man3/brondel.3.gz
# The server's maintainer scripts: the account, then debhelper's unit handling.
for s in postinst prerm postrm; do
  [ -x "$tmp/control-quenrig/$s" ] || falla "quenrig: no executable $s"
  sh -n "$tmp/control-quenrig/$s" || falla "quenrig: $s: syntax"
done
grep -q 'adduser --system' "$tmp/control-quenrig/postinst" || falla "postinst makes no system user"
grep -q "deb-systemd-helper enable 'quenrig.service'" "$tmp/control-quenrig/postinst" ||
  falla "postinst does not enable the unit (dh_installsystemd)"
grep -q "deb-systemd-invoke stop 'quenrig.service'" "$tmp/control-quenrig/prerm" ||
  falla "prerm does not stop the unit (dh_installsystemd)"
# Man pages: no roff warnings.
for m in "$top"/man/*.[0-9]; do
  w=$(groff -man -Tutf8 -ww -z "$m" 2>&1) || true
  [ -z "$w" ] || falla "$(basename "$m"): $w"
done

# ---- 4. unpacked with dpkg-deb -x: the unit, a real download, the example, the sandbox ----
paso "dpkg-deb -x into a scratch root"
root=$tmp/root
for p in quenrig brondel libbrondel1 libbrondel-dev; do dpkg-deb -x "$(deb "$p")" "$root"; done
# Nothing in the packages carries a run path: the unpacked programs find the unpacked
# libraries through the library path, as the installed ones find them in the multiarch one.
biblio=$root/usr/lib/$arq
unidad=$root/lib/systemd/system/quenrig.service
for clave in 'User=quenrig' 'WorkingDirectory=/var/lib/quenrig' 'ExecStart=/usr/bin/Quenrig' \
    'ConditionPathExists=/var/lib/quenrig/brondel.db' 'Restart=on-failure' \
    'RestartPreventExitStatus=6 8' 'NoNewPrivileges=yes' 'CapabilityBoundingSet=' \
    'ProtectSystem=strict' 'ProtectHome=read-only' 'PrivateTmp=yes' \
    'SystemCallFilter=@system-service' 'SystemCallArchitectures=native' \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qx "$clave" "$unidad" || falla "quenrig.service: no $clave"
done
# The unit as shipped, with its program taken from the scratch root.
mkdir -p "$tmp/unidad"
sed "s#^ExecStart=/#ExecStart=$root/#" "$unidad" >"$tmp/unidad/quenrig.service"
if systemd-analyze --version >/dev/null 2>&1; then
  # Unknown keys are only warnings there, so any output fails.
  v=$(systemd-analyze verify --man=no "$tmp/unidad/quenrig.service" 2>&1) || falla "systemd-analyze verify: $v"
  [ -z "$v" ] || falla "systemd-analyze verify: $v"
  systemd-analyze security --offline=yes --no-pager "$tmp/unidad/quenrig.service" \
    >"$tmp/seguridad.txt" 2>&1 || true
  exposicion=$(sed -n 's/.*Overall exposure level for quenrig.service: \([0-9.]*\).*/\1/p' "$tmp/seguridad.txt")
  echo "ci-package: systemd-analyze security: exposure ${exposicion:-?}"
  [ -n "$exposicion" ] && awk -v e="$exposicion" 'BEGIN { exit !(e <= 2.0) }' ||
    { grep -v '✓' "$tmp/seguridad.txt"; falla "quenrig.service: exposure ${exposicion:-?}, above 2.0"; }
else
  echo "ci-package: systemd-analyze cannot run here; unit not verified"
fi
env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$biblio" ldd "$root/usr/bin/Quenrig" |
  grep -q "libBrondel.so.1 => $biblio/" || falla "unpacked: Quenrig does not find the unpacked libBrondel"

schema=$root/usr/share/quenrig/schema.sql
arranca "$tmp/srv-paquete" env LD_LIBRARY_PATH="$biblio" "$root/usr/bin/Quenrig"
mkdir -p "$tmp/copias"
for origen in sub/datos.bin leeme.txt; do
  rc=0
  (cd "$tmp/copias" && timeout "$espera" env LD_LIBRARY_PATH="$biblio" "$root/usr/bin/Quenrig" \
    127.0.0.1 "$puerto" ana clave-ana "$origen" "$tmp/copias/copia" </dev/null >"$tmp/cliente.txt" 2>&1) || rc=$?
  [ "$rc" = 0 ] || { falla "unpacked client, $origen: exit status $rc"; cat "$tmp/cliente.txt"; }
  grep -q "final Feliz" "$tmp/cliente.txt" || falla "unpacked client, $origen: no final Feliz"
  cmp -s "$raiz/$origen" "$tmp/copias/copia" || falla "unpacked client, $origen: copy differs"
done
# brondel from its own package: the whole tree over one connection.
# descarga_arbol <destination dir>: brondel get -r of the whole root from the server on $puerto.
descarga_arbol() {
  rm -rf "$1"
  rc=0
  BRONDEL_USER=ana BRONDEL_KEY=clave-ana timeout "$espera" env LD_LIBRARY_PATH="$biblio" \
    "$root/usr/bin/brondel" get -r 127.0.0.1:"$puerto" / -o "$1" </dev/null >"$tmp/brondel.txt" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { falla "unpacked brondel ($2): exit status $rc"; cat "$tmp/brondel.txt"; }
  diff -r "$raiz" "$1" >/dev/null || falla "unpacked brondel ($2): the tree differs"
}
descarga_arbol "$tmp/copias/arbol" "unpacked server"
# The example libbrondel-dev ships, built where it lies against the unpacked package (CMake
# package and pkg-config file).
cmake -S "$root/usr/share/doc/libbrondel-dev/examples" -B "$tmp/ej-deb" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$tmp/ej-deb" >/dev/null
mkdir -p "$tmp/ej-deb/copias"
rc=0
timeout "$espera" env LD_LIBRARY_PATH="$biblio" BRONDEL_KEY_FILE="$tmp/ana.key" "$tmp/ej-deb/descarga_ejemplo" \
  127.0.0.1 "$puerto" ana "$tmp/ej-deb/copias/" sub/datos.bin leeme.txt >"$tmp/ej-deb/salida.txt" 2>&1 || rc=$?
[ "$rc" = 0 ] || { falla "example against libbrondel-dev: exit status $rc"; cat "$tmp/ej-deb/salida.txt"; }
grep -q "^batch: done" "$tmp/ej-deb/salida.txt" || falla "example against libbrondel-dev: the batch did not end well"
cmp -s "$raiz/sub/datos.bin" "$tmp/ej-deb/copias/datos.bin" || falla "example against libbrondel-dev: copy differs"
[ "$(PKG_CONFIG_PATH="$biblio/pkgconfig" pkg-config --variable=libdir brondel)" -ef "$biblio" ] ||
  falla "brondel.pc of libbrondel-dev does not point at its libraries"
para "$tmp/srv-paquete"

# The server under the unit's sandbox, as far as it goes without systemd: the unit's
# system-call filter with any call outside it killing the process (the unit itself answers
# EPERM), its address families, MemoryDenyWriteExecute and RestrictNamespaces; as root also
# a private mount namespace with the whole file system read-only (ProtectSystem=strict), the
# user nobody, an empty capability bounding set and no_new_privs. It must serve, stop
# cleanly on SIGTERM and serve again when started again (what a restart of the unit does).
paso "the unpacked server under the unit's sandbox"
en_caja=0
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  en_caja=1
  chmod 755 "$tmp"
  propietario=nobody:nogroup
else
  echo "ci-package: not root: the sandbox is the system-call filter alone"
fi
filtrado() {   # filtrado <dir>: starts the unpacked server there, in the sandbox
  set -- "$1" env LD_LIBRARY_PATH="$biblio" /usr/bin/python3 "$top/scripts/filtro-unidad.py" \
    --estricto "$tmp/unidad/quenrig.service" -- "$root/usr/bin/Quenrig"
  if [ $en_caja = 1 ]; then
    dir=$1
    shift
    set -- "$dir" unshare -m sh -c 'mount -o remount,bind,ro / && exec "$@"' sh \
      setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all \
      --no-new-privs "$@"
  fi
  arranca "$@"
}
for vez in first second; do
  filtrado "$tmp/srv-filtro"
  estado=/proc/$pid/status
  [ "$(sed -n 's/^Seccomp:[[:space:]]*//p' "$estado")" = 2 ] || falla "sandboxed server: no seccomp filter"
  if [ $en_caja = 1 ]; then
    grep -Eq "^Uid:[[:space:]]+$(id -u nobody)[[:space:]]" "$estado" || falla "sandboxed server: not nobody"
    grep -Eq '^CapBnd:[[:space:]]+0+$' "$estado" || falla "sandboxed server: capabilities left"
    grep -Eq '^NoNewPrivs:[[:space:]]+1$' "$estado" || falla "sandboxed server: no no_new_privs"
  fi
  descarga_arbol "$tmp/copias/arbol-filtro" "sandboxed server, $vez start"
  para "$tmp/srv-filtro"
  grep -q 'Presentado usuario ana' "$tmp/srv-filtro/consola.txt" || falla "sandboxed server: no login line"
done
propietario=""

# ---- 5. under a real systemd: scripts/ci-servicio.sh boots a Debian container ----
# (as root; PAQUETE_SERVICIO=0 leaves it out, a machine that cannot boot one says so)
if [ "${PAQUETE_SERVICIO:-1}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  paso "the packages under systemd, in a container"
  rc=0
  sh "$top/scripts/ci-servicio.sh" "$tmp/fuente" || rc=$?
  case $rc in
    0) ;;
    77) echo "ci-package: the unit was not run under systemd here" ;;
    *) falla "the packages under systemd (scripts/ci-servicio.sh, status $rc)" ;;
  esac
else
  echo "ci-package: not root or PAQUETE_SERVICIO=0: the unit was not run under systemd"
fi

if [ $fallos -ne 0 ]; then
  echo "ci-package: $fallos failures"
  exit 1
fi
echo "ci-package: install, examples and packages in order"
