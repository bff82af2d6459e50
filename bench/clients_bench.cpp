// Many one-shot clients at once: N Quenrig processes in client mode, started together through
// the shell, each downloading the same file into a destination of its own, against one
// server (BrondelManager with the real user provider over a brondel.db made here) in this
// process. Prints `name: value unit` lines per run. POSIX only (a shell and `&`).
//   clients_bench [N=64] [runs=1] [MiB=16]
// The environment variable QUENRIG names another client program to start (a build to compare).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BrondelFiller.h"
#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "Csock_svThread.h"
#include "servidor_bench.h"

namespace fs = std::filesystem;

namespace {

bool creaDb(const fs::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "brondel.db").string().c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT);CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
      "INSERT INTO clients_brondel VALUES('bench',1,0,'bench','" +
      (dir / "srv").string() + "/');";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool escribe(const fs::path& p, std::size_t n) {
  std::ofstream f(p, std::ios::binary);
  std::vector<char> buf(1024 * 1024);
  std::mt19937 g(7);
  for (char& c : buf) c = static_cast<char>(g());
  while (n > 0 && f) {
    std::size_t k = std::min(n, buf.size());
    f.write(buf.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
  return static_cast<bool>(f);
}

int leeCodigo(const fs::path& p) {
  std::ifstream f(p);
  int c = -1;
  f >> c;
  return f ? c : -1;
}

}   // namespace

int main(int argc, char* argv[]) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 64;
  const int rondas = argc > 2 ? std::atoi(argv[2]) : 1;
  const long mib = argc > 3 ? std::atol(argv[3]) : 16;
  if (n < 1 || rondas < 1 || mib < 0) {
    std::fprintf(stderr, "uso: clients_bench [N=64] [runs=1] [MiB=16]\n");
    return 2;
  }
  const std::size_t tam = static_cast<std::size_t>(mib) * 1024 * 1024;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("brondel-clients-" + std::to_string(rd()));
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "cli");
  if (!creaDb(dir) || !escribe(dir / "srv" / "f.bin", tam)) {
    std::fprintf(stderr, "no se puede preparar %s\n", dir.string().c_str());
    return 1;
  }
  const fs::path inicial = fs::current_path();
  fs::current_path(dir);   // the provider opens brondel.db in the working directory

  Silencio silencio;
  Fabrica fabrica;
  fabrica.provider = getFiller();
  int fallosTotal = 0;
  {
    Csock_svThread sv;
    sv.escucha = &fabrica;
    sv.setMaxPorDireccion(n);   // all N clients come from loopback
    if (!sv.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, Csock_svThread::kColaPrograma)) {
      std::fprintf(stderr, "no se puede escuchar\n");
      return 1;
    }
    // One shell starts every client in the background and waits for all of them; each
    // leaves its exit code in rc<i>.
    const char* otro = std::getenv("QUENRIG");
    const std::string programa = otro && *otro ? otro : QUENRIG_EXE;
    const std::string orden =
        "cd '" + (dir / "cli").string() + "' && i=0; while [ $i -lt " + std::to_string(n) +
        " ]; do ( '" + programa + "' 127.0.0.1 " + std::to_string(sv.puerto()) +
        " bench bench f.bin d$i.bin </dev/null >log$i 2>&1; echo $? >rc$i ) & "
        "i=$((i+1)); done; wait";
    for (int r = 0; r < rondas; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(orden.c_str()) != 0) std::fprintf(stderr, "el shell fallo\n");
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      int fallos = 0;
      for (int i = 0; i < n; ++i) {
        const fs::path cli = dir / "cli";
        const std::string k = std::to_string(i);
        std::error_code ec;
        bool ok = leeCodigo(cli / ("rc" + k)) == 0 &&
                  fs::file_size(cli / ("d" + k + ".bin"), ec) == tam && !ec;
        if (!ok) ++fallos;
      }
      for (const auto& e : fs::directory_iterator(dir / "cli")) fs::remove(e.path());
      fallosTotal += fallos;
      std::printf("concurrent_clients_failed: %d of %d\n", fallos, n);
      // Only whole files count.
      std::printf("aggregate_rate: %.0f MiB/s\n",
                  static_cast<double>(n - fallos) * static_cast<double>(mib) / s);
      std::printf("round_seconds: %.2f s\n", s);
      std::fflush(stdout);
    }
  }
  fs::current_path(inicial);
  fs::remove_all(dir);
  return fallosTotal ? 1 : 0;
}
