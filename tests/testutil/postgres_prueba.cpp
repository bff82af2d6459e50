#include "postgres_prueba.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char kClave[] = "clave-de-quenrig";

// The newest /usr/lib/postgresql/<n>/bin holding initdb; empty when none.
std::string buscaBin() {
  std::string mejor;
  int version = -1;
  std::error_code ec;
  // With ec, a missing directory gives an empty iteration instead of an exception, and the result
  // stays empty. Versions compare as numbers, so 10 beats 9.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int v = std::atoi(e.path().filename().c_str());
    fs::path bin = e.path() / "bin";
    if (v > version && fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec)) {
      version = v;
      mejor = bin.string();
    }
  }
  return mejor;
}

// A process that has gone (or is only a zombie waiting for someone to reap it).
bool acabado(long pid) {
  // Signal 0 only probes. ESRCH alone means gone: EPERM would mean the process lives under another
  // user.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linea;
  if (!std::getline(f, linea)) return true;
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one to
  // trust as its end; in "812 (postgres) Z 1" the state is two characters further on.
  std::size_t p = linea.rfind(')');
  return p != std::string::npos && p + 2 < linea.size() && linea[p + 2] == 'Z';
}

// Polls because the postmaster is not a child of this process, so waitpid cannot wait for it.
bool esperaFin(long pid, int ms) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!acabado(pid)) {
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long leePid(const std::string& fichero) {
  std::ifstream f(fichero);
  long pid = -1;
  if (!(f >> pid)) return -1;
  return pid;
}

void escribePassfile(const std::string& path, int puerto, const char* clave) {
  escribeFichero(path, "127.0.0.1:" + std::to_string(puerto) + ":brondel:quenrig:" + clave + "\n");
  // libpq ignores a password file that group or others can access.
  chmod(path.c_str(), 0600);
}

}   // namespace

std::string esquemaPostgres() { return leeFichero(BRONDEL_FUENTE "/server/schema-postgresql.sql"); }

PostgresPrueba::PostgresPrueba() = default;

PostgresPrueba::~PostgresPrueba() {
  // A stopped postmaster cannot act on the SIGINT that para sends, so it is thawed first.
  if (congelado_) descongela();
  if (vivo_) para();
  if (vigia_ >= 0) close(vigia_);   // the watchdog sees its pipe close and ends
  // Has to follow the close: the watchdog ends only at end of file on the pipe, and waiting
  // earlier would block for ever.
  if (pidVigia_ > 0) waitpid(static_cast<pid_t>(pidVigia_), nullptr, 0);
}

// Only the command changes user; redirections appended to orden are opened by the calling shell,
// as the current user.
std::string PostgresPrueba::comoUsuario(const std::string& orden) const {
  if (usuario_.empty()) return orden;
  return "runuser -u " + usuario_ + " -- " + orden;
}

bool PostgresPrueba::arranca(std::string* motivo) {
  bin_ = buscaBin();
  if (bin_.empty()) {
    *motivo = "no PostgreSQL server installed (no /usr/lib/postgresql/*/bin/initdb)";
    return false;
  }
  if (geteuid() == 0) {
    // PostgreSQL refuses to run as root: the cluster belongs to a system user of its own.
    if (std::system("command -v runuser >/dev/null 2>&1") != 0) {
      *motivo = "running as root without runuser";
      return false;
    }
    // Other test processes may be making it at the same moment (useradd then finds the
    // password file locked): look again a few times.
    for (int intento = 0; intento < 20 && !getpwnam("brondelpg"); ++intento) {
      if (std::system("useradd --system --no-create-home --shell /usr/sbin/nologin brondelpg "
                      ">/dev/null 2>&1") == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!getpwnam("brondelpg")) {
      *motivo = "running as root and no system user for PostgreSQL could be made";
      return false;
    }
    usuario_ = "brondelpg";
    struct passwd* pw = getpwnam(usuario_.c_str());
    // initdb and the server, run as that user, must create the data directory and the socket in
    // here.
    if (!pw || chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *motivo = "cannot hand the test directory to the PostgreSQL user";
      return false;
    }
  }
  // A watchdog that stops the server if this process dies without doing so.
  // The child only makes async-signal-safe calls: its path is ready before the fork.
  char ruta[1024];
  std::snprintf(ruta, sizeof ruta, "%s/postmaster.pid", dir_.file("datos").c_str());
  int tubo[2];
  if (pipe2(tubo, O_CLOEXEC) == 0) {   // no server or tool started later holds it open
    pid_t p = fork();
    if (p == 0) {
      // If the child kept its own copy of the write end, its read would never see end of file.
      close(tubo[1]);
      // A session of its own keeps a Ctrl-C at the terminal from ending the watchdog along with
      // the tests.
      setsid();
      char c;
      while (read(tubo[0], &c, 1) != 0) {
        if (errno != EINTR) break;
      }
      int f = open(ruta, O_RDONLY);
      if (f >= 0) {
        char num[32];
        ssize_t n = read(f, num, sizeof num);
        close(f);
        long pid = 0;
        for (ssize_t i = 0; i < n && num[i] >= '0' && num[i] <= '9'; ++i)
          pid = pid * 10 + (num[i] - '0');
        if (pid > 0) {
          // The tests may have died with the server frozen; the stopped postmaster handles SIGQUIT
          // only once continued.
          kill(static_cast<pid_t>(pid), SIGCONT);
          kill(static_cast<pid_t>(pid), SIGQUIT);
        }
      }
      // _exit skips the exit handlers and stdio buffers inherited from the test process.
      _exit(0);
    }
    close(tubo[0]);
    if (p > 0) {
      vigia_ = tubo[1];
      pidVigia_ = p;
    } else {
      close(tubo[1]);
    }
  }

  const std::string datos = dir_.file("datos");
  std::string orden = comoUsuario(bin_ + "/initdb -D " + datos +
                                  " -U postgres -A trust --auth-host=scram-sha-256 -E UTF8"
                                  " --locale=C --no-sync >" +
                                  dir_.file("initdb.log") + " 2>&1");
  if (std::system(orden.c_str()) != 0) {
    *motivo = "initdb failed: " + leeFichero(dir_.file("initdb.log"));
    return false;
  }
  // Another process may take the port between puertoLibre and the server's bind, so each try picks
  // a new one.
  for (int intento = 0; intento < 5; ++intento) {
    puerto_ = puertoLibre();
    if (puerto_ > 0 && inicia(motivo)) break;
  }
  if (!vivo_) return false;

  std::string error;
  // Empty text only connects, and to the postgres database, since brondel does not exist yet.
  if (!sql("", &error)) {
    *motivo = "cannot reach the test server: " + error;
    return false;
  }
  PGconn* c = PQconnectdb(("host=" + dir_.path() + " port=" + std::to_string(puerto_) +
                           " user=postgres dbname=postgres")
                              .c_str());
  // Sent alone because CREATE DATABASE cannot run inside a transaction block, which a string of
  // several statements implies.
  PGresult* r = PQexec(c, "CREATE DATABASE brondel");
  bool hecho = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!hecho) *motivo = std::string("CREATE DATABASE failed: ") + PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!hecho) return false;
  std::string esquema = esquemaPostgres();
  if (esquema.empty()) {
    *motivo = "cannot read server/schema-postgresql.sql";
    return false;
  }
  if (!sql(esquema + "; ALTER ROLE quenrig PASSWORD '" + kClave + "';", &error)) {
    *motivo = "the schema failed: " + error;
    return false;
  }
  escribePassfile(dir_.file("pgpass"), puerto_, kClave);
  escribePassfile(dir_.file("pgpass-mala"), puerto_, "otra-clave");
  return true;
}

// Starts the server on puerto_ and, through -w, waits until it accepts connections. reanuda comes
// here with the same port, so strings from conexion stay valid across a restart.
bool PostgresPrueba::inicia(std::string* motivo) {
  const std::string opciones = "-c listen_addresses=127.0.0.1 -p " + std::to_string(puerto_) +
                               " -k " + dir_.path() + " -c fsync=off -c max_connections=200";
  std::string orden =
      comoUsuario(bin_ + "/pg_ctl -D " + dir_.file("datos") + " -l " + dir_.file("servidor.log") +
                  " -w -t 60 -o '" + opciones + "' start >" + dir_.file("pg_ctl.log") + " 2>&1");
  if (std::system(orden.c_str()) != 0) {
    *motivo = "the server did not start: " + leeFichero(dir_.file("servidor.log"));
    // pg_ctl may have left it starting: stop what it started.
    long pid = pidPostmaster();
    if (pid > 0) {
      kill(static_cast<pid_t>(pid), SIGQUIT);
      esperaFin(pid, 30000);
    }
    return false;
  }
  vivo_ = pidPostmaster() > 0;
  if (!vivo_) *motivo = "no postmaster.pid after the start";
  return vivo_;
}

long PostgresPrueba::pidPostmaster() const { return leePid(dir_.file("datos/postmaster.pid")); }

std::vector<long> PostgresPrueba::procesos() const {
  std::vector<long> r;
  long pm = pidPostmaster();
  if (pm <= 0) return r;
  r.push_back(pm);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    long pid = std::atol(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string linea;
    if (!std::getline(f, linea)) continue;
    std::size_t p = linea.rfind(')');
    if (p == std::string::npos) continue;
    // The text now begins at the state, followed by the parent's pid: "S 790 ..." is listed when
    // the postmaster is 790.
    std::istringstream resto(linea.substr(p + 2));
    char estado;
    long padre = -1;
    resto >> estado >> padre;
    if (padre == pm) r.push_back(pid);
  }
  return r;
}

// With no pid to read, the answer is true only if the server was already marked as stopped.
// SIGQUIT, the immediate shutdown, is the fallback after 60 seconds.
bool PostgresPrueba::para() {
  long pid = pidPostmaster();
  if (pid <= 0) return !vivo_;
  kill(static_cast<pid_t>(pid), SIGINT);   // fast shutdown: sessions ended, then out
  if (!esperaFin(pid, 60000)) {
    kill(static_cast<pid_t>(pid), SIGQUIT);
    esperaFin(pid, 30000);
  }
  vivo_ = false;
  return acabado(pid);
}

bool PostgresPrueba::reanuda() {
  std::string motivo;
  return inicia(&motivo);
}

bool PostgresPrueba::congela() {
  std::vector<long> ps = procesos();
  if (ps.empty()) return false;
  // The postmaster is first in the list, so it stops first and starts no new sessions while the
  // others are being stopped. The kernel still completes TCP connections, so clients hang rather
  // than being refused.
  for (long p : ps) kill(static_cast<pid_t>(p), SIGSTOP);
  congelado_ = true;
  return true;
}

bool PostgresPrueba::descongela() {
  std::vector<long> ps = procesos();
  // Goes backwards, so the postmaster wakes last, after its children.
  for (auto it = ps.rbegin(); it != ps.rend(); ++it) kill(static_cast<pid_t>(*it), SIGCONT);
  congelado_ = false;
  return !ps.empty();
}

bool PostgresPrueba::sql(const std::string& sentencias, std::string* error) {
  PGconn* c =
      PQconnectdb(("host=" + dir_.path() + " port=" + std::to_string(puerto_) +
                   " user=postgres dbname=" + (sentencias.empty() ? "postgres" : "brondel") +
                   " connect_timeout=30")
                      .c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok && !sentencias.empty()) {
    PGresult* r = PQexec(c, sentencias.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  // The message belongs to the connection, so it is copied before PQfinish.
  if (!ok && error) *error = PQerrorMessage(c);
  PQfinish(c);
  return ok;
}

int PostgresPrueba::conexionesQuenrig() {
  PGconn* c = PQconnectdb(("host=" + dir_.path() + " port=" + std::to_string(puerto_) +
                           " user=postgres dbname=brondel connect_timeout=30")
                              .c_str());
  // Stays -1 if the connection or query fails: libpq reports a null result as a fatal error, so no
  // separate check is needed.
  int n = -1;
  PGresult* r = PQexec(c, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'quenrig'");
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n = std::atoi(PQgetvalue(r, 0, 0));
  PQclear(r);
  PQfinish(c);
  return n;
}

std::vector<long> PostgresPrueba::pidsQuenrig() {
  PGconn* c = PQconnectdb(("host=" + dir_.path() + " port=" + std::to_string(puerto_) +
                           " user=postgres dbname=brondel connect_timeout=30")
                              .c_str());
  std::vector<long> pids;
  PGresult* r = PQexec(c, "SELECT pid FROM pg_stat_activity WHERE usename = 'quenrig'");
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) pids.push_back(std::atol(PQgetvalue(r, i, 0)));
  PQclear(r);
  PQfinish(c);
  return pids;
}

// Uses the TCP address, where initdb set scram, so the password in pgpass is really checked.
std::string PostgresPrueba::conexion() const {
  return "host=127.0.0.1 port=" + std::to_string(puerto_) +
         " dbname=brondel user=quenrig passfile=" + dir_.file("pgpass");
}

// Differs from conexion only in the passfile, whose password does not match the role's.
std::string PostgresPrueba::conexionClaveMala() const {
  return "host=127.0.0.1 port=" + std::to_string(puerto_) +
         " dbname=brondel user=quenrig passfile=" + dir_.file("pgpass-mala");
}
