// What logins cost with keys stored as password hashes: the CPU of one check at several
// iteration counts, and logins per second with 64 clients logging in at once against a real
// BrondelManager and BrondelFiller (brondel.db in a temporary directory).
//   login_bench [clients] [logins per client]     (64 and 8 by default)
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
#include "C_clave.h"
#include "C_tls.h"
#include "medida.h"
#include "servidor_bench.h"

namespace fs = std::filesystem;

namespace {

// An array and not a pointer, because sizeof kClave - 1 below gives the 16 characters without the
// closing zero; on a pointer it would give the pointer's size.
const char kClave[] = "Secreta-de-bench";

double segundos(std::chrono::steady_clock::time_point desde) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - desde).count();
}

// CPU milliseconds of one check of a hash of the given count, on this thread.
double cpuPorComprobacion(std::uint32_t iteraciones) {
  // The hash is made before the CPU reading starts, so only the checks are measured. A failed hash
  // or check gives -1 in place of a time.
  char hash[C_clave::kLenHash];
  if (!C_clave::calcula(kClave, sizeof kClave - 1, iteraciones, hash, sizeof hash)) return -1;
  // Costly counts repeat less to keep the run short: 600000 is checked 4 times, 200000 and below
  // 16 times, and the result is the mean.
  const int veces = iteraciones >= 300000 ? 4 : 16;
  const double antes = medida::cpuPropio();
  for (int i = 0; i < veces; ++i)
    if (!C_clave::comprueba(hash, kClave, sizeof kClave - 1)) return -1;
  return (medida::cpuPropio() - antes) * 1000.0 / veces;
}

// The handle is closed on failure too, since sqlite3_open can leave one to release even when it
// reports an error.
bool ejecuta(const std::string& db, const std::string& sql) {
  sqlite3* c = nullptr;
  bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK &&
            sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(c);
  return ok;
}

struct Ronda {
  double loginsPorS = -1;
  double cpuMsPorLogin = -1;
  double cpuServidorMsPorLogin = -1;   // the process less the client threads
  int fallidos = 0;
};

// clientes threads, each logging in `logins` times on a new connection every time.
// With servidorTls and clienteTls the logins go inside TLS (the client requires it).
Ronda ronda(const std::string& clave, int clientes, int logins, const std::string& raiz,
            C_tls* servidorTls = nullptr, C_tls* clienteTls = nullptr) {
  Ronda r;
  const std::string db = "brondel.db";
  fs::remove(db);
  std::string sql =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT, clave_hash TEXT);"
      "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);";
  const bool hash = C_clave::esHash(clave.c_str());
  for (int i = 0; i < clientes; ++i)
    sql += "INSERT INTO clients_brondel VALUES('u" + std::to_string(i) + "', " + std::to_string(i) +
           ", 0, '" + (hash ? std::string("x") : clave) + "', '" + raiz + "', " +
           (hash ? "'" + clave + "'" : std::string("NULL")) + ");";
  if (!ejecuta(db, sql)) return r;
  BrondelFiller filler;
  if (!filler.inicializaDb()) return r;
  Fabrica fabrica;
  fabrica.provider = &filler;
  fabrica.tls = servidorTls;
  Csock_svThread sv;
  sv.escucha = &fabrica;
  sv.setMaxPorDireccion(4 * clientes);
  if (!sv.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, 128)) return r;
  std::atomic<int> fallidos{0};
  std::atomic<int> listos{0};
  std::atomic<bool> salida{false};
  std::vector<double> cpuClientes(static_cast<std::size_t>(clientes), 0);
  std::vector<std::thread> hilos;
  for (int i = 0; i < clientes; ++i) {
    hilos.emplace_back([&, i] {
      const std::string nombre = "u" + std::to_string(i);
      ++listos;
      while (!salida) std::this_thread::yield();
      const double antes = medida::cpuHilo();
      for (int k = 0; k < logins; ++k) {
        BrondelClient c;
        if (clienteTls) c.setTls(clienteTls, true);
        if (!c.conecta("127.0.0.1", sv.puerto()) || !c.Presenta(nombre.c_str(), kClave) ||
            !c.desconecta())
          ++fallidos;
      }
      cpuClientes[static_cast<std::size_t>(i)] = medida::cpuHilo() - antes;
    });
  }
  while (listos < clientes) std::this_thread::yield();
  const double cpu0 = medida::cpuPropio();
  const auto t0 = std::chrono::steady_clock::now();
  salida = true;
  for (std::thread& h : hilos) h.join();
  const double s = segundos(t0);
  const double cpu = medida::cpuPropio() - cpu0;
  sv.para(1000);
  const int total = clientes * logins;
  r.loginsPorS = total / s;
  r.cpuMsPorLogin = cpu * 1000.0 / total;   // server and clients: the clients are cheap
  double deClientes = 0;
  for (double x : cpuClientes) deClientes += x;
  r.cpuServidorMsPorLogin = (cpu - deClientes) * 1000.0 / total;
  r.fallidos = fallidos;
  return r;
}

// Milliseconds from a login's request to its refusal, one login at a time (the mean of
// veces), for a wrong key of a user whose hash has the most iterations a login checks, for
// a user whose hash has more (refused without deriving) and for a user that does not exist:
// none should be told apart by its time.
void refusals(const std::string& raiz, int veces) {
  const std::string db = "brondel.db";
  fs::remove(db);
  char hash[C_clave::kLenHash];
  char cara[C_clave::kLenHash];   // more than a login checks: refused without deriving
  if (!C_clave::calcula(kClave, sizeof kClave - 1, C_clave::kMaxIteracionesPresentacion, hash,
                        sizeof hash) ||
      !C_clave::calcula(kClave, sizeof kClave - 1, C_clave::kMaxIteraciones, cara, sizeof cara) ||
      !ejecuta(db,
               "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
               "path_raid TEXT, clave_hash TEXT);"
               "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
               "INSERT INTO clients_brondel VALUES('tope', 1, 0, 'x', '" +
                   raiz + "', '" + hash + "');" +
                   "INSERT INTO clients_brondel VALUES('cara', 2, 0, 'x', '" + raiz + "', '" +
                   cara + "');"))
    return;
  BrondelFiller filler;
  if (!filler.inicializaDb()) return;
  Fabrica fabrica;
  fabrica.provider = &filler;
  Csock_svThread sv;
  sv.escucha = &fabrica;
  if (!sv.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, Csock_svThread::kColaPrograma))
    return;
  const char* const casos[][2] = {{"tope", "wrong_key_hash_of_the_most_iterations"},
                                  {"cara", "hash_of_10000000_iterations"},
                                  {"nadie", "unknown_user"}};
  for (const auto& caso : casos) {
    const char* nombre = caso[0];
    double total = 0;
    for (int i = 0; i < veces; ++i) {
      BrondelClient c;
      if (!c.conecta("127.0.0.1", sv.puerto())) return;
      const auto t0 = std::chrono::steady_clock::now();
      c.Presenta(nombre, "otra-clave");
      total += segundos(t0) * 1000.0;
    }
    std::printf("refusal_ms_%s: %.0f ms\n", caso[1], total / veces);
  }
  std::printf("pbkdf2_most_iterations_at_login: %u iterations\n",
              static_cast<unsigned>(C_clave::kMaxIteracionesPresentacion));
  std::fflush(stdout);
  sv.para(1000);
}

}   // namespace

int main(int argc, char* argv[]) {
  const int clientes = argc > 1 ? std::atoi(argv[1]) : 64;
  const int logins = argc > 2 ? std::atoi(argv[2]) : 8;
  Silencio silencio;

  for (std::uint32_t it : {10000u, 50000u, 100000u, 200000u, 600000u, 1000000u})
    std::printf("pbkdf2_sha256_%u_cpu_per_check: %.1f ms\n", static_cast<unsigned>(it),
                cpuPorComprobacion(it));
  std::fflush(stdout);

  const fs::path dir =
      fs::temp_directory_path() / ("login_bench_" + std::to_string(medida::pidPropio()));
  fs::create_directories(dir / "raiz");
  const fs::path antes = fs::current_path();
  fs::current_path(dir);
  const std::string raiz = (dir / "raiz").generic_string() + "/";
  // The server's certificate for the logins inside TLS, made here.
  std::string e =
      C_tls::creaCertificado((dir / "c.pem").string(), (dir / "k.pem").string(), {"127.0.0.1"}, 2);
  std::unique_ptr<C_tls> tlsServidor, tlsCliente;
  if (e.empty())
    tlsServidor = C_tls::servidor((dir / "c.pem").string(), (dir / "k.pem").string(), &e);
  if (tlsServidor) tlsCliente = C_tls::cliente((dir / "c.pem").string(), &e);
  if (!tlsCliente) std::printf("tls: none (%s)\n", e.c_str());
  struct Caso {
    const char* nombre;
    std::uint32_t iteraciones;   // 0: the key as given
    int logins;
    bool tls;
  };
  const Caso casos[] = {
      {"given", 0, logins, false},
      {"pbkdf2_default", C_clave::kIteraciones, logins, false},
      {"pbkdf2_default_tls", C_clave::kIteraciones, logins, true},
      {"given_tls", 0, logins, true},
      {"pbkdf2_600000", 600000, logins > 2 ? 2 : logins, false},
  };
  for (const Caso& c : casos) {
    std::string clave = kClave;
    if (c.iteraciones) {
      char hash[C_clave::kLenHash];
      C_clave::calcula(kClave, sizeof kClave - 1, c.iteraciones, hash, sizeof hash);
      clave = hash;
    }
    if (c.tls && !tlsCliente) continue;
    Ronda r = c.tls ? ronda(clave, clientes, c.logins, raiz, tlsServidor.get(), tlsCliente.get())
                    : ronda(clave, clientes, c.logins, raiz);
    std::printf("logins_per_second_%s_%d_at_once: %.1f logins/s\n", c.nombre, clientes,
                r.loginsPorS);
    std::printf("cpu_per_login_%s: %.2f ms\n", c.nombre, r.cpuMsPorLogin);
    std::printf("server_cpu_per_login_%s: %.2f ms\n", c.nombre, r.cpuServidorMsPorLogin);
    std::printf("logins_failed_%s: %d logins\n", c.nombre, r.fallidos);
    std::fflush(stdout);
  }
  refusals(raiz, 3);
  std::printf("pbkdf2_default_iterations: %u iterations\n",
              static_cast<unsigned>(C_clave::kIteraciones));
  fs::current_path(antes);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
