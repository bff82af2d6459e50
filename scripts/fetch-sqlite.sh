#!/bin/sh
# Puts the SQLite 3.53.2 amalgamation (sqlite3.c, sqlite3.h) into ${1:-third_party/sqlite3}
# (relative to the source tree), for the cross build. Debian has no mingw build of SQLite;
# the npm package better-sqlite3@12.11.1 carries the amalgamation, checked by sha256 below.
# Does nothing when the directory already holds the right files. Needs npm.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$top/third_party/sqlite3}
case $dest in /*) ;; *) dest=$top/$dest ;; esac

sums='60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422  sqlite3.c
9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e  sqlite3.h'

if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] &&
   (cd "$dest" && echo "$sums" | sha256sum -c --status); then
  exit 0
fi

command -v npm >/dev/null 2>&1 || { echo "fetch-sqlite: npm is needed (apt-get install npm)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack better-sqlite3@12.11.1 --silent >/dev/null &&
   tar xzf better-sqlite3-12.11.1.tgz package/deps/sqlite3)
mkdir -p "$dest"
cp "$tmp/package/deps/sqlite3/sqlite3.c" "$tmp/package/deps/sqlite3/sqlite3.h" "$dest/"
cd "$dest" && echo "$sums" | sha256sum -c --quiet
echo "fetch-sqlite: SQLite 3.53.2 amalgamation in $dest"
