// Logins per second with 64 clients logging in at once, users from PostgreSQL (a throwaway
// cluster on 127.0.0.1, started here as the tests start theirs) against users from
// brondel.db, through the real server in this process. Prints `name: value unit` lines.
// POSIX only; needs Debian's postgresql package.
//   logins_pg_bench [seconds=5] [pool=4]
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelFiller.h"
#include "Csock_svThread.h"
#include "UsuariosPg.h"
#include "postgres_prueba.h"
#include "servidor_bench.h"

namespace {

const int kClientes = 64;

// Logins per second of kClientes threads, each logging in and out again for segundos.
double ritmo(IDataUserProvider* provider, int segundos, long* fallos) {
  Fabrica fabrica;
  fabrica.provider = provider;
  Csock_svThread sv;
  sv.escucha = &fabrica;
  sv.setMaxPorDireccion(kClientes * 4);
  if (!sv.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, 128)) return -1;
  const int puerto = sv.puerto();
  std::atomic<long> hechos{0};
  std::atomic<long> malos{0};
  std::atomic<bool> fin{false};
  std::vector<std::thread> hilos;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kClientes; ++i) {
    hilos.emplace_back([&, i] {
      std::string user = "u" + std::to_string(i);
      std::string key = "clave-" + user;
      while (!fin) {
        BrondelClient c;
        if (c.conecta("127.0.0.1", puerto) && c.Presenta(user.c_str(), key.c_str())) {
          ++hechos;
        } else {
          ++malos;
        }
        c.desconecta();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  fin = true;
  for (std::thread& t : hilos) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sv.para(10000);
  *fallos = malos;
  return static_cast<double>(hechos) / s;
}

std::string filas() {
  std::string r;
  for (int i = 0; i < kClientes; ++i) {
    std::string u = "u" + std::to_string(i);
    r += "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid) VALUES('" + u + "', " +
         std::to_string(i) + ", 0, 'clave-" + u + "', '/srv/" + u + "/');";
  }
  return r;
}

}   // namespace

int main(int argc, char* argv[]) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 5;
  const int pool = argc > 2 ? std::atoi(argv[2]) : 4;
  Silencio silencio;

  PostgresPrueba pg;
  std::string motivo;
  if (!pg.arranca(&motivo)) {
    std::fprintf(stderr, "logins_pg_bench: no PostgreSQL: %s\n", motivo.c_str());
    return 1;
  }
  if (!pg.sql(filas())) {
    std::fprintf(stderr, "logins_pg_bench: the users could not be written\n");
    return 1;
  }

  TempDir dir;
  {
    sqlite3* db = nullptr;
    std::string sql =
        "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
        "path_raid TEXT); CREATE UNIQUE INDEX por_nombre ON clients_brondel(name);" +
        filas();
    if (sqlite3_open(dir.file("brondel.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "logins_pg_bench: brondel.db could not be made\n");
      return 1;
    }
    sqlite3_close(db);
  }
  std::filesystem::current_path(dir.path());
  BrondelFiller sqlite;
  if (!sqlite.inicializaDb()) {
    std::fprintf(stderr, "logins_pg_bench: brondel.db could not be opened\n");
    return 1;
  }
  AjustesPg a;
  a.conexiones = pool;
  a.plazoMs = 3000;
  std::unique_ptr<UsuariosPg> usuarios(UsuariosPg::crea(pg.conexion(), a, nullptr));
  if (!usuarios) return 1;

  long fallosSqlite = 0;
  long fallosPg = 0;
  double rSqlite = ritmo(&sqlite, segundos, &fallosSqlite);
  double rPg = ritmo(usuarios.get(), segundos, &fallosPg);
  std::printf("logins_sqlite_64: %.0f logins/s\n", rSqlite);
  std::printf("logins_postgresql_64_pool%d: %.0f logins/s\n", pool, rPg);
  std::printf("logins_postgresql_vs_sqlite: %.2f ratio\n", rSqlite > 0 ? rPg / rSqlite : 0.0);
  std::printf("logins_failed_sqlite: %ld logins\n", fallosSqlite);
  std::printf("logins_failed_postgresql: %ld logins\n", fallosPg);
  std::printf("postgresql_connections_at_end: %d connections\n", pg.conexionesQuenrig());
  std::filesystem::current_path("/");
  return 0;
}
