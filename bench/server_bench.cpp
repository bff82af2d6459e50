// Server-side costs: a login against a real brondel.db, 64 logins at once, and the memory
// an idle connected client costs the server. Prints `name: value unit` lines.
// The server runs in a child process (this program with the argument "servir"), so the
// memory figure is the server's alone. POSIX only (a shell and /proc).
//   server_bench [logins=2000] [idle=500]
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelFiller.h"
#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "Csock_svThread.h"

#include <unistd.h>

namespace {

class Fabrica : public Cescucha_sock_sv {
public:
  IDataUserProvider* provider = nullptr;
  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider;
    m->disconnectFlag = flag;
    return m;
  }
};

class Silencio : public C_app, public C_escucha_log {
public:
  Silencio() { escucha = this; }
  void on_log(std::int64_t, const char*, const char*) override {}
};

// Resident set size in KiB of a process, from /proc; -1 where there is none.
long rssKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string clave;
  while (f >> clave) {
    if (clave == "VmRSS:") {
      long v = -1;
      f >> v;
      return v;
    }
  }
  return -1;
}

double ahoraMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool creaDb(const std::string& dir, int usuarios) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/brondel.db").c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT);CREATE TABLE conf_brondel(ip TEXT, port INTEGER);BEGIN;";
  for (int i = 0; i < usuarios; ++i)
    sql += "INSERT INTO clients_brondel VALUES('u" + std::to_string(i) + "'," +
           std::to_string(i) + ",0,'k" + std::to_string(i) + "','" + dir + "/');";
  sql += "COMMIT;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

// Child: serves dir's brondel.db on a free port and writes "port pid" into dir/puerto.
int servir(const std::filesystem::path& dir) {
  Silencio silencio;
  std::filesystem::current_path(dir);
  BrondelFiller filler;
  if (!filler.inicializaDb()) return 1;
  Fabrica fab;
  fab.provider = &filler;
  Csock_svThread sv;
  sv.escucha = &fab;
  sv.setMaxConexiones(4096);
  if (!sv.liseningThread(0, "127.0.0.1", 1, 41)) return 1;
  {
    std::ofstream f("puerto.tmp");
    f << sv.puerto() << " " << getpid() << "\n";
  }
  std::filesystem::rename("puerto.tmp", "puerto");
  while (!std::filesystem::exists("fin")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "servir") return servir(argv[2]);
  const int logins = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  Silencio silencio;

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brondel-bench-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  if (!creaDb(dir.generic_string(), 1000)) {
    std::fprintf(stderr, "no se pudo crear la base de datos\n");
    return 1;
  }
  std::string orden = "\"" + std::string(argv[0]) + "\" servir \"" + dir.string() + "\" &";
  if (std::system(orden.c_str()) != 0) return 1;
  int puerto = 0;
  std::string pid;
  for (int i = 0; i < 400 && !puerto; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream f(dir / "puerto");
    f >> puerto >> pid;
  }
  if (!puerto) {
    std::fprintf(stderr, "el servidor no arranco\n");
    return 1;
  }

  // One connection, repeated logins: probe-free cost of ID_PRESENTA, lookup and answer.
  {
    BrondelClient c;
    if (!c.conecta("127.0.0.1", puerto)) return 1;
    double t0 = ahoraMs();
    int ok = 0;
    for (int i = 0; i < logins; ++i) ok += c.Presenta("u500", "k500") ? 1 : 0;
    double t = ahoraMs() - t0;
    std::printf("login_mean: %.3f ms\n", t / logins);
    std::printf("logins_ok: %d of %d\n", ok, logins);
    c.desconecta();
  }
  // A whole session per login: connect, probe, login, goodbye.
  {
    double t0 = ahoraMs();
    int ok = 0;
    const int n = logins / 4 > 0 ? logins / 4 : 1;
    for (int i = 0; i < n; ++i) {
      BrondelClient c;
      ok += (c.conecta("127.0.0.1", puerto) && c.Presenta("u7", "k7") && c.desconecta()) ? 1 : 0;
    }
    std::printf("session_mean: %.3f ms\n", (ahoraMs() - t0) / n);
    std::printf("sessions_ok: %d of %d\n", ok, n);
  }
  // 64 clients logging in at once.
  {
    std::atomic<int> ok{0};
    std::atomic<bool> ya{false};
    std::vector<std::thread> hilos;
    for (int i = 0; i < 64; ++i)
      hilos.emplace_back([&, i] {
        while (!ya.load()) std::this_thread::yield();
        BrondelClient c;
        std::string u = "u" + std::to_string(i), k = "k" + std::to_string(i);
        if (c.conecta("127.0.0.1", puerto) && c.Presenta(u.c_str(), k.c_str()) && c.desconecta())
          ok.fetch_add(1);
      });
    double t0 = ahoraMs();
    ya.store(true);
    for (std::thread& h : hilos) h.join();
    std::printf("concurrent_logins_ok: %d of 64\n", ok.load());
    std::printf("concurrent_logins_time: %.1f ms\n", ahoraMs() - t0);
  }
  // Idle connected, logged-in clients.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long r0 = rssKiB(pid);
    std::vector<std::unique_ptr<BrondelClient>> clientes;
    int ok = 0;
    for (int i = 0; i < idle; ++i) {
      std::unique_ptr<BrondelClient> c(new BrondelClient);
      if (c->conecta("127.0.0.1", puerto) && c->Presenta("u3", "k3")) ++ok;
      clientes.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long r1 = rssKiB(pid);
    std::printf("idle_logins_ok: %d of %d\n", ok, idle);
    if (r0 >= 0 && r1 >= 0 && idle > 0)
      std::printf("idle_connection_rss: %.1f KiB/connection\n",
                  static_cast<double>(r1 - r0) / idle);
    int probe = 0;
    for (auto& c : clientes) probe += c->enviaOk() ? 1 : 0;
    std::printf("idle_connections_held: %d of %d\n", probe, idle);
  }
  std::ofstream(dir / "fin") << "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
