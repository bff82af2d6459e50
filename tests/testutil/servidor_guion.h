// A raw test server: a real listening Csock_svThread on 127.0.0.1 whose connection processes
// run a script given by the test, for cases the real connection process cannot show (an
// answer of the wrong length, a server that never answers). Header only; needs Mardek.
#ifndef SERVIDOR_GUION_H
#define SERVIDOR_GUION_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "C_proceso.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "mardek_port.h"

// Waits up to ms for one package on s. true when one came (s->buf(), s->len()); false when
// the peer closed, the connection failed, the server is stopping or the time ran out.
inline bool esperaPaquete(Csock_cl* s, int ms) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fin) {
    if (leeFlag(s->flag())) return false;
    if (s->recibePackageMs(20)) return true;
    if (!s->conectado()) return false;   // broken, or closed here (by an engine)
  }
  return false;
}

// One package holding a 32-bit little-endian value, followed by relleno.
inline std::string paqueteInt(std::int32_t v, const std::string& relleno = "") {
  std::string p(4, '\0');
  std::uint32_t u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * i));
  return p + relleno;
}

inline bool enviaPaquete(Csock_cl* s, const std::string& p) {
  return s->envia_package(p.data(), static_cast<int>(p.size()), 0) == 1;
}

// Listens on a free port of 127.0.0.1; every accepted connection runs guion(sock) on the
// server's thread for it. The destructor stops the server and waits for the scripts, which
// should leave once esperaPaquete returns false.
class ServidorGuion : public Cescucha_sock_sv {
public:
  typedef std::function<void(Csock_cl*)> Guion;

  explicit ServidorGuion(Guion guion) : guion_(std::move(guion)) { sv_.escucha = this; }
  bool arranca() { return sv_.liseningThread(0, "127.0.0.1", 1, 41) != 0; }
  int puerto() const { return sv_.puerto(); }

  Cproceso_cliente* crea_proceso(int* flag) override {
    (void)flag;
    return new Proceso(guion_);
  }

private:
  struct Proceso : Cproceso_cliente {
    explicit Proceso(const Guion& g) : guion(g) {}
    void run() override { guion(sock); }
    Guion guion;
  };

  Guion guion_;
  Csock_svThread sv_;   // last: stopped before the script it runs goes away
};

#endif
