#!/usr/bin/env bash
# The cluster of docs/SCALING.md on loopback, measured: N downloads at once of one file of
# MiB MiB through HAProxy (the configuration of docs/SCALING.md) against the same downloads
# straight from the servers, in turns, in one run; then logins per second with users in
# PostgreSQL against brondel.db (build/bin/logins_pg_bench). Prints `name: value unit`.
#   bench/cluster_bench.sh [N=64] [MiB=16] [rounds=3] [login_seconds=5]
# Needs build/bin/Quenrig, build/bin/brondel, build/bin/logins_pg_bench (BUILD_DIR=... for
# another build) and Debian's haproxy, sqlite3, python3 and postgresql. Every process it
# starts is stopped by its PID at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
n=${1:-64}
mib=${2:-16}
rondas=${3:-3}
segundos_login=${4:-5}
servidores=3
# Debian's python3, whatever else PATH holds
py=/usr/bin/python3
[ -x "$py" ] || py=python3
cliente="$py $top/scripts/cluster_cliente.py"
for f in Quenrig brondel; do
  [ -x "$build/bin/$f" ] || { echo "cluster_bench: $build/bin/$f missing"; exit 1; }
done
command -v haproxy >/dev/null || { echo "cluster_bench: haproxy missing (apt-get install haproxy)"; exit 1; }

tmp=$(mktemp -d)
pids=""
limpia() {
  set +e
  for p in $pids; do kill -TERM "$p" 2>/dev/null; done
  for p in $pids; do timeout 15 tail --pid="$p" -f /dev/null || kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap limpia EXIT
trap 'exit 130' INT TERM

# One file, one user with a key file; servers that trust the balancer's source 127.0.0.3, so
# clients on 127.0.0.1 reach them directly without a header.
mkdir -p "$tmp/arbol"
head -c $((mib << 20)) /dev/urandom >"$tmp/arbol/f.bin"
install -m 600 /dev/null "$tmp/clave"
echo clave-bench >"$tmp/clave"
read -r -a puertos <<<"$($cliente puertos $((servidores + 1)))"
ph=${puertos[$servidores]}
for i in $(seq 0 $((servidores - 1))); do
  mkdir -p "$tmp/s$i"
  sqlite3 "$tmp/s$i/brondel.db" <"$top/server/schema.sql"
  sqlite3 "$tmp/s$i/brondel.db" "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid)
      VALUES ('bench', 1, 0, 'clave-bench', '$tmp/arbol/');
      INSERT INTO conf_brondel(ip, port, max_por_direccion, proxies_confiables)
      VALUES ('127.0.0.1', ${puertos[$i]}, 4096, '127.0.0.3');"
  chmod 600 "$tmp/s$i/brondel.db"
  (cd "$tmp/s$i" && exec "$build/bin/Quenrig" </dev/null >"$tmp/s$i/log" 2>&1) &
  pids="$pids $!"
done
for i in $(seq 0 $((servidores - 1))); do
  for t in $(seq 300); do grep -q "Servidor activo" "$tmp/s$i/log" && break; sleep 0.1; done
  grep -q "Servidor activo" "$tmp/s$i/log" || { echo "cluster_bench: server $i did not start"; cat "$tmp/s$i/log"; exit 1; }
done
# The block of docs/SCALING.md, on loopback, the balancer's connections from 127.0.0.3.
sed -n '/^```haproxy$/,/^```$/p' "$top/docs/SCALING.md" | sed '1d;$d' |
  sed -e "s/^    bind :7071$/    bind 127.0.0.1:$ph/" \
      -e "s/10\.0\.0\.11:7071/127.0.0.1:${puertos[0]}/" -e "s/10\.0\.0\.12:7071/127.0.0.1:${puertos[1]}/" \
      -e "s/10\.0\.0\.13:7071/127.0.0.1:${puertos[2]}/" \
      -e "s/^    balance leastconn$/    balance leastconn\n    source 127.0.0.3/" \
      -e "s|^    maxconn 4096$|    maxconn 4096\n    stats socket $tmp/haproxy.sock mode 600|" >"$tmp/haproxy.cfg"
haproxy -db -f "$tmp/haproxy.cfg" </dev/null >"$tmp/haproxy.log" 2>&1 &
hapid=$!
pids="$pids $hapid"
for t in $(seq 300); do
  [ "$($cliente estado "$tmp/haproxy.sock" quenrig 2>/dev/null | grep -c ' UP ')" -ge $servidores ] && break
  sleep 0.1
done

# ronda <direct|haproxy>: n downloads at once to standard output (no disk); prints the
# seconds from the start to the last end, and counts the failed ones in $tmp/fallos.
ronda() {
  local i destino t0 t1 malos=0
  t0=$(date +%s.%N)
  for i in $(seq "$n"); do
    if [ "$1" = direct ]; then destino=127.0.0.1:${puertos[$((i % servidores))]}; else destino=127.0.0.1:$ph; fi
    "$build/bin/brondel" -q -u bench --key-file "$tmp/clave" get -j 1 -o - "$destino" f.bin >/dev/null 2>"$tmp/c$i.err" &
    echo $! >"$tmp/c$i.pid"
  done
  for i in $(seq "$n"); do wait "$(cat "$tmp/c$i.pid")" || malos=$((malos + 1)); done
  t1=$(date +%s.%N)
  echo $malos >>"$tmp/fallos"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
mejor_directo=0
mejor_haproxy=0
: >"$tmp/fallos"
for r in $(seq "$rondas"); do
  for modo in direct haproxy; do
    s=$(ronda $modo)
    tasa=$(awk -v n="$n" -v m="$mib" -v s="$s" 'BEGIN { printf "%.1f", n * m / s }')
    echo "cluster_round_${modo}_${r}: $tasa MiB/s"
    if [ $modo = direct ]; then
      mejor_directo=$(awk -v a="$mejor_directo" -v b="$tasa" 'BEGIN { print (b > a) ? b : a }')
    else
      mejor_haproxy=$(awk -v a="$mejor_haproxy" -v b="$tasa" 'BEGIN { print (b > a) ? b : a }')
    fi
  done
done
echo "cluster_direct_${n}x${mib}mib: $mejor_directo MiB/s"
echo "cluster_haproxy_${n}x${mib}mib: $mejor_haproxy MiB/s"
awk -v a="$mejor_haproxy" -v b="$mejor_directo" 'BEGIN { printf "cluster_haproxy_vs_direct: %.2f ratio\n", a / b }'
echo "cluster_downloads_failed: $(awk '{ s += $1 } END { print s + 0 }' "$tmp/fallos") count"

if [ -x "$build/bin/logins_pg_bench" ]; then
  "$build/bin/logins_pg_bench" "$segundos_login" 4
else
  echo "cluster_bench: $build/bin/logins_pg_bench missing (built with libpq-dev): no login figures"
fi
