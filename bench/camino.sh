#!/usr/bin/env bash
# The path people take: `brondel get` with its default options against Quenrig with its
# defaults, on loopback, beside nginx + curl, tar over socat and the rsync daemon, in one
# run; ROUNDS (default 3) rounds of each measure, each reported as min/median/max. Prints
# `name: min/median/max unit`. Run by hand as root (it installs its peers from Debian);
# never part of CI.
#
#   bash bench/camino.sh        # BUILD=build-rel ROUNDS=3 BIG_MIB=1024 CLIENTS=64 EACH_MIB=16
#                               # SMALL=2000 STALLED=200 HONEST_MIB=64 BUSY=12
#                               # PARTS="one many small honest" (the measures to take)
#
# Measures (bench/README.md says more):
#   one_file_*            MiB/s of one cached file of BIG_MIB MiB, one client
#   server_cpu_s_per_gib_* CPU seconds of the server per GiB sent, for that file served again
#   many_*                aggregate MiB/s of CLIENTS clients at once, EACH_MIB MiB each
#   small_*               files/s of a tree of SMALL files of 4 KiB (get -r beside rsync -r),
#                         and the server's CPU ms per file; then again beside stress-ng --cpu BUSY
#   honest_beside_stalled seconds of one HONEST_MIB MiB download while STALLED downloads are
#                         stopped (SIGSTOP: they read nothing), and the server's RSS growth
# Everything it starts is stopped by its PID on any exit.
set -u
BUILD=${BUILD:-build-rel}
ROUNDS=${ROUNDS:-3}
BIG_MIB=${BIG_MIB:-1024}
CLIENTS=${CLIENTS:-64}
EACH_MIB=${EACH_MIB:-16}
SMALL=${SMALL:-2000}
STALLED=${STALLED:-200}
HONEST_MIB=${HONEST_MIB:-64}
BUSY=${BUSY:-12}
PORT=${PORT:-7181}

[ "$(id -u)" = 0 ] || { echo "camino.sh: run as root (it installs nginx, socat, rsync, stress-ng)" >&2; exit 1; }
for p in nginx:nginx-light curl:curl socat:socat rsync:rsync stress-ng:stress-ng sqlite3:sqlite3 strace:strace; do
  command -v "${p%%:*}" >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${p##*:}" >/dev/null ||
    { echo "camino.sh: cannot install ${p##*:}" >&2; exit 1; }
done
for b in Quenrig brondel; do
  [ -x "$BUILD/bin/$b" ] || { echo "camino.sh: no $BUILD/bin/$b (build it first, see bench/README.md)" >&2; exit 1; }
done
BIN=$(cd "$BUILD/bin" && pwd)
NGINX=$(command -v nginx)

D=$(mktemp -d /tmp/camino.XXXXXX)
chmod 755 "$D"   # nginx's workers read the files as their own user
PIDS=()
limpia() {
  local p
  for p in "${PIDS[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$D"
}
trap limpia EXIT
trap 'exit 130' INT TERM

ahora() { date +%s.%N; }
# CPU seconds of process $1 and of its children it has waited for (utime+stime+cutime+cstime).
cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / hz }' \
    "/proc/$1/stat" 2>/dev/null || echo 0
}
# CPU seconds of process $1 and of its children now running (nginx's workers).
cpuArbol() {
  local t p
  t=$(cpu "$1")
  for p in $(pgrep -P "$1"); do t=$(awk -v a="$t" -v b="$(cpu "$p")" 'BEGIN { print a + b }'); done
  echo "$t"
}
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }   # KiB
# min/median/max of the numbers on standard input.
mmm() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3g/%.3g/%.3g", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
informa() { echo "$1: $(tr ' ' '\n' <<< "$2" | grep . | mmm) $3"; }
tasa() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", n / (b - a) }'; }

# ---- the files ----
F=$D/files
mkdir -p "$F/muchos" "$F/arbol" "$D/srv"
head -c $((BIG_MIB << 20)) /dev/urandom > "$F/grande.bin"
for ((i = 0; i < CLIENTS; i++)); do head -c $((EACH_MIB << 20)) /dev/urandom > "$F/muchos/f$i"; done
head -c $((HONEST_MIB << 20)) /dev/urandom > "$F/honesto.bin"
for ((i = 0; i < SMALL; i++)); do
  mkdir -p "$F/arbol/d$((i / 50))"
  head -c 4096 /dev/urandom > "$F/arbol/d$((i / 50))/f$i"
done
cat "$F/grande.bin" "$F"/muchos/* "$F/honesto.bin" > /dev/null   # in the page cache

# ---- the servers ----
sqlite3 "$D/srv/brondel.db" "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER,
  clave TEXT, path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER,
  max_por_direccion INTEGER);
  INSERT INTO clients_brondel VALUES('bench', 1, 0, 'clave-bench', '$F/');
  INSERT INTO conf_brondel VALUES('127.0.0.1', $PORT, $((STALLED + CLIENTS + 16)));" || exit 1
# (every client comes from 127.0.0.1: the limit per address is raised above them all)
chmod 600 "$D/srv/brondel.db"
(cd "$D/srv" && exec "$BIN/Quenrig" > "$D/srv.out" 2>&1) &
QUENRIG=$!
PIDS+=($QUENRIG)
cat > "$D/nginx.conf" <<EOF
worker_processes auto;
pid $D/nginx.pid;
error_log $D/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$((PORT + 1)); root $F; }
}
EOF
"$NGINX" -c "$D/nginx.conf" -g 'daemon off;' &
NGINXPID=$!
PIDS+=($NGINXPID)
cat > "$D/rsyncd.conf" <<EOF
pid file = $D/rsyncd.pid
use chroot = no
[files]
path = $F
read only = yes
EOF
rsync --daemon --no-detach --config="$D/rsyncd.conf" --port=$((PORT + 2)) --address=127.0.0.1 &
RSYNCPID=$!
PIDS+=($RSYNCPID)
sleep 1
grep -q "Servidor activo" "$D/srv.out" || { echo "camino.sh: the server did not start" >&2; cat "$D/srv.out" >&2; exit 1; }
export BRONDEL_KEY=clave-bench BRONDEL_USER=bench
SRV=127.0.0.1:$PORT
WEB=http://127.0.0.1:$((PORT + 1))
echo "date: $(date -u +%Y-%m-%dT%H:%MZ)  load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $ROUNDS"

PARTS=${PARTS:-"one many small honest"}
parte() { [[ " $PARTS " == *" $1 "* ]]; }

# ---- one cached file ----
if parte one; then
"$BIN/brondel" get -q "$SRV" grande.bin -o "$D/calienta" && rm -f "$D/calienta"   # fills the digest
sleep 2.1   # a version written less than 2 s ago is not kept
"$BIN/brondel" get -q "$SRV" grande.bin -o "$D/calienta" && rm -f "$D/calienta"
uno_b="" uno_n="" uno_t="" cpu_b="" cpu_n=""
for ((r = 0; r < ROUNDS; r++)); do
  c0=$(cpu $QUENRIG); a=$(ahora)
  "$BIN/brondel" get -q "$SRV" grande.bin -o "$D/uno" || echo "brondel get failed" >&2
  b=$(ahora); c1=$(cpu $QUENRIG)
  cmp -s "$D/uno" "$F/grande.bin" || echo "brondel get: wrong bytes" >&2
  rm -f "$D/uno"
  uno_b+=" $(tasa "$BIG_MIB" "$a" "$b")"
  cpu_b+=" $(awk -v x="$c0" -v y="$c1" -v m="$BIG_MIB" 'BEGIN { print (y - x) * 1024 / m }')"
  c0=$(cpuArbol $NGINXPID); a=$(ahora)
  curl -sf -o "$D/uno" "$WEB/grande.bin" || echo "curl failed" >&2
  b=$(ahora); c1=$(cpuArbol $NGINXPID)
  cmp -s "$D/uno" "$F/grande.bin" || echo "curl: wrong bytes" >&2
  rm -f "$D/uno"
  uno_n+=" $(tasa "$BIG_MIB" "$a" "$b")"
  cpu_n+=" $(awk -v x="$c0" -v y="$c1" -v m="$BIG_MIB" 'BEGIN { print (y - x) * 1024 / m }')"
  socat -U TCP-LISTEN:$((PORT + 3)),bind=127.0.0.1,reuseaddr SYSTEM:"tar -C '$F' -cf - grande.bin" &
  PIDS+=($!)
  sleep 0.3
  mkdir -p "$D/x"
  a=$(ahora)
  socat -u TCP:127.0.0.1:$((PORT + 3)) STDOUT | tar -C "$D/x" -xf - || echo "tar stream failed" >&2
  b=$(ahora)
  rm -rf "$D/x"
  uno_t+=" $(tasa "$BIG_MIB" "$a" "$b")"
done
informa one_file_brondel_get "$uno_b" MiB/s
informa one_file_nginx_curl "$uno_n" MiB/s
informa one_file_tar_socat "$uno_t" MiB/s
informa server_cpu_s_per_gib_quenrig "$cpu_b" s
informa server_cpu_s_per_gib_nginx "$cpu_n" s
fi

# ---- many clients at once ----
muchos() {   # $1 brondel|curl: aggregate MiB/s; failures on standard error
  local i a b fallos=0 pids=()
  rm -rf "$D/m" && mkdir -p "$D/m"
  a=$(ahora)
  for ((i = 0; i < CLIENTS; i++)); do
    if [ "$1" = brondel ]; then
      "$BIN/brondel" get -q "$SRV" "muchos/f$i" -o "$D/m/f$i" &
    else
      curl -sf -o "$D/m/f$i" "$WEB/muchos/f$i" &
    fi
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || fallos=$((fallos + 1)); done
  b=$(ahora)
  [ "$fallos" = 0 ] || echo "many_$1: $fallos clients failed" >&2
  tasa $((CLIENTS * EACH_MIB)) "$a" "$b"
}
if parte many; then
muchos brondel > /dev/null   # the digests kept
sleep 2.1
muchos brondel > /dev/null
m_b="" m_n=""
for ((r = 0; r < ROUNDS; r++)); do
  m_b+=" $(muchos brondel)"
  m_n+=" $(muchos curl)"
done
rm -rf "$D/m"
informa many_brondel_get "$m_b" MiB/s
informa many_nginx_curl "$m_n" MiB/s
fi

# ---- small files ----
pequenos() {   # $1 prefix of the names
  local s_b="" s_r="" c_b="" c_r="" a b c0 c1 n
  for ((r = 0; r < ROUNDS; r++)); do
    rm -rf "$D/t" && mkdir -p "$D/t"
    c0=$(cpu $QUENRIG); a=$(ahora)
    "$BIN/brondel" get -q -r "$SRV" arbol -o "$D/t/b" || echo "brondel get -r failed" >&2
    b=$(ahora); c1=$(cpu $QUENRIG)
    n=$(find "$D/t/b" -type f | wc -l)
    [ "$n" = "$SMALL" ] || echo "brondel get -r: $n of $SMALL files" >&2
    s_b+=" $(tasa "$SMALL" "$a" "$b")"
    c_b+=" $(awk -v x="$c0" -v y="$c1" -v n="$SMALL" 'BEGIN { print (y - x) * 1000 / n }')"
    c0=$(cpu $RSYNCPID); a=$(ahora)
    rsync -r "rsync://127.0.0.1:$((PORT + 2))/files/arbol/" "$D/t/r/" || echo "rsync failed" >&2
    b=$(ahora); sleep 0.2; c1=$(cpu $RSYNCPID)
    s_r+=" $(tasa "$SMALL" "$a" "$b")"
    c_r+=" $(awk -v x="$c0" -v y="$c1" -v n="$SMALL" 'BEGIN { print (y - x) * 1000 / n }')"
  done
  rm -rf "$D/t"
  informa "${1}_brondel_get_r" "$s_b" files/s
  informa "${1}_rsync_daemon" "$s_r" files/s
  informa "${1}_server_cpu_ms_per_file_quenrig" "$c_b" ms
  informa "${1}_server_cpu_ms_per_file_rsync" "$c_r" ms
  # One more round with the server under strace -c -f: its system calls per file.
  if [ "$1" = small ] && command -v strace >/dev/null; then
    rm -rf "$D/t" && mkdir -p "$D/t"
    strace -c -f -p $QUENRIG -o "$D/strace.txt" 2>/dev/null &
    local st=$!
    sleep 1
    "$BIN/brondel" get -q -r "$SRV" arbol -o "$D/t/b" || echo "brondel get -r failed" >&2
    sleep 0.5
    kill -INT $st; wait $st 2>/dev/null
    rm -rf "$D/t"
    echo "small_server_syscalls_per_file: $(awk -v n="$SMALL" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { s += $4 }
      END { printf "%.2f", s / n }' "$D/strace.txt") calls (one round, under strace)"
    awk -v n="$SMALL" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" && $4 / n >= 0.05 {
      printf "  %s %.2f\n", $NF, $4 / n }' "$D/strace.txt"
  fi
}
if parte small; then
pequenos small
stress-ng --cpu "$BUSY" --timeout 3600 -q &
STRESS=$!
PIDS+=($STRESS)
sleep 1
pequenos small_busy
kill "$STRESS"; wait "$STRESS" 2>/dev/null
fi

# ---- an honest download beside stalled ones ----
if parte honest; then
h_t="" h_r=""
for ((r = 0; r < ROUNDS; r++)); do
  parados=()
  antes=$(rss $QUENRIG)
  # STALLED downloads of the large file as brondel asks for them (the extended probe, the
  # login, a resume request from 0), on connections that then read nothing more.
  python3 - "$PORT" "$STALLED" "$D/parados.listo" <<'PY' &
import socket, struct, sys, time
port, n, listo = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def paquete(b): return struct.pack('<I', len(b)) + b
def lee(s):
    largo = struct.unpack('<I', s.recv(4, socket.MSG_WAITALL))[0]
    return s.recv(largo, socket.MSG_WAITALL)
socks = []
for _ in range(n):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(paquete(struct.pack('<i', 0) + b'BRX1' + struct.pack('<I', 2))); lee(s)
    user = bytearray(84); user[20:25] = b'bench'; user[52:63] = b'clave-bench'
    s.sendall(paquete(struct.pack('<i', 1) + bytes(user))); lee(s)
    path = b'grande.bin'.ljust(256, b'\0')
    s.sendall(paquete(struct.pack('<i', 9) + path + struct.pack('<qQ', 0, 0x2D06800538D394C2)))
    socks.append(s)
open(listo, 'w').close()
time.sleep(3600)
PY
  parados+=($!)
  PIDS+=($!)
  i=0
  while [ ! -e "$D/parados.listo" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  rm -f "$D/parados.listo"
  sleep 2   # their socket buffers fill up
  a=$(ahora)
  "$BIN/brondel" get -q "$SRV" honesto.bin -o "$D/honesto" || echo "honest download failed" >&2
  b=$(ahora)
  durante=$(rss $QUENRIG)
  cmp -s "$D/honesto" "$F/honesto.bin" || echo "honest download: wrong bytes" >&2
  for p in "${parados[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -f "$D"/parado* "$D/honesto"
  h_t+=" $(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')"
  h_r+=" $(awk -v x="$antes" -v y="$durante" 'BEGIN { print (y - x) / 1024 }')"
  sleep 1
done
informa honest_beside_stalled_seconds "$h_t" s
informa honest_beside_stalled_server_rss_growth "$h_r" MiB
fi
