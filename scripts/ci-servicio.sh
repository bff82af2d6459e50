#!/bin/sh
# The Debian packages under a real systemd, in a throwaway Debian container
# (debootstrap + systemd-nspawn --boot):
#   scripts/ci-servicio.sh DIR     # DIR holds quenrig_*.deb, libbrondel1_*.deb, brondel_*.deb
# Inside the booted container, as an administrator would: installing enables quenrig.service
# and it does not start without a database; with one it starts, serves a real download (also
# from a root in /home), runs in its sandbox (checked on the running process), stops cleanly
# (status 0, its stop line), starts again, restarts, is started again by systemd after a
# crash, is restarted by an upgrade, and is stopped by the removal, which keeps the account
# and the database; the purge removes the unit's enabling. The database is made with
# quenrig-admin, as the README says.
# `systemd-analyze security` is read there on the loaded unit. Needs root, debootstrap and
# systemd-container (installed when missing) and a Debian mirror. Exits non-zero on any
# failure; 77 when this machine cannot make or boot a container (said on one line).
# SERVICIO_BASE=<dir> starts from a copy of a bookworm tree that already has systemd;
# SERVICIO_GUARDA=1 keeps the scratch directory.
set -eu
debs=$(cd "${1:?usage: scripts/ci-servicio.sh DIR-WITH-THE-DEBS}" && pwd)
espera=300   # seconds the whole boot and test may take; a bound, never a measure

[ "$(id -u)" -eq 0 ] || { echo "ci-servicio: needs root (debootstrap, systemd-nspawn)"; exit 77; }
faltan=""
for p in debootstrap systemd-container; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan="$faltan $p"
done
if [ -n "$faltan" ]; then
  echo "ci-servicio: installing$faltan"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $faltan
fi

tmp=$(mktemp -d)
limpia() {
  if [ "${SERVICIO_GUARDA:-0}" = 1 ]; then echo "ci-servicio: kept $tmp"; else rm -rf "$tmp"; fi
}
trap limpia EXIT INT TERM
raiz=$tmp/raiz

if [ -n "${SERVICIO_BASE:-}" ]; then
  cp -a "$SERVICIO_BASE" "$raiz"
else
  echo "== ci-servicio: debootstrap bookworm"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,adduser,sqlite3,libsqlite3-0 \
    bookworm "$raiz" http://deb.debian.org/debian >"$tmp/debootstrap.txt" 2>&1 ||
    { tail -n 20 "$tmp/debootstrap.txt"
      echo "ci-servicio: debootstrap failed (no mirror?); the unit was not run under systemd"
      exit 77; }
fi
mkdir -p "$raiz/debs"
rm -f "$raiz/resultado.txt" "$raiz/veredicto.txt"
for p in quenrig libbrondel1 brondel; do
  set -- "$debs/${p}"_*.deb
  [ -f "$1" ] || { echo "ci-servicio: no $p package in $debs"; exit 1; }
  cp "$1" "$raiz/debs/$p.deb"
done
# Below the ephemeral ports (32768 and up): a client socket of any other program could hold
# one of those, and the test binds the same port again at every restart.
puerto=$(( ($$ % 10000) + 20000 ))

# What the packages depend on (but each other) goes in before the boot, from the mirror, so
# that dpkg -i in the container is the administrator's install of ours alone.
deps=$(for p in quenrig libbrondel1 brondel; do dpkg-deb -f "$raiz/debs/$p.deb" Depends; echo ,; done |
  tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/[[:space:]]//g' |
  grep -Evx 'quenrig|libbrondel1|brondel|' | sort -u | tr '\n' ' ')
echo "== ci-servicio: their dependencies: $deps"
# shellcheck disable=SC2086
chroot "$raiz" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  --no-install-recommends $deps" >"$tmp/dependencias.txt" 2>&1 ||
  { tail -n 20 "$tmp/dependencias.txt"
    echo "ci-servicio: the dependencies could not be installed (no mirror?); the unit was not run under systemd"
    exit 77; }

# The test, run once at boot by a oneshot unit; its lines go to /resultado.txt, its verdict
# to /veredicto.txt, then the container powers off.
cat >"$raiz/prueba-quenrig.sh" <<EOF
#!/bin/sh
set -u
puerto=$puerto
EOF
cat >>"$raiz/prueba-quenrig.sh" <<'EOF'
exec >/resultado.txt 2>&1
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }
prop() { systemctl show -P "$1" quenrig.service; }
# termina: the verdict goes to a file of its own, so whatever the power-off prints after it
# (systemd may drop its bus connection as it starts to stop) cannot be read as the verdict.
# If the bus call fails, SIGRTMIN+4 asks PID 1 for the same power-off.
termina() {
  [ $fallos = 0 ] && v=FIN || v="FIN con $fallos fallos"
  echo "$v"
  echo "$v" >/veredicto.txt
  sync
  systemctl --no-block poweroff || kill -s RTMIN+4 1
}
# activo: waits (up to 30 s) until a server started after journal cursor $1 says it listens.
activo() {
  n=0
  while [ $n -lt 300 ]; do
    journalctl -q -u quenrig.service --after-cursor="$1" -o cat 2>/dev/null |
      grep -q 'Servidor activo' && return 0
    sleep 0.1
    n=$((n + 1))
  done
  falla "$2: no 'Servidor activo'"
  journalctl -q -u quenrig.service --no-pager | tail -n 20
  return 1
}
cursor() { journalctl -q -n 1 --show-cursor -o cat 2>/dev/null | sed -n 's/^-- cursor: //p'; }
# descarga <what> [user root]: brondel get -r of a user's whole root (ana's by default).
descarga() {
  rm -rf /tmp/copia
  BRONDEL_USER=${2:-ana} BRONDEL_KEY=clave-${2:-ana} timeout 30 brondel get -q -r 127.0.0.1:$puerto / \
    -o /tmp/copia </dev/null >/tmp/brondel.txt 2>&1 || { falla "$1: brondel: $(cat /tmp/brondel.txt)"; return; }
  diff -r "${3:-/srv/quenrig/ana}" /tmp/copia >/dev/null || falla "$1: the downloaded tree differs"
  echo "ok: $1: a download"
}

echo "== install"
if ! DEBIAN_FRONTEND=noninteractive dpkg -i /debs/libbrondel1.deb /debs/quenrig.deb \
    /debs/brondel.deb >/tmp/dpkg.txt 2>&1; then
  falla "dpkg -i"
  cat /tmp/dpkg.txt
  termina
  exit 1
fi
[ "$(systemctl is-enabled quenrig.service)" = enabled ] || falla "not enabled after install"
[ "$(prop ActiveState)" = inactive ] || falla "active without a database: $(prop ActiveState)"
[ "$(prop ConditionResult)" = no ] || falla "the unit's condition was not what kept it from starting"
getent passwd quenrig >/dev/null || falla "no account quenrig"
echo "ok: enabled, not started without a database"

mkdir -p /srv/quenrig/ana/sub
head -c 2000000 /dev/urandom >/srv/quenrig/ana/sub/datos.bin
echo hola >/srv/quenrig/ana/leeme.txt
# A root in a home directory (ProtectHome=read-only keeps /home visible).
mkdir -p /home/luis/compartido
echo adios >/home/luis/compartido/nota.txt
# The database as the README makes it: quenrig-admin as the service account (keys hashed).
admin() { runuser -u quenrig -- quenrig-admin -C /var/lib/quenrig "$@"; }
# A database made as root is one the service cannot open: check, run as root, checks as the
# unit's account and says so.
salida=$(quenrig-admin -C /var/lib/quenrig init 127.0.0.1 "$puerto" 2>&1) || falla "init as root"
printf '%s\n' "$salida" | grep -qx "quenrig-admin: warning: brondel.db belongs to root, but the service runs as quenrig and cannot open it: chown quenrig: brondel.db" ||
  falla "init as root: $salida"
salida=$(quenrig-admin -C /var/lib/quenrig check) && falla "check passed a database of root's"
printf '%s\n' "$salida" | grep -qx "problem: brondel.db belongs to root, not to the service account quenrig" ||
  falla "check as root: $salida"
rm /var/lib/quenrig/brondel.db
echo "ok: check as root checks as the service's account"
admin init 127.0.0.1 "$puerto" || falla "quenrig-admin init"
for u in ana:/srv/quenrig/ana luis:/home/luis/compartido; do
  n=${u%%:*}
  (umask 077 && echo "clave-$n" >"/tmp/clave-$n") && chown quenrig:quenrig "/tmp/clave-$n"
  admin add --key-file "/tmp/clave-$n" "$n" "${u#*:}" || falla "quenrig-admin add $n"
done
admin check || falla "quenrig-admin check"
salida=$(quenrig-admin -C /var/lib/quenrig check) || falla "check as root: $salida"
printf '%s\n' "$salida" | grep -q "^ok: .*(checked as the account quenrig, the service's)$" ||
  falla "check as root: $salida"
echo "== start"
c=$(cursor)
systemctl start quenrig.service || falla "systemctl start"
activo "$c" start && descarga "started"
descarga "a root in /home" luis /home/luis/compartido
echo "== the sandbox of the running server"
pid=$(prop MainPID)
estado=/proc/$pid/status
grep -Eq "^Uid:[[:space:]]+$(id -u quenrig)[[:space:]]" "$estado" || falla "not run as quenrig"
grep -Eq '^Seccomp:[[:space:]]+2$' "$estado" || falla "no system-call filter"
grep -Eq '^NoNewPrivs:[[:space:]]+1$' "$estado" || falla "no no_new_privs"
grep -Eq '^CapBnd:[[:space:]]+0+$' "$estado" || falla "capabilities in its bounding set"
[ "$(readlink /proc/$pid/ns/user)" != "$(readlink /proc/1/ns/user)" ] || falla "no user namespace (PrivateUsers)"
[ "$(readlink /proc/$pid/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || falla "no mount namespace"
awk '$5 == "/" { split($6, o, ","); exit !(o[1] == "ro") }' /proc/$pid/mountinfo ||
  falla "its / is not read-only"
# The server raises its descriptor limit to the hard one (prlimit64 stays allowed).
awk '/^Max open files/ { exit !($4 == $5) }' /proc/$pid/limits ||
  falla "the open-file limit was not raised: $(grep '^Max open files' /proc/$pid/limits)"
echo "ok: user quenrig, seccomp, no_new_privs, no capabilities, own user and mount namespaces, / read-only, open-file limit raised"
exposicion=$(systemd-analyze security --no-pager quenrig.service |
  sed -n 's/.*Overall exposure level for quenrig.service: \([0-9.]*\).*/\1/p')
awk -v e="${exposicion:-99}" 'BEGIN { exit !(e <= 2.0) }' || falla "exposure ${exposicion:-?}"
echo "ok: systemd-analyze security on the loaded unit: exposure $exposicion"

echo "== stop"
c=$(cursor)
systemctl stop quenrig.service
[ "$(prop Result)" = success ] || falla "stop: result $(prop Result)"
[ "$(prop ExecMainStatus)" = 0 ] || falla "stop: exit status $(prop ExecMainStatus)"
journalctl -q -u quenrig.service --after-cursor="$c" -o cat | grep -q 'Servidor detenido' ||
  falla "stop: no 'Servidor detenido'"
echo "ok: clean stop"

echo "== start again, restart"
c=$(cursor)
systemctl start quenrig.service
activo "$c" "start again" && descarga "started again"
viejo=$(prop MainPID)
c=$(cursor)
systemctl restart quenrig.service
activo "$c" restart && descarga "restarted"
[ "$(prop MainPID)" != "$viejo" ] || falla "restart: same process"

echo "== a crash: systemd starts it again (Restart=on-failure)"
viejo=$(prop MainPID)
c=$(cursor)
kill -KILL "$viejo"
activo "$c" "after the crash" && descarga "after the crash"
[ "$(prop MainPID)" != "$viejo" ] && [ "$(prop MainPID)" != 0 ] || falla "crash: not started again"

echo "== upgrade (the same packages again)"
viejo=$(prop MainPID)
c=$(cursor)
DEBIAN_FRONTEND=noninteractive dpkg -i /debs/libbrondel1.deb /debs/quenrig.deb /debs/brondel.deb \
  >/tmp/dpkg.txt 2>&1 || { falla "dpkg -i (upgrade)"; cat /tmp/dpkg.txt; }
activo "$c" upgrade && descarga "after the upgrade"
[ "$(prop MainPID)" != "$viejo" ] || falla "upgrade: the server was not restarted"

echo "== remove, purge"
dpkg -r quenrig >/tmp/dpkg.txt 2>&1 || { falla "dpkg -r"; cat /tmp/dpkg.txt; }
[ "$(prop ActiveState)" != active ] || falla "remove: still running"
for p in /proc/[0-9]*; do
  [ "$(cat "$p/comm" 2>/dev/null)" = Quenrig ] && falla "remove: a Quenrig process is left"
done
getent passwd quenrig >/dev/null || falla "remove: the account went"
[ -f /var/lib/quenrig/brondel.db ] || falla "remove: the database went"
dpkg -P quenrig >/tmp/dpkg.txt 2>&1 || { falla "dpkg -P"; cat /tmp/dpkg.txt; }
[ -e /etc/systemd/system/multi-user.target.wants/quenrig.service ] && falla "purge: still enabled"
[ -f /var/lib/quenrig/brondel.db ] || falla "purge: the database went"
echo "ok: removed, purged"

termina
EOF
chmod 755 "$raiz/prueba-quenrig.sh"
cat >"$raiz/etc/systemd/system/prueba-quenrig.service" <<'EOF'
[Unit]
Description=Test of the quenrig packages under systemd
[Service]
Type=oneshot
ExecStart=/prueba-quenrig.sh
[Install]
WantedBy=default.target
EOF
ln -sf /etc/systemd/system/prueba-quenrig.service \
  "$raiz/etc/systemd/system/multi-user.target.wants/prueba-quenrig.service"
# Nothing else that waits for a terminal or the network.
ln -sf /dev/null "$raiz/etc/systemd/system/console-getty.service"
ln -sf /dev/null "$raiz/etc/systemd/system/systemd-networkd-wait-online.service"

echo "== ci-servicio: booting the container"
rc=0
timeout "$espera" systemd-nspawn -q -D "$raiz" --register=no --keep-unit --boot \
  </dev/null >"$tmp/arranque.txt" 2>&1 || rc=$?
if [ ! -f "$raiz/resultado.txt" ]; then
  tail -n 30 "$tmp/arranque.txt"
  if grep -q 'Welcome to' "$tmp/arranque.txt"; then
    echo "ci-servicio: the container booted but the test did not run (status $rc)"
    exit 1
  fi
  echo "ci-servicio: this machine cannot boot a container (status $rc); the unit was not run under systemd"
  exit 77
fi
sed 's/^/ci-servicio: /' "$raiz/resultado.txt"
grep -qx FIN "$raiz/veredicto.txt" 2>/dev/null || { echo "ci-servicio: failures"; exit 1; }
echo "ci-servicio: the packages and the unit behave under systemd"
