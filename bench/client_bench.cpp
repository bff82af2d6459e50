// Client benchmarks (see bench/README.md):
//   client_bench small [seconds] [KiB]   many 4 KiB and 64 KiB downloads (or of KiB only) on
//                                  one connection, server in-process
//   client_bench large [MiB]       one big download from a server in another process, against
//                                  a plain copy of the same file over a bare package socket
//   client_bench concurrent [n] [MiB]   n client processes downloading at once from one
//                                  server process, against n plain copies (default 64, 16)
//   client_bench                   small and large
//   client_bench serve <root> <port file>   the server side of "large" and "concurrent"
//   client_bench get <mode> ...    one client process of "concurrent" (started by it)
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
#include "servidor_bench.h"
#include "IDataUserProvider.h"
#include "medida.h"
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

// Downloads of `tam`-byte files in a loop for `segundos` on one connection and one login.
// The files done and failed go to *hechos and *fallos; the result is files per second.
double pequenos(std::size_t tam, double segundos, long* hechos, int* fallos) {
  fs::path dir = dirTemporal();
  const int kFicheros = 64;
  for (int i = 0; i < kFicheros; ++i)
    escribe(dir / "srv" / ("f" + std::to_string(i) + ".bin"), tam, static_cast<unsigned>(i + 1));
  Proveedor prov(raizDe(dir));
  FabricaBrondel fabrica(&prov);
  *fallos = 0;
  *hechos = 0;
  double t = 0;
  {
    Csock_svThread sv;
    sv.escucha = &fabrica;
    if (!sv.liseningThread(0, kIp, Csock_svThread::kReusa, Csock_svThread::kColaPrograma)) {
      std::fprintf(stderr, "no se puede escuchar\n");
      std::exit(1);
    }
    BrondelClient c;
    if (!c.conecta(kIp, sv.puerto()) || !c.Presenta(kUser, kKey)) {
      std::fprintf(stderr, "no se puede entrar en el servidor\n");
      std::exit(1);
    }
    // Every download makes a new file, as a real batch does. (Rewriting one destination
    // over and over measures the file system instead: ext4 flushes a truncated and
    // rewritten file to disk when it is closed.)
    const std::string base = (dir / "cli" / "d").string();
    auto t0 = Reloj::now();
    while ((t = segundosDesde(t0)) < segundos) {
      for (int i = 0; i < 50; ++i, ++*hechos) {
        std::string origen = "f" + std::to_string(*hechos % kFicheros) + ".bin";
        std::string destino = base + std::to_string(*hechos) + ".bin";
        if (!c.DescargaFile(origen.c_str(), destino.c_str())) ++*fallos;
      }
    }
    t = segundosDesde(t0);
    c.desconecta();
  }
  fs::remove_all(dir);
  return static_cast<double>(*hechos) / t;
}

// kib 0: 4 KiB and 64 KiB files, in turn; otherwise files of kib KiB only.
int small(double segundos, int kib) {
  Silencio silencio;
  long hechos = 0, h = 0;
  int fallos = 0, f = 0;
  if (kib <= 0 || kib == 4) {
    const double r = pequenos(4096, segundos, &h, &f);
    std::printf("small_files_per_second: %.0f files/s\n", r);
    hechos += h;
    fallos += f;
  }
  if (kib <= 0 || kib != 4) {
    const int k = kib > 0 ? kib : 64;
    const double r = pequenos(static_cast<std::size_t>(k) * 1024, segundos, &h, &f);
    std::printf("small_files_%dk_per_second: %.0f files/s\n", k, r);
    hechos += h;
    fallos += f;
  }
  std::printf("small_files_done: %ld files\n", hechos);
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
  if (!sv.liseningThread(0, kIp, Csock_svThread::kReusa, Csock_svThread::kColaPrograma) ||
      !svPlano.liseningThread(0, kIp, Csock_svThread::kReusa, Csock_svThread::kColaPrograma))
    return 1;
  std::string tmp = ficheroPuertos + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%d %d %ld\n", sv.puerto(), svPlano.puerto(), medida::pidPropio());
  std::fclose(f);
  fs::rename(tmp, ficheroPuertos);
  auto t0 = Reloj::now();
  while (fs::exists(ficheroPuertos) && segundosDesde(t0) < 900)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

// The server process of "large" and "concurrent", started in the background.
struct Servidor {
  int pBrondel = 0, pPlano = 0;
  long pid = 0;
  bool arranca(const char* programa, const fs::path& dir) {
    fs::path puertos = dir / "puertos";
    std::string orden = "\"" + std::string(programa) + "\" serve \"" + raizDe(dir) + "\" \"" +
                        puertos.string() + "\" &";
    if (std::system(orden.c_str()) != 0) return false;
    auto t0 = Reloj::now();
    while (!fs::exists(puertos) && segundosDesde(t0) < 30)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::FILE* f = std::fopen(puertos.string().c_str(), "r");
    bool ok = f && std::fscanf(f, "%d %d %ld", &pBrondel, &pPlano, &pid) == 3;
    if (f) std::fclose(f);
    return ok;
  }
};

// *conexion (when given): seconds until connected and logged in.
double descargaBrondel(int puerto, const std::string& destino, std::int64_t bytes,
                       double* conexion = nullptr) {
  auto t00 = Reloj::now();
  BrondelClient c;
  if (!c.conecta(kIp, puerto) || !c.Presenta(kUser, kKey)) return -1;
  if (conexion) *conexion = segundosDesde(t00);
  auto t0 = Reloj::now();
  bool ok = c.DescargaFile("grande.bin", destino.c_str());
  double t = segundosDesde(t0);
  c.desconecta();
  if (!ok || static_cast<std::int64_t>(fs::file_size(destino)) != bytes) return -1;
  return static_cast<double>(bytes) / t;
}

// *conexion (when given): seconds until the first answer came (the server has accepted the
// connection and its process runs).
double copiaPlana(int puerto, const std::string& destino, std::int64_t bytes,
                  double* conexion = nullptr) {
  auto t00 = Reloj::now();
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
    if (conexion && recibidos == 0) *conexion = segundosDesde(t00);
    if (s.len() == 0) break;
    std::fwrite(s.buf(), 1, static_cast<std::size_t>(s.len()), f);
    recibidos += s.len();
  }
  std::fclose(f);
  double t = segundosDesde(t0);
  if (!ok || recibidos != bytes) return -1;
  return static_cast<double>(bytes) / t;
}

// Time of a local copy of the same file by the system's cp, in bytes/s.
double copiaLocal(const fs::path& origen, const std::string& destino, std::int64_t bytes) {
  std::string orden = "cp \"" + origen.string() + "\" \"" + destino + "\"";
  auto t0 = Reloj::now();
  if (std::system(orden.c_str()) != 0) return -1;
  double t = segundosDesde(t0);
  if (static_cast<std::int64_t>(fs::file_size(destino)) != bytes) return -1;
  return static_cast<double>(bytes) / t;
}

int large(const char* programa, int mib) {
  fs::path dir = dirTemporal();
  const std::int64_t bytes = static_cast<std::int64_t>(mib) * 1024 * 1024;
  const fs::path origen = dir / "srv" / "grande.bin";
  escribe(origen, static_cast<std::size_t>(bytes), 9);
  Servidor sv;
  if (!sv.arranca(programa, dir)) {
    std::fprintf(stderr, "el servidor no ha arrancado\n");
    fs::remove_all(dir);
    return 1;
  }
  // Two rounds each, taken in turns; the best of each counts, so one slow moment of a
  // shared machine does not decide the ratio. CPU figures are the lowest per round.
  std::string destino = (dir / "cli" / "grande.bin").string();
  double plano = 0, brondel = 0, local = 0;
  double cpuServidor = 1e9, cpuCliente = 1e9;
  bool fallo = false;
  for (int ronda = 0; ronda < kRondas && !fallo; ++ronda) {
    double l = copiaLocal(origen, destino, bytes);
    fs::remove(destino);
    double p = copiaPlana(sv.pPlano, destino, bytes);
    fs::remove(destino);
    const double s0 = medida::cpuDe(sv.pid), c0 = medida::cpuPropio();
    double b = descargaBrondel(sv.pBrondel, destino, bytes);
    cpuServidor = std::min(cpuServidor, medida::cpuDe(sv.pid) - s0);
    cpuCliente = std::min(cpuCliente, medida::cpuPropio() - c0);
    fs::remove(destino);
    fallo = p <= 0 || b <= 0 || l <= 0;
    plano = std::max(plano, p);
    brondel = std::max(brondel, b);
    local = std::max(local, l);
  }
  fs::remove_all(dir);   // also tells the server to go
  if (fallo) {
    std::fprintf(stderr, "la copia ha fallado\n");
    return 1;
  }
  const double mb = 1024.0 * 1024.0;
  const double gib = static_cast<double>(bytes) / (1024.0 * mb);
  std::printf("download_throughput: %.0f MiB/s\n", brondel / mb);
  std::printf("socket_copy_throughput: %.0f MiB/s\n", plano / mb);
  std::printf("ratio: %.2f\n", brondel / plano);
  std::printf("local_copy_throughput: %.0f MiB/s\n", local / mb);
  std::printf("ratio_local: %.2f\n", brondel / local);
  std::printf("server_cpu_per_gib: %.3f s/GiB\n", cpuServidor / gib);
  std::printf("client_cpu_per_gib: %.3f s/GiB\n", cpuCliente / gib);
  return 0;
}

// One client process of "concurrent": waits for the start file, then downloads (mode
// "brondel": connect, login, DescargaFile, goodbye; "plano": the plain copy) and writes
// its end time (steady clock, shared by the processes of one machine) to its result file.
int get(const std::string& modo, int puerto, const std::string& destino,
        const std::string& arranque, const std::string& resultado, std::int64_t bytes) {
  std::FILE* listo = std::fopen((resultado + ".listo").c_str(), "w");
  if (listo) std::fclose(listo);
  auto t0 = Reloj::now();
  while (!fs::exists(arranque) && segundosDesde(t0) < 120)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  double conexion = 0;
  double r = modo == "plano" ? copiaPlana(puerto, destino, bytes, &conexion)
                             : descargaBrondel(puerto, destino, bytes, &conexion);
  const double fin = std::chrono::duration<double>(Reloj::now().time_since_epoch()).count();
  std::FILE* f = std::fopen((resultado + ".tmp").c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%.6f %d %.6f\n", fin, r > 0 ? 1 : 0, conexion);
  std::fclose(f);
  fs::rename(resultado + ".tmp", resultado);
  return r > 0 ? 0 : 1;
}

struct Ronda {
  double porSegundo = -1;   // aggregate bytes/s; -1 failed
  double cpuServidor = 0;   // s
  double cpuClientes = 0;   // s
  double conexionMax = 0;   // s: the longest wait of a client to be connected (and logged in)
};

// n processes download the same file at once; the aggregate is n * bytes over the time
// from the start signal to the last end.
Ronda ronda(const char* programa, const Servidor& sv, const fs::path& dir, const std::string& modo,
            int n, std::int64_t bytes) {
  const fs::path trabajo = dir / ("r-" + modo);
  fs::create_directories(trabajo);
  const std::string arranque = (trabajo / "ya").string();
  const int puerto = modo == "plano" ? sv.pPlano : sv.pBrondel;
  std::string orden;
  for (int i = 0; i < n; ++i)
    orden += "\"" + std::string(programa) + "\" get " + modo + " " + std::to_string(puerto) +
             " \"" + (trabajo / ("d" + std::to_string(i))).string() + "\" \"" + arranque + "\" \"" +
             (trabajo / ("r" + std::to_string(i))).string() + "\" " + std::to_string(bytes) + " & ";
  orden += "wait";
  Ronda r;
  const double c0 = medida::cpuHijos();
  std::thread procesos([&] { std::system(orden.c_str()); });
  auto t0 = Reloj::now();
  auto listos = [&] {
    for (int i = 0; i < n; ++i)
      if (!fs::exists(trabajo / ("r" + std::to_string(i) + ".listo"))) return false;
    return true;
  };
  while (!listos() && segundosDesde(t0) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double s0 = medida::cpuDe(sv.pid);
  std::FILE* ya = std::fopen(arranque.c_str(), "w");
  if (ya) std::fclose(ya);
  const double inicio = std::chrono::duration<double>(Reloj::now().time_since_epoch()).count();
  procesos.join();
  r.cpuServidor = medida::cpuDe(sv.pid) - s0;
  r.cpuClientes = medida::cpuHijos() - c0;
  double ultimo = 0;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    std::FILE* f = std::fopen((trabajo / ("r" + std::to_string(i))).string().c_str(), "r");
    double fin = 0, conexion = 0;
    int bien = 0;
    ok = f && std::fscanf(f, "%lf %d %lf", &fin, &bien, &conexion) == 3 && bien == 1;
    if (f) std::fclose(f);
    ultimo = std::max(ultimo, fin);
    r.conexionMax = std::max(r.conexionMax, conexion);
  }
  fs::remove_all(trabajo);
  if (ok && ultimo > inicio) r.porSegundo = static_cast<double>(bytes) * n / (ultimo - inicio);
  return r;
}

int concurrent(const char* programa, int n, int mib) {
  fs::path dir = dirTemporal();
  const std::int64_t bytes = static_cast<std::int64_t>(mib) * 1024 * 1024;
  escribe(dir / "srv" / "grande.bin", static_cast<std::size_t>(bytes), 9);
  Servidor sv;
  if (!sv.arranca(programa, dir)) {
    std::fprintf(stderr, "el servidor no ha arrancado\n");
    fs::remove_all(dir);
    return 1;
  }
  Ronda plano, brondel;
  bool fallo = false;
  for (int i = 0; i < kRondas && !fallo; ++i) {
    Ronda p = ronda(programa, sv, dir, "plano", n, bytes);
    Ronda b = ronda(programa, sv, dir, "brondel", n, bytes);
    fallo = p.porSegundo <= 0 || b.porSegundo <= 0;
    if (p.porSegundo > plano.porSegundo) plano = p;
    if (b.porSegundo > brondel.porSegundo) brondel = b;
  }
  fs::remove_all(dir);   // also tells the server to go
  if (fallo) {
    std::fprintf(stderr, "una descarga ha fallado\n");
    return 1;
  }
  const double mb = 1024.0 * 1024.0;
  const double gib = static_cast<double>(bytes) * n / (1024.0 * mb);
  std::printf("concurrent_clients: %d processes\n", n);
  std::printf("concurrent_throughput: %.0f MiB/s\n", brondel.porSegundo / mb);
  std::printf("concurrent_socket_copy_throughput: %.0f MiB/s\n", plano.porSegundo / mb);
  std::printf("concurrent_ratio: %.2f\n", brondel.porSegundo / plano.porSegundo);
  std::printf("concurrent_server_cpu_per_gib: %.3f s/GiB\n", brondel.cpuServidor / gib);
  std::printf("concurrent_client_cpu_per_gib: %.3f s/GiB\n", brondel.cpuClientes / gib);
  std::printf("concurrent_socket_copy_server_cpu_per_gib: %.3f s/GiB\n", plano.cpuServidor / gib);
  std::printf("concurrent_socket_copy_client_cpu_per_gib: %.3f s/GiB\n", plano.cpuClientes / gib);
  // The accept path under load: the longest a client waited from its start to being logged
  // in (two round trips), against the longest wait for a plain copy's first answer.
  std::printf("concurrent_login_wait_max: %.1f ms\n", brondel.conexionMax * 1000);
  std::printf("concurrent_socket_copy_first_answer_max: %.1f ms\n", plano.conexionMax * 1000);
  return 0;
}

}   // namespace

int main(int argc, char** argv) {
  std::string modo = argc > 1 ? argv[1] : "";
  if (modo == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (modo == "small")
    return small(argc > 2 ? std::atof(argv[2]) : 3.0, argc > 3 ? std::atoi(argv[3]) : 0);
  if (modo == "large") return large(argv[0], argc > 2 ? std::atoi(argv[2]) : 1024);
  if (modo == "concurrent")
    return concurrent(argv[0], argc > 2 ? std::atoi(argv[2]) : 64,
                      argc > 3 ? std::atoi(argv[3]) : 16);
  if (modo == "get" && argc == 8)
    return get(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], std::atoll(argv[7]));
  if (modo.empty()) {
    int r = small(3.0, 0);
    return large(argv[0], 1024) || r;
  }
  std::fprintf(stderr, "uso: %s [small [segundos] [KiB] | large [MiB] | concurrent [n] [MiB]]\n",
               argv[0]);
  return 2;
}
