// Server-side costs: a login against a real brondel.db, 64 logins at once, the memory an
// idle connected client costs the server, the memory of connections that each sent the
// largest package a server takes, and a good client's login while silent connections and a
// failed-login flood from other addresses are held. Prints `name: value unit` lines.
// The server runs in a child process (this program with the argument "servir"), so the
// memory figure is the server's alone. POSIX only (a shell and /proc).
//   server_bench [logins=2000] [idle=500] [maximal=1000]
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
#include "servidor_bench.h"
#include "sistema_prueba.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Csock_cl.h"

namespace {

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
      "path_raid TEXT);CREATE TABLE conf_brondel(ip TEXT, port INTEGER, max_por_direccion "
      "INTEGER);INSERT INTO conf_brondel VALUES('127.0.0.1', 0, 4096);BEGIN;";
  for (int i = 0; i < usuarios; ++i)
    sql += "INSERT INTO clients_brondel VALUES('u" + std::to_string(i) + "'," + std::to_string(i) +
           ",0,'k" + std::to_string(i) + "','" + dir + "/');";
  sql += "COMMIT;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::string paqueteLogin(const char* nombre, const char* clave) {
  std::string p(88, '\0');
  p[0] = 1;   // ID_PRESENTA
  std::memcpy(&p[4 + 20], nombre, std::strlen(nombre));
  std::memcpy(&p[4 + 52], clave, std::strlen(clave));
  return p;
}

}   // namespace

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
  // The benchmarks hold more than the default 64 connections from loopback: the column of
  // brondel.db says how many, as it would for Quenrig.
  AjustesServidor ajustes;
  filler.getAjustes(&ajustes);
  sv.setMaxPorDireccion(ajustes.maxPorDireccion);
  if (!sv.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, Csock_svThread::kColaPrograma))
    return 1;
  {
    std::ofstream f("puerto.tmp");
    f << sv.puerto() << " " << getpid() << "\n";
  }
  std::filesystem::rename("puerto.tmp", "puerto");
  while (!std::filesystem::exists("fin"))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "servir") return servir(argv[2]);
  const int logins = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  const int maximos = argc > 3 ? std::atoi(argv[3]) : 1000;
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
  // Connections that each sent the largest package a server takes (a probe of 64 KiB), then
  // stay: the server keeps only the resting buffer of each.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long r0 = rssKiB(pid);
    std::vector<std::unique_ptr<Csock_cl>> conexiones;
    std::string grande(Csock_cl::kMaxPackageServidor, 'x');
    grande[0] = grande[1] = grande[2] = grande[3] = 0;   // ID_OK
    int ok = 0;
    for (int i = 0; i < maximos; ++i) {
      std::unique_ptr<Csock_cl> c(new Csock_cl);
      if (c->conectar("127.0.0.1", puerto) == 0 &&
          c->envia_package(grande.data(), static_cast<int>(grande.size()), 0) &&
          c->recibePackageMs(20000) && c->len() == 4)
        ++ok;
      conexiones.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long r1 = rssKiB(pid);
    std::printf("maximal_packages_ok: %d of %d\n", ok, maximos);
    if (r0 >= 0 && r1 >= 0)
      std::printf("maximal_packages_rss: %.1f MiB for %d connections\n",
                  static_cast<double>(r1 - r0) / 1024.0, maximos);
  }
  // A good client's login while 64 silent connections (from 127.0.0.2) and a flood of
  // wrong-key logins (64 at a time, from 127.0.0.3) are held.
  {
    std::vector<std::unique_ptr<Csock_cl>> callados;
    for (int i = 0; i < 64; ++i) {
      mk_sock_t s = conectaDesde("127.0.0.2", puerto);
      if (s == MK_SOCK_INVALIDO) continue;
      callados.emplace_back(new Csock_cl);
      callados.back()->adopta(s);
    }
    std::atomic<bool> para{false};
    std::atomic<int> intentos{0};
    std::vector<std::thread> inundan;
    for (int i = 0; i < 64; ++i)
      inundan.emplace_back([&] {
        const std::string p = paqueteLogin("u1", "mala");
        while (!para.load()) {
          mk_sock_t s = conectaDesde("127.0.0.3", puerto);
          if (s == MK_SOCK_INVALIDO) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          Csock_cl c;
          c.adopta(s);
          if (c.envia_package(p.data(), static_cast<int>(p.size()), 0)) {
            intentos.fetch_add(1);
            while (!para.load() && !c.recibePackageMs(100) && !c.roto()) {
            }
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> esperas;
    for (int i = 0; i < 200; ++i) {
      BrondelClient c;
      if (!c.conecta("127.0.0.1", puerto)) continue;
      double t0 = ahoraMs();
      bool bien = c.Presenta("u9", "k9");
      double t = ahoraMs() - t0;
      c.desconecta();
      if (bien) esperas.push_back(t);
    }
    para.store(true);
    for (std::thread& h : inundan) h.join();
    callados.clear();
    std::sort(esperas.begin(), esperas.end());
    std::printf("flood_logins_ok: %zu of 200 (flood attempts meanwhile: %d)\n", esperas.size(),
                intentos.load());
    if (!esperas.empty())
      std::printf("login_wait_under_flood: min %.3f median %.3f max %.3f ms\n", esperas.front(),
                  esperas[esperas.size() / 2], esperas.back());
  }
  std::ofstream(dir / "fin") << "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
