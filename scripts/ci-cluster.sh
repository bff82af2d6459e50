#!/usr/bin/env bash
# Several servers behind HAProxy with their users in PostgreSQL, all on loopback
# (docs/SCALING.md): a throwaway PostgreSQL cluster in a temporary directory, three Quenrig
# servers in directories of their own serving one shared tree, and HAProxy running the
# configuration of docs/SCALING.md. Checks:
#  1. a key changed or deleted in PostgreSQL is refused by every server at the next login,
#     and the new key works on every server, without a restart;
#  2. PostgreSQL stopped: logins refused within the bound, with their line, and brondel told
#     to try again later (it tries once more, then exits 2); started again: logins work,
#     without a restart;
#  3. through the balancer, the refused-login line names the real client (127.0.0.5); a
#     forged PROXY header from an address not listed is closed;
#  4. 32 `brondel get -r` at once (half of them on one connection) through the balancer
#     while one server is killed (SIGKILL), stopped (SIGTERM), frozen (SIGSTOP): every run
#     exits 0 with the whole tree, no *.parcial left;
#  5. with max_por_direccion = 2, a third connection from 127.0.0.5 is refused while
#     127.0.0.6 gets in;
#  6. health checks every 100 ms for 10 s add no per-connection line, and are counted.
# Needs build/bin/Quenrig and build/bin/brondel (BUILD_DIR=... for another build directory).
# Installs haproxy, postgresql and python3 from Debian when missing. Runs as root (the
# PostgreSQL cluster then belongs to the system user brondelpg, which it makes) or as a user
# that may run PostgreSQL. Every process it starts is stopped by its PID at the end, also
# on failure. CLUSTER_GUARDA=1 keeps the temporary directory. CLUSTER_GRANDES (default 3)
# is the number of 64 MiB files in the tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
quenrig=$build/bin/Quenrig
brondel=$build/bin/brondel
# Debian's python3, whatever else PATH holds
py=/usr/bin/python3
[ -x "$py" ] || py=python3
cliente="$py $top/scripts/cluster_cliente.py"
grandes=${CLUSTER_GRANDES:-3}
clientes=32
paso_max=30   # seconds most single steps may take: a bound, never a measure
ronda_max=240 # seconds one round of downloads may take
t_inicio=$(date +%s)

for f in "$quenrig" "$brondel"; do
  [ -x "$f" ] || { echo "ci-cluster: $f missing (build first: cmake --build build)"; exit 1; }
done

# ---- packages (the service of none of them is ever started) ----
faltan=""
for p in haproxy postgresql python3 sqlite3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan="$faltan $p"
done
if [ -n "$faltan" ]; then
  echo "ci-cluster: installing$faltan"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # No cluster of the package's own, and no service started by the installation.
  $sudo mkdir -p /etc/postgresql-common/createcluster.d
  [ -e /etc/postgresql-common/createcluster.d/50-brondel.conf ] ||
    echo "create_main_cluster = false" | $sudo tee /etc/postgresql-common/createcluster.d/50-brondel.conf >/dev/null
  politica=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    politica=1
  fi
  for intento in 1 2 3 4 5 6 7 8 9 10; do   # other jobs may hold the dpkg lock
    if $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $faltan; then
      break
    fi
    [ $intento -lt 10 ] || { [ -z "$politica" ] || $sudo rm -f /usr/sbin/policy-rc.d; exit 1; }
    sleep 15
  done
  [ -z "$politica" ] || $sudo rm -f /usr/sbin/policy-rc.d
fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "ci-cluster: no PostgreSQL server in /usr/lib/postgresql"; exit 1; }

# ---- the temporary directory, and the end that stops everything ----
tmp=$(mktemp -d)
chmod 711 "$tmp"   # the PostgreSQL user reaches its own directory below it
pids=""            # every process started, stopped by its PID at the end
detenidos=""       # processes frozen with SIGSTOP, woken before they are stopped
pg_pid=""
limpia() {
  set +e
  for p in $detenidos; do kill -CONT "$p" 2>/dev/null; done
  for p in $pids; do kill -TERM "$p" 2>/dev/null; done
  if [ -n "$pg_pid" ]; then kill -CONT "$pg_pid" 2>/dev/null; kill -QUIT "$pg_pid" 2>/dev/null; fi
  for p in $pids $pg_pid; do
    n=0
    while kill -0 "$p" 2>/dev/null && [ $n -lt 150 ]; do sleep 0.1; n=$((n + 1)); done
    kill -KILL "$p" 2>/dev/null
  done
  wait 2>/dev/null
  if [ "${CLUSTER_GUARDA:-0}" = 1 ]; then echo "ci-cluster: kept $tmp"; else rm -rf "$tmp"; fi
}
trap limpia EXIT
trap 'exit 130' INT TERM
fallos=0
falla() { echo "ci-cluster: FALLO: $*"; fallos=$((fallos + 1)); }
paso() { echo "== ci-cluster: $* ($(($(date +%s) - t_inicio)) s)"; }
# espera <seconds> <command...>: true as soon as the command succeeds, false after the bound.
espera() {
  local fin=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$fin" ] || return 1
    sleep 0.1
  done
}

# ---- PostgreSQL: a cluster of its own, as the system user brondelpg when run as root ----
paso "PostgreSQL"
pgdir=$tmp/pg
mkdir -p "$pgdir"
como_pg=""
if [ "$(id -u)" -eq 0 ]; then
  for intento in $(seq 20); do   # another job may be making it at this moment
    id brondelpg >/dev/null 2>&1 && break
    useradd --system --no-create-home --shell /usr/sbin/nologin brondelpg >/dev/null 2>&1 || sleep 0.25
  done
  id brondelpg >/dev/null 2>&1 || { echo "ci-cluster: cannot make the user brondelpg"; exit 1; }
  chown brondelpg: "$pgdir"
  como_pg="runuser -u brondelpg --"
fi
clave_pg=clave-de-quenrig-$$
timeout $paso_max $como_pg "$pgbin/initdb" -D "$pgdir/datos" -U postgres -A trust \
  --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync >"$tmp/initdb.log" 2>&1 ||
  { cat "$tmp/initdb.log"; exit 1; }
pg_arranca() {
  timeout 90 $como_pg "$pgbin/pg_ctl" -D "$pgdir/datos" -l "$pgdir/servidor.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pgport -k $pgdir -c fsync=off -c max_connections=100" \
    start >>"$tmp/pg_ctl.log" 2>&1
}
for intento in 1 2 3 4 5; do
  pgport=$($cliente puertos 1)
  if pg_arranca; then break; fi
  [ $intento -lt 5 ] || { cat "$pgdir/servidor.log"; exit 1; }
done
pg_pid=$(head -1 "$pgdir/datos/postmaster.pid")
psql() { timeout $paso_max $como_pg "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pgdir" -p "$pgport" -U postgres "$@"; }
psql -d postgres -c "CREATE DATABASE brondel"
psql -d brondel -f "$top/server/schema-postgresql.sql" >/dev/null
psql -d brondel -c "ALTER ROLE quenrig PASSWORD '$clave_pg'"
install -m 600 /dev/null "$tmp/pgpass"
echo "127.0.0.1:$pgport:brondel:quenrig:$clave_pg" >"$tmp/pgpass"

# ---- the shared tree: about 200 files, a few of 64 MiB ----
paso "tree"
arbol=$tmp/arbol
mkdir -p "$arbol"
for d in $(seq 0 9); do
  mkdir -p "$arbol/d$d/sub"
  for f in $(seq 0 18); do
    destino=$arbol/d$d/f$f.bin
    [ $f -lt 10 ] || destino=$arbol/d$d/sub/f$f.bin
    head -c $(( (d * 19 + f) * 2371 % 300000 )) /dev/urandom >"$destino"
  done
done
for g in $(seq 1 "$grandes"); do head -c $((64 << 20)) /dev/urandom >"$arbol/grande$g.bin"; done
: >"$arbol/vacio"
(cd "$arbol" && find . -type f | sort | xargs sha256sum) >"$tmp/arbol.sha256"
echo "ci-cluster: $(wc -l <"$tmp/arbol.sha256") files, $(du -sm "$arbol" | cut -f1) MiB"
psql -d brondel -c "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid) VALUES
  ('ana', 1, 0, 'clave-ana', '$arbol/'), ('rosa', 2, 0, 'clave-vieja', '$arbol/'),
  ('luis', 3, 0, 'clave-luis', '$arbol/')"
install -m 600 /dev/null "$tmp/clave-ana"
echo clave-ana >"$tmp/clave-ana"

# ---- three servers, each in its own directory with its own brondel.db ----
paso "servers"
read -r p1 p2 p3 ph ph1 <<<"$($cliente puertos 5)"
puertos=("" "$p1" "$p2" "$p3")
spid=("" "" "" "")
for i in 1 2 3; do
  mkdir -p "$tmp/s$i"
  sqlite3 "$tmp/s$i/brondel.db" <"$top/server/schema.sql"
  # All the downloads come from 127.0.0.1, some connections each: room above the default 64.
  # The lookup's bound (usuarios_pg_plazo) is 8 s here: with 2 s and with the default 3 s,
  # the burst of logins when a server is killed on a loaded 2-core machine ran past it now
  # and then; brondel is then told to try again later and logs in again within --retries,
  # but a run should not lean on that.
  sqlite3 "$tmp/s$i/brondel.db" "INSERT INTO conf_brondel(ip, port, usuarios_pg,
      proxies_confiables, max_por_direccion, usuarios_pg_plazo) VALUES ('127.0.0.1',
      ${puertos[$i]},
      'hostaddr=127.0.0.1 port=$pgport dbname=brondel user=quenrig passfile=$tmp/pgpass',
      '127.0.0.1', 512, 8);"
  chmod 600 "$tmp/s$i/brondel.db"
done
# arranca <i>: server i in its directory, its lines appended to s<i>/log; waits until it serves.
arranca() {
  local i=$1 desde
  desde=$(grep -c "Servidor activo" "$tmp/s$i/log" 2>/dev/null || true)
  (cd "$tmp/s$i" && exec "$quenrig" </dev/null >>"$tmp/s$i/log" 2>&1) &
  spid[$i]=$!
  pids="$pids ${spid[$i]}"
  local n=0
  while [ "$(grep -c "Servidor activo" "$tmp/s$i/log" 2>/dev/null || true)" -le "${desde:-0}" ]; do
    kill -0 "${spid[$i]}" 2>/dev/null || { echo "ci-cluster: server $i ended:"; tail -5 "$tmp/s$i/log"; return 1; }
    [ $n -lt $((paso_max * 10)) ] || { echo "ci-cluster: server $i did not start"; return 1; }
    sleep 0.1
    n=$((n + 1))
  done
}
# para <i> [signal]: stops server i by its PID and waits for its end.
para() {
  local i=$1 sig=${2:-TERM}
  kill -"$sig" "${spid[$i]}" 2>/dev/null || true
  timeout $paso_max tail --pid="${spid[$i]}" -f /dev/null || kill -KILL "${spid[$i]}" 2>/dev/null || true
  { wait "${spid[$i]}"; } 2>/dev/null || true   # without the shell's note on a killed job
}
for i in 1 2 3; do arranca $i; done

# ---- HAProxy: the configuration of docs/SCALING.md, on loopback ----
paso "HAProxy"
# The block of docs/SCALING.md, with the loopback addresses put in, a socket to read the
# servers' state from, and a second front with server 1 alone (for the limit per address).
sed -n '/^```haproxy$/,/^```$/p' "$top/docs/SCALING.md" | sed '1d;$d' |
  sed -e "s/^    bind :7071$/    bind 127.0.0.1:$ph/" \
      -e "s/10\.0\.0\.11:7071/127.0.0.1:$p1/" -e "s/10\.0\.0\.12:7071/127.0.0.1:$p2/" \
      -e "s/10\.0\.0\.13:7071/127.0.0.1:$p3/" -e "s/^    source 10\.0\.0\.2$/    source 127.0.0.1/" \
      -e "s|^global$|global\n    stats socket $tmp/haproxy.sock mode 600|" >"$tmp/haproxy.cfg"
grep -q "127.0.0.1:$ph" "$tmp/haproxy.cfg" && grep -q "127.0.0.1:$p3" "$tmp/haproxy.cfg" &&
  grep -qx "    source 127.0.0.1" "$tmp/haproxy.cfg" ||
  { echo "ci-cluster: docs/SCALING.md holds no usable HAProxy block"; exit 1; }
sed -n '/^backend quenrig$/,$p' "$tmp/haproxy.cfg" | sed -e 's/^backend quenrig$/backend solo1/' \
  -e '/^    server s[23] /d' >"$tmp/solo1.cfg"
cat >>"$tmp/haproxy.cfg" <<EOF

frontend uno
    bind 127.0.0.1:$ph1
    default_backend solo1

EOF
cat "$tmp/solo1.cfg" >>"$tmp/haproxy.cfg"
haproxy -c -q -f "$tmp/haproxy.cfg" || { cat "$tmp/haproxy.cfg"; exit 1; }
haproxy -db -f "$tmp/haproxy.cfg" </dev/null >"$tmp/haproxy.log" 2>&1 &
hapid=$!
pids="$pids $hapid"
arriba() {   # arriba <backend> <count>: that many servers of the backend are UP
  [ "$($cliente estado "$tmp/haproxy.sock" "$1" 2>/dev/null | grep -c ' UP ')" -ge "$2" ]
}
espera 60 arriba quenrig 3 || { falla "HAProxy does not see the three servers up"; cat "$tmp/haproxy.log"; exit 1; }

# login_directo <user> <key> <i>: a login on server i itself, from 127.0.0.2 (not a
# balancer, so without a header); prints ok, no or cerrada and the seconds it took.
login_directo() { timeout $paso_max $cliente login 127.0.0.2 127.0.0.1 "${puertos[$3]}" "$1" "$2" || true; }
# cuenta <i> <text>: lines of server i's log that end with text (the console ends its lines
# with CR LF).
cuenta() { tr -d '\r' <"$tmp/s$1/log" | grep -c -- "$2\$" || true; }

# ---- 1. a key revoked in PostgreSQL ----
paso "revoked key"
for i in 1 2 3; do
  r=$(login_directo rosa clave-vieja $i)
  [ "${r%% *}" = ok ] || falla "server $i: rosa's key before the change: $r"
done
psql -d brondel -c "UPDATE clients_brondel SET clave = 'clave-nueva' WHERE name = 'rosa';
                    DELETE FROM clients_brondel WHERE name = 'luis';"
for i in 1 2 3; do
  r=$(login_directo rosa clave-vieja $i)
  [ "${r%% *}" = no ] || falla "server $i: rosa's old key after the change: $r"
  r=$(login_directo rosa clave-nueva $i)
  [ "${r%% *}" = ok ] || falla "server $i: rosa's new key: $r"
  r=$(login_directo luis clave-luis $i)
  [ "${r%% *}" = no ] || falla "server $i: luis after his row was deleted: $r"
done

# ---- 2. PostgreSQL stopped, then started again ----
paso "PostgreSQL stopped"
timeout 90 $como_pg "$pgbin/pg_ctl" -D "$pgdir/datos" -m fast -w -t 60 stop >>"$tmp/pg_ctl.log" 2>&1 ||
  falla "PostgreSQL did not stop"
for i in 1 2 3; do
  antes=$(cuenta $i "Base de usuarios no disponible para usuario rosa")
  r=$(login_directo rosa clave-nueva $i)
  # A stopped database refuses its connection at once: the refusal comes after the pause of
  # a refused login (1 s), well inside the bound (8 s here), with room for a loaded machine.
  [ "${r%% *}" = no ] || falla "server $i: login with PostgreSQL stopped: $r"
  awk -v s="${r##* }" 'BEGIN { exit !(s < 10) }' || falla "server $i: refusal took ${r##* } s"
  [ "$(cuenta $i "Base de usuarios no disponible para usuario rosa")" -gt "$antes" ] ||
    falla "server $i: no line 'Base de usuarios no disponible para usuario rosa'"
done
# brondel, through the balancer, asks for the extension that tells such a login apart from a
# wrong key: it tries again once (--retries 1), then says to try again later and exits 2.
r=0
BRONDEL_KEY=clave-ana timeout $paso_max "$brondel" --retries 1 -u ana ls "127.0.0.1:$ph" \
  >"$tmp/reintenta.out" 2>&1 || r=$?
[ $r -eq 2 ] && grep -q "trying again" "$tmp/reintenta.out" && grep -q "try again later" "$tmp/reintenta.out" ||
  falla "brondel with PostgreSQL stopped: exit $r: $(tr '\n' ' ' <"$tmp/reintenta.out")"
pg_arranca || { falla "PostgreSQL did not start again"; cat "$pgdir/servidor.log"; exit 1; }
pg_pid=$(head -1 "$pgdir/datos/postmaster.pid")
for i in 1 2 3; do
  r=$(login_directo rosa clave-nueva $i)
  [ "${r%% *}" = ok ] || falla "server $i: login after PostgreSQL started again: $r"
done

# ---- 3. the real client behind the balancer; a forged header ----
paso "client address"
r=$(timeout $paso_max $cliente login 127.0.0.5 127.0.0.1 "$ph" ana clave-mala || true)
[ "${r%% *}" = no ] || falla "wrong key through the balancer: $r"
n=0
for i in 1 2 3; do n=$((n + $(cuenta $i "Presentacion rechazada desde 127.0.0.5"))); done
[ $n -eq 1 ] || falla "'Presentacion rechazada desde 127.0.0.5' in $n server logs"
r=$(timeout $paso_max $cliente forja 127.0.0.2 127.0.0.1 "$p1" || true)
[ "$r" = cerrada ] || falla "a forged PROXY header from 127.0.0.2: $r"
[ "$(cuenta 1 "Paquete demasiado grande: 1481593424 bytes")" -ge 1 ] ||
  falla "server 1 did not log the forged header as an oversized package"
grep -q "198.51.100.7" "$tmp/s1/log" && falla "server 1 took the forged header's address"

# ---- 4. 32 downloads at once while one server fails ----
# ronda <what>: the downloads, <what> done to the server with the most sessions once about a
# third of the bytes have arrived.
ronda() {
  local que=$1 victima i total
  rm -rf "$tmp/bajadas"
  mkdir -p "$tmp/bajadas"
  paso "32 downloads, one server $que"
  # Half of them on one connection (-j 1), so that a dropped connection is not covered by
  # the others of the same run: only its retry brings the file back.
  local jobs
  for i in $(seq $clientes); do
    jobs=""
    [ $((i % 2)) -eq 1 ] || jobs="-j 1"
    timeout $ronda_max "$brondel" -q -u ana --key-file "$tmp/clave-ana" get -r $jobs "127.0.0.1:$ph" / \
      -o "$tmp/bajadas/c$i" >"$tmp/bajadas/c$i.out" 2>&1 &
    echo $! >"$tmp/bajadas/c$i.pid"
  done
  total=$(( $(du -sk "$arbol" | cut -f1) * clientes ))
  espera $ronda_max hecho_un_tercio "$total" || true
  victima=$($cliente estado "$tmp/haproxy.sock" quenrig | sort -k3,3n | tail -1 | cut -c2)
  echo "ci-cluster: server $victima $que, sessions: $($cliente estado "$tmp/haproxy.sock" quenrig | tr '\n' ' ')"
  case $que in
    killed) para $victima KILL ;;
    stopped) para $victima TERM ;;
    frozen) kill -STOP "${spid[$victima]}"; detenidos=${spid[$victima]} ;;
  esac
  local malos=0 rc
  for i in $(seq $clientes); do
    rc=0
    wait "$(cat "$tmp/bajadas/c$i.pid")" || rc=$?
    if [ $rc -ne 0 ]; then
      malos=$((malos + 1))
      [ $malos -gt 3 ] || echo "ci-cluster: client $i exit $rc: $(tail -2 "$tmp/bajadas/c$i.out" | tr '\n' ' ')"
    fi
  done
  if [ $malos -ne 0 ]; then
    falla "server $que: $malos of $clientes downloads did not end with 0"
    for i in 1 2 3; do   # what the servers said about the logins meanwhile
      echo "ci-cluster: server $i: $(tr -d '\r' <"$tmp/s$i/log" | grep -E 'no disponible|Plazo agotado|Error al|rechazada' |
        sed 's/^[0-9-]* [0-9:]* *//; s/ para usuario .*//; s/ desde .*//' | sort | uniq -c | tr '\n' ';')"
    done
  fi
  local distintos=0
  for i in $(seq $clientes); do
    (cd "$tmp/bajadas/c$i" 2>/dev/null && find . -type f | sort | xargs sha256sum) >"$tmp/bajadas/c$i.sha256" || true
    cmp -s "$tmp/arbol.sha256" "$tmp/bajadas/c$i.sha256" || distintos=$((distintos + 1))
  done
  [ $distintos -eq 0 ] || falla "server $que: $distintos of $clientes trees differ from the served one"
  local parciales
  parciales=$(find "$tmp/bajadas" -name '*.parcial' | wc -l)
  [ "$parciales" -eq 0 ] || falla "server $que: $parciales *.parcial files left"
  if [ "$que" = frozen ]; then
    kill -CONT "${spid[$victima]}"
    detenidos=""
  else
    arranca $victima || falla "server $victima did not start again"
  fi
  espera 60 arriba quenrig 3 || falla "HAProxy does not see the three servers up again"
  rm -rf "$tmp/bajadas"
}
hecho_un_tercio() { [ $(( $(du -sk "$tmp/bajadas" | cut -f1) * 3 )) -ge "$1" ]; }
ronda killed
ronda stopped
ronda frozen

# ---- 5. the limit per address counts clients, not the balancer ----
paso "limit per address"
para 1 TERM
sqlite3 "$tmp/s1/brondel.db" "UPDATE conf_brondel SET max_por_direccion = 2;"
arranca 1 || falla "server 1 did not start again"
espera 60 arriba solo1 1 || falla "HAProxy does not see server 1 up again"
r=$(timeout $paso_max $cliente limite 127.0.0.1 "$ph1" 127.0.0.5 127.0.0.6 2 | tr '\n' ',' || true)
[ "$r" = "127.0.0.5 ok,127.0.0.5 ok,127.0.0.5 cerrada,127.0.0.6 ok," ] ||
  falla "limit of 2 per address behind the balancer: $r"
[ "$(cuenta 1 "Conexion rechazada de 127.0.0.5: limite de 2 por direccion")" -eq 1 ] ||
  falla "server 1 did not name 127.0.0.5 when it refused the third connection"

# ---- 6. health checks every 100 ms for 10 s ----
paso "health checks"
# Checks only: HAProxy wants a listener, so a front nobody connects to.
sed -n '/^global$/,/^frontend /p' "$tmp/haproxy.cfg" | sed -e '$d' -e '/stats socket/d' >"$tmp/sondas.cfg"
printf 'frontend nadie\n    bind 127.0.0.1:%s\n    default_backend sondas\n\n' "$($cliente puertos 1)" >>"$tmp/sondas.cfg"
sed -n '/^backend quenrig$/,/^frontend /p' "$tmp/haproxy.cfg" | sed -e '$d' -e 's/inter 2s/inter 100ms/' \
  -e 's/^backend quenrig$/backend sondas/' >>"$tmp/sondas.cfg"
declare -a lineas marca
for i in 1 2 3; do
  lineas[$i]=$(grep -vc "Comprobaciones de salud atendidas" "$tmp/s$i/log" || true)
  marca[$i]=$(wc -l <"$tmp/s$i/log")
done
haproxy -db -f "$tmp/sondas.cfg" </dev/null >"$tmp/sondas.log" 2>&1 &
sondas=$!
pids="$pids $sondas"
sleep 10
kill -0 $sondas 2>/dev/null || { falla "the second HAProxy ended"; cat "$tmp/sondas.log"; }
kill -TERM $sondas 2>/dev/null || true
wait $sondas 2>/dev/null || true
for i in 1 2 3; do
  n=$(($(grep -vc "Comprobaciones de salud atendidas" "$tmp/s$i/log" || true) - lineas[i]))
  [ $n -eq 0 ] || { falla "server $i: $n lines during the health checks"; tail -n "$n" "$tmp/s$i/log" | head -5; }
done

# ---- the end: the servers stopped, their count of health checks ----
paso "stop"
kill -TERM $hapid
for i in 1 2 3; do
  para $i TERM
  # The checks counted since the fast ones began (a count every 5 minutes and one at the stop).
  n=$(tail -n +$((marca[i] + 1)) "$tmp/s$i/log" |
      sed -n 's/.*Comprobaciones de salud atendidas: \([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
  [ "$n" -ge 50 ] || falla "server $i: $n health checks counted since the fast ones began, not 50 or more"
done

t=$(($(date +%s) - t_inicio))
if [ $fallos -ne 0 ]; then
  echo "ci-cluster: $fallos checks failed ($t s)"
  exit 1
fi
echo "ci-cluster: all checks passed ($t s)"
