#!/bin/sh
# System calls per downloaded file, both ends together: client_bench small under strace -c -f,
# each system call's count divided by the files done (setup and cleanup included, which
# adds a few hundredths; calls below 0.05 per file are left out of the list but counted in
# "all"). POSIX with strace only.
#   bench/syscalls_small.sh [build dir=build] [KiB=4] [seconds=2]
set -eu
b=${1:-build}
kib=${2:-4}
s=${3:-2}
t=$(mktemp)
salida=$(strace -c -f -o "$t" "$b/bin/client_bench" small "$s" "$kib")
echo "$salida"
n=$(echo "$salida" | awk '/^small_files_done:/ {print $2}')
awk -v n="$n" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
    llamadas = $4; errores = (NF == 6) ? $5 : 0
    if (llamadas / n >= 0.05) printf "%-12s %6.2f per file (%.2f failed)\n", $NF, llamadas / n, errores / n
    suma += llamadas
  }
  END { printf "%-12s %6.2f per file\n", "all", suma / n }' "$t"
rm -f "$t"
