#include "par_sockets.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "C_proceso.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"

// The connection process of the pair: it hands its socket over and waits to be let go.
struct ParSockets_prestamo : Cescucha_sock_sv {
  struct Proceso : Cproceso_cliente {
    ParSockets_prestamo* dueno = nullptr;
    void run() override { dueno->presta(sock); }
  };

  Cproceso_cliente* crea_proceso(int*) override {
    Proceso* p = new Proceso;
    p->dueno = this;
    return p;
  }

  void presta(Csock_cl* s) {
    std::unique_lock<std::mutex> l(m);
    if (sock || suelto) return;   // only the first connection is lent
    sock = s;
    cv.notify_all();
    cv.wait(l, [&] { return suelto; });
  }

  Csock_cl* espera(int ms) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return sock != nullptr; });
    return sock;
  }

  void suelta() {
    std::lock_guard<std::mutex> l(m);
    suelto = true;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  Csock_cl* sock = nullptr;
  bool suelto = false;
};

ParSockets::ParSockets()
    : servidor(nullptr), prestamo_(new ParSockets_prestamo), sv_(new Csock_svThread) {
  sv_->escucha = prestamo_.get();
  sv_->setMaxPackage(Csock_cl::kMaxPackage);   // both ends as a client's: the framing's own limits
  if (!sv_->liseningThread(0, "127.0.0.1", 1, 16)) return;
  if (cliente.conectar("127.0.0.1", sv_->puerto()) != 0) return;
  servidor = prestamo_->espera(5000);
  if (servidor) servidor->setReposo(Csock_cl::kReposoDefecto);
}

ParSockets::~ParSockets() {
  cliente.cierra();
  prestamo_->suelta();
  sv_.reset();   // waits for the connection thread, which deletes servidor
}
