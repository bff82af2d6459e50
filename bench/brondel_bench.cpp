// brondel_bench [files=2000] [rounds=3]: `brondel get -r` of a tree of small files over one
// connection, against the library's own one-connection rate on the same server and files.
// The server is the real program (Quenrig on a brondel.db made here, in the background
// through the shell), so the figures include everything a user's run costs: the program's
// start, its login, the listing, the local directories and files. POSIX only (a shell).
// Prints "name: value unit" lines.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "Csock_svThread.h"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

const int kTamano = 4096;
const int kPorDirectorio = 250;   // files per remote directory

double segundosDesde(Reloj::time_point t0) {
  return std::chrono::duration<double>(Reloj::now() - t0).count();
}

std::string leeTodo(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string nombre(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "d%02d/f%05d.bin", i / kPorDirectorio, i);
  return b;
}

void informa(const char* nombreCifra, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: %.0f files/s\n", nombreCifra, v[v.size() / 2]);
  std::printf("%s_min: %.0f files/s\n", nombreCifra, v.front());
  std::printf("%s_max: %.0f files/s\n", nombreCifra, v.back());
}

}   // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rondas = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1 || rondas < 1) {
    std::fprintf(stderr, "uso: %s [ficheros=2000] [rondas=3]\n", argv[0]);
    return 2;
  }
  fs::path base = fs::temp_directory_path() / ("brondel_bench_" + std::to_string(::getpid()));
  fs::path raiz = base / "files", srv = base / "srv";
  fs::create_directories(srv);
  std::string bloque(kTamano, 'x');
  for (int i = 0; i < n; ++i) {
    fs::create_directories((raiz / nombre(i)).parent_path());
    std::ofstream(raiz / nombre(i), std::ios::binary) << bloque;
  }

  int puerto;
  {
    Csock_svThread libre;
    if (!libre.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa,
                              Csock_svThread::kColaPrograma))
      return 1;
    puerto = libre.puerto();
  }
  sqlite3* db = nullptr;
  sqlite3_open((srv / "brondel.db").string().c_str(), &db);
  std::string sentencias =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
      "INSERT INTO clients_brondel VALUES('bench', 1, 0, 'bench', '" +
      raiz.string() + "/'); INSERT INTO conf_brondel VALUES('127.0.0.1', " +
      std::to_string(puerto) + ");";
  sqlite3_exec(db, sentencias.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string pid = (base / "pid").string();
  std::system(
      ("cd '" + srv.string() + "' && { '" QUENRIG_EXE "' >log 2>&1 & echo $! >'" + pid + "'; }")
          .c_str());
  for (int i = 0;
       i < 500 && leeTodo((srv / "log").string()).find("Servidor activo") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  ::setenv("BRONDEL_USER", "bench", 1);
  ::setenv("BRONDEL_KEY", "bench", 1);
  std::vector<double> programa, libreria;
  int fallos = 0;
  for (int r = 0; r < rondas; ++r) {
    fs::path destino = base / ("copia" + std::to_string(r));
    std::string orden = "'" BRONDEL_EXE "' get -q -r 127.0.0.1:" + std::to_string(puerto) +
                        " / -o '" + destino.string() + "'";
    auto t0 = Reloj::now();
    int rc = std::system(orden.c_str());
    double t = segundosDesde(t0);
    if (rc != 0) ++fallos;
    programa.push_back(n / t);
    fs::remove_all(destino);

    // The library alone: the same files, one DescargaFile after the other, one login.
    fs::path plano = base / ("plano" + std::to_string(r));
    fs::create_directories(plano);
    BrondelClient c;
    t0 = Reloj::now();
    if (!c.conecta("127.0.0.1", puerto) || !c.Presenta("bench", "bench")) {
      ++fallos;
    } else {
      for (int i = 0; i < n; ++i) {
        std::string local = (plano / ("f" + std::to_string(i))).string();
        if (!c.DescargaFile(nombre(i).c_str(), local.c_str())) ++fallos;
      }
      c.desconecta();
    }
    libreria.push_back(n / segundosDesde(t0));
    fs::remove_all(plano);
  }
  std::system(("kill $(cat '" + pid + "') 2>/dev/null").c_str());

  std::printf("files: %d files\n", n);
  std::printf("file_size: %d bytes\n", kTamano);
  informa("brondel_get_r_files_per_second", programa);
  informa("library_one_connection_files_per_second", libreria);
  std::printf("failed: %d runs or files\n", fallos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(base);
  return fallos == 0 ? 0 : 1;
}
