// Client benchmarks (see bench/README.md):
//   client_bench small [seconds]   many 4 KiB downloads on one connection, server in-process
//   client_bench large [MiB]       one big download from a server in another process, against
//                                  a plain copy of the same file over a bare package socket
//   client_bench                   both
//   client_bench serve <root> <port file>   the server side of "large" (started by it)
// Prints "name: value unit" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "IDataUserProvider.h"
#include "protocolo.h"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

const char* const kIp = "127.0.0.1";
const char* const kUser = "bench";
const char* const kKey = "bench";
const int kBloquePlano = 1024 * 1024;   // package size of the plain copy
const int kRondas = 2;                  // rounds of the large download, each way

double segundosDesde(Reloj::time_point t0) {
  return std::chrono::duration<double>(Reloj::now() - t0).count();
}

// Drops the log lines of the server (one per request) so they cost nothing and say nothing.
class Silencio : public C_app, public C_escucha_log {
public:
  Silencio() { escucha = this; }
  ~Silencio() override { escucha = nullptr; }
  void on_log(std::int64_t, const char*, const char*) override {}
};

class Proveedor : public IDataUserProvider {
public:
  explicit Proveedor(std::string raiz) : raiz_(std::move(raiz)) {}
  bool getDataUser(DataUser* user, char* rootPath) override {
    if (std::strcmp(user->name, kUser) != 0) return false;
    std::snprintf(user->clave, sizeof user->clave, "%s", kKey);
    std::snprintf(rootPath, static_cast<std::size_t>(kLenRoot), "%s", raiz_.c_str());
    return true;
  }
  bool getServer(char*, int*) override { return false; }

private:
  std::string raiz_;   // ends with '/'
};

std::atomic<int> procesosTerminados{0};

struct ManagerContado : BrondelManager {
  ~ManagerContado() override { ++procesosTerminados; }
};

class FabricaBrondel : public Cescucha_sock_sv {
public:
  explicit FabricaBrondel(IDataUserProvider* p) : provider_(p) {}
  Cproceso_cliente* crea_proceso(int* flag) override {
    ManagerContado* m = new ManagerContado;
    m->provider = provider_;
    m->disconnectFlag = flag;
    return m;
  }

private:
  IDataUserProvider* provider_;
};

// The baseline: on any package, sends the file in 1 MiB packages and then an empty one, read
// and sent on this one thread, with no engine.
class CopiaPlana : public Cproceso_cliente {
public:
  explicit CopiaPlana(std::string path) : path_(std::move(path)) {}
  void run() override {
    while (!sock->recibe_package(0))
      if (sock->roto()) return finaliza();
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (f) {
      std::vector<char> buf(kBloquePlano);
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        if (!sock->envia_package(buf.data(), static_cast<int>(n), 0)) break;
      std::fclose(f);
    }
    sock->envia_package(nullptr, 0, 0);
    while (!sock->roto() && !sock->recibe_package(0)) {
    }
    finaliza();
  }

private:
  void finaliza() { ++procesosTerminados; }
  std::string path_;
};

class FabricaPlana : public Cescucha_sock_sv {
public:
  explicit FabricaPlana(std::string path) : path_(std::move(path)) {}
  Cproceso_cliente* crea_proceso(int*) override { return new CopiaPlana(path_); }

private:
  std::string path_;
};

fs::path dirTemporal() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("brondel-bench-" + std::to_string(rd()));
  fs::create_directories(p / "srv");
  fs::create_directories(p / "cli");
  return p;
}

std::string raizDe(const fs::path& dir) { return (dir / "srv").generic_string() + "/"; }

void escribe(const fs::path& p, std::size_t n, unsigned semilla) {
  std::FILE* f = std::fopen(p.string().c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "no se puede escribir %s\n", p.string().c_str());
    std::exit(1);
  }
  std::vector<unsigned char> buf(1024 * 1024);
  std::uint32_t x = semilla ? semilla : 1;
  while (n > 0) {
    std::size_t k = n < buf.size() ? n : buf.size();
    for (std::size_t i = 0; i < k; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[i] = static_cast<unsigned char>(x);
    }
    std::fwrite(buf.data(), 1, k, f);
    n -= k;
  }
  std::fclose(f);
}

int small(double segundos) {
  Silencio silencio;
  fs::path dir = dirTemporal();
  const int kFicheros = 64;
  for (int i = 0; i < kFicheros; ++i)
    escribe(dir / "srv" / ("f" + std::to_string(i) + ".bin"), 4096, static_cast<unsigned>(i + 1));
  Proveedor prov(raizDe(dir));
  FabricaBrondel fabrica(&prov);
  int fallos = 0;
  long hechos = 0;
  double t = 0;
  {
    Csock_svThread sv;
    sv.escucha = &fabrica;
    if (!sv.liseningThread(0, kIp, 1, 41)) {
      std::fprintf(stderr, "no se puede escuchar\n");
      return 1;
    }
    BrondelClient c;
    if (!c.conecta(kIp, sv.puerto()) || !c.Presenta(kUser, kKey)) {
      std::fprintf(stderr, "no se puede entrar en el servidor\n");
      return 1;
    }
    // Every download makes a new file, as a real batch does. (Rewriting one destination
    // over and over measures the file system instead: ext4 flushes a truncated and
    // rewritten file to disk when it is closed.)
    const std::string base = (dir / "cli" / "d").string();
    auto t0 = Reloj::now();
    while ((t = segundosDesde(t0)) < segundos) {
      for (int i = 0; i < 50; ++i, ++hechos) {
        std::string origen = "f" + std::to_string(hechos % kFicheros) + ".bin";
        std::string destino = base + std::to_string(hechos) + ".bin";
        if (!c.DescargaFile(origen.c_str(), destino.c_str())) ++fallos;
      }
    }
    t = segundosDesde(t0);
    c.desconecta();
  }
  fs::remove_all(dir);
  std::printf("small_files_per_second: %.0f files/s\n", static_cast<double>(hechos) / t);
  std::printf("small_files_failed: %d files\n", fallos);
  return fallos ? 1 : 0;
}

// The server side of "large": Brondel on one port, the plain copy on another; ends after
// kRondas connections to each.
int serve(const std::string& raiz, const std::string& ficheroPuertos) {
  Silencio silencio;
  Proveedor prov(raiz);
  FabricaBrondel fabrica(&prov);
  FabricaPlana plana(raiz + "grande.bin");
  Csock_svThread sv, svPlano;
  sv.escucha = &fabrica;
  svPlano.escucha = &plana;
  if (!sv.liseningThread(0, kIp, 1, 41) || !svPlano.liseningThread(0, kIp, 1, 41)) return 1;
  std::string tmp = ficheroPuertos + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%d %d\n", sv.puerto(), svPlano.puerto());
  std::fclose(f);
  fs::rename(tmp, ficheroPuertos);
  auto t0 = Reloj::now();
  while (procesosTerminados < 2 * kRondas && fs::exists(ficheroPuertos) &&
         segundosDesde(t0) < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

double descargaBrondel(int puerto, const std::string& destino, std::int64_t bytes) {
  BrondelClient c;
  if (!c.conecta(kIp, puerto) || !c.Presenta(kUser, kKey)) return -1;
  auto t0 = Reloj::now();
  bool ok = c.DescargaFile("grande.bin", destino.c_str());
  double t = segundosDesde(t0);
  c.desconecta();
  if (!ok || static_cast<std::int64_t>(fs::file_size(destino)) != bytes) return -1;
  return static_cast<double>(bytes) / t;
}

double copiaPlana(int puerto, const std::string& destino, std::int64_t bytes) {
  Csock_cl s;
  if (s.conectar(kIp, puerto) != 0) return -1;
  std::FILE* f = std::fopen(destino.c_str(), "wb");
  if (!f) return -1;
  auto t0 = Reloj::now();
  std::int64_t recibidos = 0;
  char pide = 1;
  bool ok = s.envia_package(&pide, 1, 0) == 1;
  while (ok) {
    if (!s.recibe_package(0)) {
      ok = !s.roto();
      continue;
    }
    if (s.len() == 0) break;
    std::fwrite(s.buf(), 1, static_cast<std::size_t>(s.len()), f);
    recibidos += s.len();
  }
  std::fclose(f);
  double t = segundosDesde(t0);
  if (!ok || recibidos != bytes) return -1;
  return static_cast<double>(bytes) / t;
}

int large(const char* programa, int mib) {
  fs::path dir = dirTemporal();
  const std::int64_t bytes = static_cast<std::int64_t>(mib) * 1024 * 1024;
  escribe(dir / "srv" / "grande.bin", static_cast<std::size_t>(bytes), 9);
  fs::path puertos = dir / "puertos";
  // The server runs as a second process of this program, in the background.
  std::string orden = "\"" + std::string(programa) + "\" serve \"" + raizDe(dir) + "\" \"" +
                      puertos.string() + "\" &";
  if (std::system(orden.c_str()) != 0) {
    std::fprintf(stderr, "no se puede lanzar el servidor\n");
    return 1;
  }
  auto t0 = Reloj::now();
  while (!fs::exists(puertos) && segundosDesde(t0) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int pBrondel = 0, pPlano = 0;
  std::FILE* f = std::fopen(puertos.string().c_str(), "r");
  if (!f || std::fscanf(f, "%d %d", &pBrondel, &pPlano) != 2) {
    std::fprintf(stderr, "el servidor no ha arrancado\n");
    if (f) std::fclose(f);
    fs::remove_all(dir);
    return 1;
  }
  std::fclose(f);
  // Two rounds each, taken in turns on the same two connections' servers; the best of
  // each counts, so one slow moment of a shared machine does not decide the ratio.
  std::string destino = (dir / "cli" / "grande.bin").string();
  double plano = 0, brondel = 0;
  bool fallo = false;
  for (int ronda = 0; ronda < kRondas && !fallo; ++ronda) {
    double p = copiaPlana(pPlano, destino, bytes);
    fs::remove(destino);
    double b = descargaBrondel(pBrondel, destino, bytes);
    fs::remove(destino);
    fallo = p <= 0 || b <= 0;
    plano = std::max(plano, p);
    brondel = std::max(brondel, b);
  }
  fs::remove_all(dir);   // also tells the server to go
  if (fallo) {
    std::fprintf(stderr, "la copia ha fallado\n");
    return 1;
  }
  const double mb = 1024.0 * 1024.0;
  std::printf("download_throughput: %.0f MiB/s\n", brondel / mb);
  std::printf("socket_copy_throughput: %.0f MiB/s\n", plano / mb);
  std::printf("ratio: %.2f\n", brondel / plano);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modo = argc > 1 ? argv[1] : "";
  if (modo == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (modo == "small") return small(argc > 2 ? std::atof(argv[2]) : 3.0);
  if (modo == "large") return large(argv[0], argc > 2 ? std::atoi(argv[2]) : 1024);
  if (modo.empty()) {
    int r = small(3.0);
    return large(argv[0], 1024) || r;
  }
  std::fprintf(stderr, "uso: %s [small [segundos] | large [MiB] | serve <raiz> <puertos>]\n",
               argv[0]);
  return 2;
}
