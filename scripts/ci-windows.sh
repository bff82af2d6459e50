#!/bin/sh
# Cross-builds the 32-bit Windows build in build-win32 and runs its tests under Wine.
# Installs the Debian packages it needs when they are missing (root, or sudo), fetches the
# SQLite amalgamation, configures build-win32 from scratch (the Wine prefix inside it is
# kept, it takes seconds to create), builds, and runs ctest with one wineserver for the
# whole run, then scripts/interop-windows.sh (the Windows program against the native one,
# both ways; it builds build/bin/Quenrig when missing) and scripts/zip-windows.sh (the zip
# for Windows, checked and run from its unpacked folder). Exits non-zero on any failure.
#   scripts/ci-windows.sh                   # from anywhere
#   CI_WINE_FRESH=1 scripts/ci-windows.sh   # also recreate the Wine prefix
#   CI_INTEROP=0 scripts/ci-windows.sh      # without the Windows <-> Linux downloads
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-win32
jobs=$(nproc 2>/dev/null || echo 2)
inicio=$(date +%s)

paso() { echo "== ci-windows: $* ($(( $(date +%s) - inicio )) s)"; }

# ---- packages ----
paquetes="g++-mingw-w64-i686-posix wine wine32:i386 libgnutls30:i386 ninja-build cmake libxxhash-dev libcli11-dev googletest sqlite3 unzip"
if [ ! -f "$top/third_party/sqlite3/sqlite3.c" ] && ! command -v npm >/dev/null 2>&1; then
  paquetes="$paquetes nodejs npm"
fi
faltan=""
for p in $paquetes; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan="$faltan $p"
done
if [ -n "$faltan" ]; then
  paso "installing$faltan"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  case $faltan in *:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386 ;;
  esac
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $faltan
fi

# ---- SQLite amalgamation (third_party/sqlite3, checked by sha256) ----
paso "SQLite amalgamation"
"$top/scripts/fetch-sqlite.sh" "$top/third_party/sqlite3"

# ---- Wine: one server for the prefix in the build directory, stopped on exit ----
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true   # a leftover from an earlier run
if [ -d "$build" ]; then
  paso "clearing build-win32"
  find "$build" -mindepth 1 -maxdepth 1 ! -name wineprefix -exec rm -rf {} +
  [ "${CI_WINE_FRESH:-0}" = 1 ] && rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT INT TERM
paso "starting wineserver"
# stdio redirected: Wine's background processes would otherwise hold the caller's pipes.
{ wineserver -p; wineboot -i; } </dev/null >/dev/null 2>&1 || true

# ---- configure, build, test ----
paso "configuring"
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DSQLITE_AMALGAMATION_DIR="$top/third_party/sqlite3" \
  -DWINE_PREFIX="$WINEPREFIX"
paso "building"
cmake --build "$build" -j "$jobs"
paso "testing under Wine"
rc=0
ctest --test-dir "$build" --output-on-failure -j 4 || rc=$?
if [ "${CI_INTEROP:-1}" = 1 ]; then
  paso "Windows <-> Linux downloads"
  "$top/scripts/interop-windows.sh" || rc=1
fi
paso "Windows zip (cpack -G ZIP), a download from its unpacked folder"
"$top/scripts/zip-windows.sh" || rc=1
paso "done, status $rc"
exit $rc
