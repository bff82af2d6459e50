#!/usr/bin/env bash
# Over a link with latency: a server network namespace and a client one, joined by two
# vde_switch (one on a tap in each namespace) and a wirefilter between them that delays each
# direction by half the round trip. The server has a certificate (quenrig-admin tls-init).
# At each round trip, a tree of small files fetched by brondel (plain conversation on one
# connection, as before the extensions, in clear; the extensions in clear; the default,
# encrypted),
# by an rsync daemon and by one tar stream over TCP, in the same run; then a 1 GiB download
# interrupted at half and continued with -c, counting the bytes on the wire; and the tree on
# loopback beside BUSY (default 8) spinning processes. Prints
# `name: value unit`. Run by hand as root (it makes namespaces); never part of CI.
#
#   bash bench/latencia.sh            # BUILD=build-rel RTTS="2 20" FILES2=2000 FILES20=500 BUSY=8
#
# Everything it starts is stopped by its PID on any exit, and the namespaces removed.
set -u
BUILD=${BUILD:-build-rel}
RTTS=${RTTS:-"2 20"}
FILES2=${FILES2:-2000}   # files of 4 KiB at 2 ms (and any round trip below 10 ms)
FILES20=${FILES20:-500}  # at 10 ms and above
RESUME_MIB=${RESUME_MIB:-1024}
ROUNDS=${ROUNDS:-1}

[ "$(id -u)" = 0 ] || { echo "latencia.sh: run as root (network namespaces)" >&2; exit 1; }
for p in vde_switch:vde2 wirefilter:vde2 rsync:rsync socat:socat ping:iputils-ping; do
  command -v "${p%%:*}" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${p##*:}" >/dev/null
done
for b in Quenrig brondel quenrig-admin; do
  [ -x "$BUILD/bin/$b" ] || { echo "latencia.sh: no $BUILD/bin/$b (build it first, see bench/README.md)" >&2; exit 1; }
done
BIN=$(cd "$BUILD/bin" && pwd)

D=$(mktemp -d /tmp/latencia.XXXXXX)
NSA=brlatA$$
NSB=brlatB$$
IPA=10.219.0.1
IPB=10.219.0.2
PIDS=()
FILTRO=""

limpia() {
  local p
  [ -n "$FILTRO" ] && kill "$FILTRO" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for f in "$D"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for f in "$D"/*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -rf "$D"
}
trap limpia EXIT
trap 'exit 130' INT TERM

enA() { ip netns exec "$NSA" "$@"; }
enB() { ip netns exec "$NSB" "$@"; }
ahora() { date +%s.%N; }

# The two namespaces, each with a tap on its own switch.
ip netns add "$NSA" && ip netns add "$NSB" || exit 1
enA vde_switch -t tapA -s "$D/swA" -d -p "$D/swA.pid" || exit 1
enB vde_switch -t tapB -s "$D/swB" -d -p "$D/swB.pid" || exit 1
enA ip addr add "$IPA/24" dev tapA && enA ip link set tapA up && enA ip link set lo up
enB ip addr add "$IPB/24" dev tapB && enB ip link set tapB up && enB ip link set lo up

enlaza() {   # wirefilter with each direction delayed by $1 ms
  [ -n "$FILTRO" ] && { kill "$FILTRO" 2>/dev/null; sleep 0.3; }
  wirefilter -v "$D/swA:$D/swB" -d "$1" --daemon --pidfile "$D/filtro.pid" || exit 1
  sleep 0.5
  FILTRO=$(cat "$D/filtro.pid")
  rm -f "$D/filtro.pid"
}

# The tree, the big file, the servers.
arbol() {   # $1 files of 4 KiB in $D/files/arbol$1, 50 a directory
  local n=$1 i
  mkdir -p "$D/files/arbol$n"
  for ((i = 0; i < n; i++)); do
    mkdir -p "$D/files/arbol$n/d$((i / 50))"
    head -c 4096 /dev/urandom > "$D/files/arbol$n/d$((i / 50))/f$i"
  done
}
mkdir -p "$D/srv" "$D/files"
for f in $FILES2 $FILES20; do [ -d "$D/files/arbol$f" ] || arbol "$f"; done
head -c $((RESUME_MIB << 20)) /dev/urandom > "$D/files/grande.bin"
sqlite3 "$D/srv/brondel.db" "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER,
  clave TEXT, path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER);
  INSERT INTO clients_brondel VALUES('bench', 1, 0, 'clave-bench', '$D/files/');
  INSERT INTO conf_brondel VALUES('$IPA', 7071);" || exit 1
chmod 600 "$D/srv/brondel.db"
"$BIN/quenrig-admin" -C "$D/srv" tls-init "$IPA" > /dev/null || exit 1
export XDG_CONFIG_HOME=$D/conf   # brondel pins the certificate there (--accept-new)
(cd "$D/srv" && exec ip netns exec "$NSA" "$BIN/Quenrig" > "$D/srv.out" 2>&1) &
PIDS+=($!)
cat > "$D/rsyncd.conf" <<EOF
pid file = $D/rsyncd.pid
use chroot = no
[files]
path = $D/files
read only = yes
EOF
enA rsync --daemon --no-detach --config="$D/rsyncd.conf" --port=8730 --address="$IPA" &
PIDS+=($!)
sleep 1
grep -q "Servidor activo" "$D/srv.out" || { echo "latencia.sh: the server did not start" >&2; cat "$D/srv.out" >&2; exit 1; }

export BRONDEL_KEY=clave-bench BRONDEL_USER=bench
tasa() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", n / (b - a) }'; }

# The tree of $3 files fetched from namespace $1 (enA or enB) by brondel with the options
# after the colon of $4 ("name:options"), and by rsync; each rate printed under prefix $2.
arbolBrondel() {
  local en=$1 prefijo=$2 n=$3 nombre=${4%%:*} opciones=${4#*:} a b c
  rm -rf "$D/dest" && mkdir -p "$D/dest"
  a=$(ahora)
  # Each mode pins the certificate in a directory of its own: a pinned host is never spoken
  # to in clear again.
  # shellcheck disable=SC2086
  XDG_CONFIG_HOME=$D/conf-$nombre $en "$BIN/brondel" get -q -r $opciones "$IPA" "arbol$n" -o "$D/dest/t" || echo "brondel $nombre failed" >&2
  b=$(ahora)
  c=$(find "$D/dest/t" -type f | wc -l)
  [ "$c" = "$n" ] || echo "brondel $nombre: $c of $n files" >&2
  echo "${prefijo}_brondel_${nombre}: $(tasa "$n" "$a" "$b") files/s"
}
arbolRsync() {
  local en=$1 prefijo=$2 n=$3 a b
  rm -rf "$D/dest" && mkdir -p "$D/dest"
  a=$(ahora)
  $en rsync -r "rsync://$IPA:8730/files/arbol$n/" "$D/dest/r/" || echo "rsync failed" >&2
  b=$(ahora)
  echo "${prefijo}_rsync_daemon: $(tasa "$n" "$a" "$b") files/s"
}

for rtt in $RTTS; do
  enlaza "$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')"
  medido=$(enB ping -c 10 -i 0.2 -q "$IPA" | awk -F/ '/^rtt/ { print $5 }')
  echo "rtt_${rtt}ms_ping_avg: ${medido:-none} ms"
  n=$FILES2
  [ "$rtt" -ge 10 ] && n=$FILES20
  for ((ronda = 0; ronda < ROUNDS; ronda++)); do
    for modo in "plain_j1:-j 1 --no-extensions --tls off" "clear:--tls off" "default:--accept-new" "j8:-j 8 --accept-new"; do
      arbolBrondel enB "rtt_${rtt}ms" "$n" "$modo"
    done
    arbolRsync enB "rtt_${rtt}ms" "$n"
    rm -rf "$D/dest" && mkdir -p "$D/dest/x"
    enA socat -U TCP-LISTEN:8731,bind="$IPA",reuseaddr SYSTEM:"tar -C '$D/files' -cf - arbol$n" &
    PIDS+=($!)
    sleep 0.3
    a=$(ahora)
    enB socat -u TCP:"$IPA":8731 STDOUT | tar -C "$D/dest/x" -xf - || echo "tar stream failed" >&2
    b=$(ahora)
    echo "rtt_${rtt}ms_tar_stream: $(tasa "$n" "$a" "$b") files/s"
  done
done

# On loopback (client and server in one namespace) with BUSY processes spinning beside them,
# as on a machine that is busy with other work: the same tree of FILES2 files.
if [ "${BUSY:-8}" -gt 0 ]; then
  OCUPADOS=()
  for ((i = 0; i < ${BUSY:-8}; i++)); do
    sh -c 'while :; do :; done' &
    OCUPADOS+=($!)
    PIDS+=($!)
  done
  n=$FILES2
  for ((ronda = 0; ronda < ROUNDS; ronda++)); do
    for modo in "plain_j1:-j 1 --no-extensions --tls off" "clear:--tls off" "default:--accept-new"; do
      arbolBrondel enA "loopback_busy${BUSY:-8}" "$n" "$modo"
    done
    arbolRsync enA "loopback_busy${BUSY:-8}" "$n"
  done
  kill "${OCUPADOS[@]}" 2>/dev/null
fi

# 1 GiB at the first round trip, Ctrl+C at half, then -c: the bytes that crossed the link again.
enlaza "$(awk -v r="${RTTS%% *}" 'BEGIN { printf "%g", r / 2 }')"
rx() { enB cat /sys/class/net/tapB/statistics/rx_bytes; }
total=$((RESUME_MIB << 20))
rm -rf "$D/dest" && mkdir -p "$D/dest"
# nsenter runs brondel itself (ip netns exec waits in a process of its own), so that the
# SIGINT below reaches it as a Ctrl+C would.
nsenter --net="/run/netns/$NSB" "$BIN/brondel" get -q --accept-new "$IPA" grande.bin -o "$D/dest/g.bin" &
cli=$!
PIDS+=($cli)
while kill -0 "$cli" 2>/dev/null; do
  s=$(stat -c %s "$D/dest/g.bin.parcial" 2>/dev/null || echo 0)
  [ "$s" -ge $((total / 2)) ] && break
  sleep 0.02
done
echo "resume_interrupted_at: $(($(stat -c %s "$D/dest/g.bin.parcial" 2>/dev/null || echo 0) >> 20)) MiB"
kill -INT "$cli" 2>/dev/null
wait "$cli"
echo "resume_interrupted_exit: $? code"
guardado=$(stat -c %s "$D/dest/g.bin.parcial" 2>/dev/null || echo 0)
echo "resume_partial_kept: $((guardado >> 20)) MiB"
r0=$(rx)
enB "$BIN/brondel" get -q -c --accept-new --json "$IPA" grande.bin -o "$D/dest/g.bin" > "$D/resume.json"
r1=$(rx)
cmp -s "$D/dest/g.bin" "$D/files/grande.bin" && echo "resume_identical: 1 bool" || echo "resume_identical: 0 bool"
echo "resume_resumed_from: $(sed -n 's/.*"resumed_from":\([0-9]*\).*/\1/p' "$D/resume.json" | awk '{ printf "%d", $1 / 1048576 }') MiB"
echo "resume_wire_bytes_again: $(((r1 - r0) >> 20)) MiB"
awk -v a="$((r1 - r0))" -v t="$total" 'BEGIN { printf "resume_fraction_again: %.3f ratio\n", a / t }'

# Mirrors (MIRROR=0 leaves them out): a tree of MIRROR_FILES files of 4 KiB brought up to date
# by brondel mirror and by rsync -a (and --delete) from the daemon, nothing changed, on
# loopback and at MIRROR_RTT ms; one file of them changed at MIRROR_RTT; the 1 GiB file
# unchanged (the bytes on the link); --checksum run twice on the unchanged tree (the bytes the
# server read for the second).
if [ "${MIRROR:-1}" = 1 ]; then
  MIRROR_FILES=${MIRROR_FILES:-2000}
  MIRROR_RTT=${MIRROR_RTT:-20}
  [ -d "$D/files/arbol$MIRROR_FILES" ] || arbol "$MIRROR_FILES"
  mkdir -p "$D/files/gdir" && ln -f "$D/files/grande.bin" "$D/files/gdir/grande.bin"
  srv=$(pgrep -f "^$BIN/Quenrig" | head -1)
  leidos() { awk '/^rchar/ { print $2 }' "/proc/$srv/io"; }   # bytes its reads took in
  # $1: enA or enB, $2: prefix, $3: the tree; then brondel mirror and rsync -a, each timed.
  espejos() {
    local en=$1 prefijo=$2 t=$3 a b
    a=$(ahora)
    $en "$BIN/brondel" mirror -q --json "$IPA" "$t" "$D/dest/m" > "$D/mirror.json" || echo "brondel mirror failed" >&2
    b=$(ahora)
    echo "${prefijo}_brondel_mirror: $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }') s ($(tail -n 1 "$D/mirror.json"))"
    a=$(ahora)
    $en rsync -a --delete "rsync://$IPA:8730/files/$t/" "$D/dest/r/" || echo "rsync failed" >&2
    b=$(ahora)
    echo "${prefijo}_rsync_a_delete: $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }') s"
  }
  rm -rf "$D/dest" && mkdir -p "$D/dest"
  t=arbol$MIRROR_FILES
  enA "$BIN/brondel" mirror -q "$IPA" "$t" "$D/dest/m" && enA rsync -a "rsync://$IPA:8730/files/$t/" "$D/dest/r/"
  espejos enA mirror_loopback_unchanged "$t"
  enlaza "$(awk -v r="$MIRROR_RTT" 'BEGIN { printf "%g", r / 2 }')"
  espejos enB "mirror_${MIRROR_RTT}ms_unchanged" "$t"
  head -c 4096 /dev/urandom > "$D/files/$t/d0/f0"
  espejos enB "mirror_${MIRROR_RTT}ms_one_changed" "$t"
  # The 1 GiB file unchanged: what crossed the link.
  enB "$BIN/brondel" mirror -q "$IPA" gdir "$D/dest/g" || echo "brondel mirror of gdir failed" >&2
  r0=$(rx)
  enB "$BIN/brondel" mirror -q --json "$IPA" gdir "$D/dest/g" > "$D/mirror.json"
  r1=$(rx)
  echo "mirror_1gib_unchanged_wire: $((r1 - r0)) bytes ($(tail -n 1 "$D/mirror.json"))"
  r0=$(rx)
  enB rsync -a "rsync://$IPA:8730/files/gdir/" "$D/dest/gr/" >/dev/null
  r0=$(rx)
  enB rsync -a "rsync://$IPA:8730/files/gdir/" "$D/dest/gr/"
  r1=$(rx)
  echo "mirror_1gib_unchanged_wire_rsync: $((r1 - r0)) bytes"
  # --checksum twice on the unchanged tree: time, and what the server read the second time.
  for vez in 1 2; do
    l0=$(leidos)
    a=$(ahora)
    enB "$BIN/brondel" mirror -q --checksum --json "$IPA" "$t" "$D/dest/m" > "$D/mirror.json"
    b=$(ahora)
    l1=$(leidos)
    echo "mirror_${MIRROR_RTT}ms_checksum_run${vez}: $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }') s, server read $(((l1 - l0) >> 10)) KiB ($(tail -n 1 "$D/mirror.json"))"
  done
  a=$(ahora)
  enB rsync -a -c "rsync://$IPA:8730/files/$t/" "$D/dest/r/"
  b=$(ahora)
  echo "mirror_${MIRROR_RTT}ms_rsync_a_checksum: $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }') s"
fi
