// What the fuzz targets share: connected socket pairs over loopback, made by one listening
// server that lends each accepted socket to the target, and the input cut into packages.
#ifndef FUZZ_COMUN_H
#define FUZZ_COMUN_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_app.h"
#include "C_proceso.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"

namespace fuzz {

// The process's application with its echo off: the log lines of millions of runs go nowhere.
struct Silencio : C_app {
  Silencio() { eco = 0; }
};

// Cuts data into packages: each one is a 2-byte little-endian length (taken modulo limite + 1)
// followed by that many bytes; what is left at the end is the last package.
inline std::vector<std::string> paquetes(const std::uint8_t* data, std::size_t n,
                                         std::size_t limite) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i + 2 <= n) {
    std::size_t len =
        (static_cast<std::size_t>(data[i]) | (static_cast<std::size_t>(data[i + 1]) << 8)) %
        (limite + 1);
    i += 2;
    if (len > n - i) len = n - i;
    r.emplace_back(reinterpret_cast<const char*>(data + i), len);
    i += len;
  }
  if (i < n) r.emplace_back(reinterpret_cast<const char*>(data + i), n - i);
  return r;
}

// Runs trabajo(server-side socket) on the server's thread for each connection made with
// conecta; conecta returns the client end once the server side is in the work's hands.
class Pares : public Cescucha_sock_sv {
public:
  typedef std::function<void(Csock_cl*, int* caida)> Trabajo;

  explicit Pares(Trabajo t, bool limitesCliente) : trabajo_(std::move(t)) {
    sv_.escucha = this;
    sv_.setMaxPorDireccion(1 << 20);
    if (limitesCliente) sv_.setMaxPackage(Csock_cl::kMaxPackage);
    if (!sv_.liseningThread(0, "127.0.0.1", Csock_svThread::kReusa, Csock_svThread::kColaPrograma))
      std::abort();
  }

  std::unique_ptr<Csock_cl> conecta() {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    if (c->conectar("127.0.0.1", sv_.puerto()) != 0) std::abort();
    return c;
  }
  int puerto() const { return sv_.puerto(); }
  // Waits up to ms until the work of n connections has returned.
  bool espera(int n, int ms = 60000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return hechos_ >= n; });
  }

  Cproceso_cliente* crea_proceso(int* flag) override { return new Proceso(this, flag); }

private:
  struct Proceso : Cproceso_cliente {
    Proceso(Pares* p, int* f) : pares(p), flag(f) {}
    void run() override {
      pares->trabajo_(sock, flag);
      std::lock_guard<std::mutex> l(pares->m_);
      ++pares->hechos_;
      pares->cv_.notify_all();
    }
    Pares* pares;
    int* flag;
  };

  Trabajo trabajo_;
  std::mutex m_;
  std::condition_variable cv_;
  int hechos_ = 0;
  Csock_svThread sv_;
};

}   // namespace fuzz

#endif
