#!/usr/bin/env bash
# Encryption's price on one cached file over loopback, in one run: brondel get --tls require
# from a server with a certificate (quenrig-admin tls-init), the same download in clear
# (--tls off), and scp (OpenSSH, -c aes128-gcm@openssh.com) from a throwaway sshd on
# 127.0.0.1, ROUNDS rounds in turns (the best of each counts), with the server's CPU per GiB.
# Prints `name: value unit`. Run by hand as root (it starts an sshd); never part of CI.
#
#   bash bench/tls.sh            # BUILD=build-rel MIB=1024 ROUNDS=2
#
# Everything it starts is stopped by its PID on any exit.
set -u
BUILD=${BUILD:-build-rel}
MIB=${MIB:-1024}
ROUNDS=${ROUNDS:-2}

[ "$(id -u)" = 0 ] || { echo "tls.sh: run as root (sshd)" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q openssh-server openssh-client >/dev/null
for b in Quenrig brondel quenrig-admin; do
  [ -x "$BUILD/bin/$b" ] || { echo "tls.sh: no $BUILD/bin/$b (build it first, see bench/README.md)" >&2; exit 1; }
done
BIN=$(cd "$BUILD/bin" && pwd)
D=$(mktemp -d /tmp/tls-bench.XXXXXX)
PIDS=()
limpia() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$D"
}
trap limpia EXIT
trap 'exit 130' INT TERM
ahora() { date +%s.%N; }
libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }   # clock ticks, user and system

mkdir -p "$D/srv" "$D/files" "$D/dest" "$D/conf"
head -c $((MIB << 20)) /dev/urandom > "$D/files/g.bin"
cat "$D/files/g.bin" > /dev/null   # in the page cache from now on
printf 'clave-bench\n' > "$D/key" && chmod 600 "$D/key"
P=$(libre)
"$BIN/quenrig-admin" -C "$D/srv" init 127.0.0.1 "$P" >/dev/null || exit 1
"$BIN/quenrig-admin" -C "$D/srv" add --key-file "$D/key" bench "$D/files/" >/dev/null || exit 1
"$BIN/quenrig-admin" -C "$D/srv" tls-init 127.0.0.1 | grep fingerprint
(cd "$D/srv" && exec "$BIN/Quenrig" > "$D/srv.out" 2>&1) &
QPID=$!
PIDS+=($QPID)

SP=$(libre)
ssh-keygen -q -t ed25519 -N '' -f "$D/hostkey" && ssh-keygen -q -t ed25519 -N '' -f "$D/userkey" || exit 1
cp "$D/userkey.pub" "$D/authorized_keys"
cat > "$D/sshd_config" <<EOF
Port $SP
ListenAddress 127.0.0.1
HostKey $D/hostkey
AuthorizedKeysFile $D/authorized_keys
PidFile $D/sshd.pid
StrictModes no
PermitRootLogin yes
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$D/sshd_config" -E "$D/sshd.log" &
PIDS+=($!)
sleep 1
grep -q "Servidor activo" "$D/srv.out" || { echo "tls.sh: the server did not start" >&2; cat "$D/srv.out" >&2; exit 1; }
# Where brondel pins the certificate; the clear runs use another (a pinned host is never
# spoken to in clear).
export XDG_CONFIG_HOME=$D/conf

# One download by $1 (tls, clear, scp); prints its MiB/s, and the server's CPU for it.
una() {
  local a b c0 c1
  rm -f "$D/dest/g.bin"
  c0=$(cpu "$QPID")
  a=$(ahora)
  case $1 in
    tls) "$BIN/brondel" get -q --tls require --accept-new -u bench --key-file "$D/key" \
           "127.0.0.1:$P" g.bin -o "$D/dest/g.bin" ;;
    clear) XDG_CONFIG_HOME=$D/conf-clear "$BIN/brondel" get -q --tls off -u bench --key-file "$D/key" \
             "127.0.0.1:$P" g.bin -o "$D/dest/g.bin" ;;
    scp) scp -q -c aes128-gcm@openssh.com -i "$D/userkey" -P "$SP" -o StrictHostKeyChecking=no \
           -o UserKnownHostsFile="$D/known" "root@127.0.0.1:$D/files/g.bin" "$D/dest/g.bin" ;;
  esac || echo "tls.sh: $1 failed" >&2
  b=$(ahora)
  c1=$(cpu "$QPID")
  cmp -s "$D/files/g.bin" "$D/dest/g.bin" || echo "tls.sh: $1: the copy differs" >&2
  awk -v m="$MIB" -v a="$a" -v b="$b" -v c="$((c1 - c0))" -v t="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f %.2f\n", m / (b - a), c / t / (m / 1024) }'
}

declare -A mejor cpuMejor
for ((r = 0; r < ROUNDS; r++)); do
  for k in tls clear scp; do
    read -r tasa seg <<<"$(una $k)"
    if [ -z "${mejor[$k]:-}" ] || awk -v x="$tasa" -v y="${mejor[$k]}" 'BEGIN { exit !(x > y) }'; then
      mejor[$k]=$tasa
      cpuMejor[$k]=$seg
    fi
  done
done
echo "get_${MIB}mib_tls_require: ${mejor[tls]} MiB/s"
echo "get_${MIB}mib_clear: ${mejor[clear]} MiB/s"
echo "scp_aes128gcm_${MIB}mib: ${mejor[scp]} MiB/s"
echo "server_cpu_per_gib_tls: ${cpuMejor[tls]} s"
echo "server_cpu_per_gib_clear: ${cpuMejor[clear]} s"
awk -v t="${mejor[tls]}" -v c="${mejor[clear]}" -v s="${mejor[scp]}" \
  'BEGIN { printf "tls_vs_clear: %.2f\ntls_vs_scp: %.2f\n", t / c, t / s }'
