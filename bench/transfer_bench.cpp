// Loopback throughput of the bulk engine against a plain copy loop, and the rate of small
// files on one connection. Usage and output: bench/README.md.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_app.h"
#include "C_proceso.h"
#include "Cb_file.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "DataTransfer.h"

namespace {

C_app app;   // the engine's log lines (failures only) go to stderr

using Reloj = std::chrono::steady_clock;

double segundosDesde(Reloj::time_point t) {
  return std::chrono::duration<double>(Reloj::now() - t).count();
}

// A connected loopback pair: the client end here, the server end lent by its process.
class Par : public Cescucha_sock_sv {
public:
  struct Proceso : Cproceso_cliente {
    Par* par = nullptr;
    void run() override { par->presta(sock); }
  };
  Cproceso_cliente* crea_proceso(int*) override {
    Proceso* p = new Proceso;
    p->par = this;
    return p;
  }
  void presta(Csock_cl* s) {
    std::unique_lock<std::mutex> l(m_);
    servidor = s;
    cv_.notify_all();
    cv_.wait(l, [&] { return suelto_; });
  }
  bool conecta() {
    sv_.escucha = this;
    if (!sv_.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, 16)) return false;
    if (cliente.conectar("127.0.0.1", sv_.puerto()) != 0) return false;
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return servidor != nullptr; });
  }
  ~Par() {
    cliente.cierra();
    std::lock_guard<std::mutex> l(m_);
    suelto_ = true;
    cv_.notify_all();
  }

  Csock_cl cliente;
  Csock_cl* servidor = nullptr;

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool suelto_ = false;
  Csock_svThread sv_;   // destroyed first: it waits for the lent process
};

bool escribeOrigen(const std::string& ruta, std::int64_t bytes) {
  Cb_file f;
  if (!f.abreEscritura(ruta.c_str())) return false;
  std::vector<char> b(1 << 20);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 24);
  for (std::int64_t hecho = 0; hecho < bytes;) {
    std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(b.size()), bytes - hecho);
    if (!f.set_it(b.data(), n)) return false;
    hecho += n;
  }
  return true;
}

// Reads the file once so that it sits in the page cache.
void calienta(const std::string& ruta) {
  Cb_file f;
  if (!f.abreLectura(ruta.c_str())) return;
  std::vector<char> b(1 << 20);
  while (f.getNext_it(b.data(), static_cast<std::int64_t>(b.size())) > 0) {
  }
}

// The engine on both ends; seconds, or -1 when the transfer failed.
double pasaMotor(Par& par, const std::string& origen, const std::string& destino, int bloque,
                 int nbuf) {
  Cb_file fo, fd;
  if (!fo.abreLectura(origen.c_str()) || !fd.abreEscritura(destino.c_str())) return -1;
  DataTransfer emisor, receptor;
  emisor.setData(par.servidor, &fo);
  emisor.setMode(DataTransfer::kEmisor, bloque, nbuf);
  receptor.setData(&par.cliente, &fd);
  receptor.setMode(DataTransfer::kReceptor, bloque, nbuf);
  auto t0 = Reloj::now();
  if (!receptor.start() || !emisor.start()) return -1;
  while (!receptor.esperaFin(10) || !emisor.esperaFin(10)) {
  }
  double s = segundosDesde(t0);
  return emisor.isCanceled() || receptor.isCanceled() ? -1 : s;
}

// Plain loop on the same sockets and block size: read a block, send it as one package;
// receive a package, write it. No digest, no second buffer, no threads beyond the two ends.
double pasaCopia(Par& par, const std::string& origen, const std::string& destino, int bloque) {
  Cb_file fo, fd;
  if (!fo.abreLectura(origen.c_str()) || !fd.abreEscritura(destino.c_str())) return -1;
  const std::int64_t total = fo.size();
  bool okEnvio = true;
  auto t0 = Reloj::now();
  std::thread envio([&] {
    std::vector<char> b(static_cast<std::size_t>(bloque));
    for (std::int64_t hecho = 0; hecho < total;) {
      std::int64_t n = fo.getNext_it(b.data(), bloque);
      if (n <= 0 || !par.servidor->envia_package(b.data(), static_cast<int>(n), 0)) {
        okEnvio = false;
        return;
      }
      hecho += n;
    }
  });
  bool ok = true;
  for (std::int64_t recibido = 0; ok && recibido < total;) {
    if (!par.cliente.recibePackageMs(30000)) {
      ok = false;
      break;
    }
    ok = fd.set_it(const_cast<char*>(par.cliente.buf()), par.cliente.len());
    recibido += par.cliente.len();
  }
  envio.join();
  double s = segundosDesde(t0);
  return ok && okEnvio ? s : -1;
}

// Small files: per file one request, one answer and one stream, as a file server does.
// Each lands in a new file of dirDestino, as a download into a fresh directory does
// (rewriting one file over and over would measure the file system's truncation instead).
double archivosPorSegundo(Par& par, const std::string& origen, const std::string& dirDestino, int n,
                          int bloque) {
  bool okServidor = true;
  std::thread servidor([&] {
    DataTransfer t;
    Cb_file f;
    for (int i = 0; i < n; ++i) {
      if (!par.servidor->recibePackageMs(5000) || !f.abreLectura(origen.c_str()) ||
          !par.servidor->envia_package("\x02", 1, 0) || !t.setData(par.servidor, &f) ||
          !t.setMode(DataTransfer::kEmisor, bloque, 2) || !t.start()) {
        okServidor = false;
        return;
      }
      while (!t.esperaFin(10)) {
      }
      if (t.isCanceled()) {
        okServidor = false;
        return;
      }
    }
  });
  bool ok = true;
  DataTransfer t;
  Cb_file f;
  auto t0 = Reloj::now();
  for (int i = 0; ok && i < n; ++i) {
    ok = par.cliente.envia_package("pide", 4, 0) && par.cliente.recibePackageMs(5000) &&
         f.abreEscritura((dirDestino + "/" + std::to_string(i)).c_str()) &&
         t.setData(&par.cliente, &f) && t.setMode(DataTransfer::kReceptor, bloque, 2) && t.start();
    if (!ok) break;
    while (!t.esperaFin(10)) {
    }
    ok = !t.isCanceled();
  }
  double s = segundosDesde(t0);
  servidor.join();
  return ok && okServidor ? n / s : -1;
}

}   // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int bloque = argc > 2 ? std::atoi(argv[2]) : 51200;
  const int vueltas = argc > 3 ? std::atoi(argv[3]) : 3;
  const int pequenos = argc > 4 ? std::atoi(argv[4]) : 20000;
  const int nbuf = argc > 5 ? std::atoi(argv[5]) : 2;
  if (mib <= 0 || bloque < 1 || bloque > DataTransfer::kMaxBloque || vueltas < 1 || nbuf < 1) {
    std::fprintf(stderr,
                 "uso: transfer_bench [MiB] [bloque] [vueltas] [ficheros pequenos] [buffers]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path() / ("brondel-bench-" + std::to_string(std::rand()));
  fs::create_directories(dir, ec);
  const std::string origen = (dir / "origen").string();
  const std::string destino = (dir / "destino").string();
  const std::string pequeno = (dir / "pequeno").string();
  int rc = 0;
  {
    Par par;
    if (!par.conecta() || !escribeOrigen(origen, mib << 20) || !escribeOrigen(pequeno, 4096)) {
      std::fprintf(stderr, "no se pudo preparar la prueba\n");
      rc = 1;
    } else {
      calienta(origen);
      const double mb = static_cast<double>(mib);
      double mejorMotor = 0, mejorCopia = 0;
      // Alternate the two, so both see the same machine; keep the best of each.
      for (int i = 0; i < vueltas && rc == 0; ++i) {
        double c = pasaCopia(par, origen, destino, bloque);
        double m = pasaMotor(par, origen, destino, bloque, nbuf);
        if (c <= 0 || m <= 0) {
          std::fprintf(stderr, "transferencia fallida: %s\n", c <= 0 ? "copia" : "motor");
          rc = 1;
          break;
        }
        mejorCopia = std::max(mejorCopia, mb / c);
        mejorMotor = std::max(mejorMotor, mb / m);
      }
      if (rc == 0) {
        std::printf("block_size: %d bytes\n", bloque);
        std::printf("file_size: %lld MiB\n", static_cast<long long>(mib));
        std::printf("engine_throughput: %.1f MiB/s\n", mejorMotor);
        std::printf("socket_copy_throughput: %.1f MiB/s\n", mejorCopia);
        std::printf("ratio: %.3f\n", mejorMotor / mejorCopia);
        if (pequenos > 0) {
          fs::create_directories(dir / "pequenos", ec);
          double r =
              archivosPorSegundo(par, pequeno, (dir / "pequenos").string(), pequenos, bloque);
          if (r <= 0) {
            std::fprintf(stderr, "ficheros pequenos: transferencia fallida\n");
            rc = 1;
          } else {
            std::printf("small_files_4k: %.0f files/s\n", r);
          }
        }
      }
    }
  }
  fs::remove_all(dir, ec);
  return rc;
}
