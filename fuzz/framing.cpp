// The package framing: any byte stream from a peer into a server's socket, sent in pieces of
// any size. Each package handed out must lie within the socket's limit, the buffer must stay
// within what the limit allows, and a broken stream must stay broken.
#include <cstdlib>
#include <string>

#include "comun.h"

namespace {

struct Resultado {
  std::string flujo;   // what the peer sent, to check the packages against
};

Resultado* actual = nullptr;

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = new fuzz::Pares(
      [](Csock_cl* s, int*) {
        const std::string& f = actual->flujo;
        std::size_t pos = 0;   // where the next package's header must be
        for (;;) {
          if (!s->recibePackageMs(200)) {
            if (s->roto() || !s->conectado()) break;
            continue;
          }
          const int len = s->len();
          if (len < 0 || len > s->maxPackage()) std::abort();
          // The package is exactly the bytes behind its header in the stream.
          if (pos + 4 + static_cast<std::size_t>(len) > f.size()) std::abort();
          if (f.compare(pos + 4, static_cast<std::size_t>(len), s->buf(),
                        static_cast<std::size_t>(len)) != 0)
            std::abort();
          pos += 4 + static_cast<std::size_t>(len);
          if (s->capacidad() > 4 + s->maxPackage() + 256 * 1024) std::abort();
        }
        if (s->recibePackageMs(0)) std::abort();   // nothing after the break
      },
      false);
  return p;
}

int hechas = 0;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  fuzz::Pares* p = pares();
  Resultado r;
  // The first byte sets the size of the pieces the stream is sent in.
  std::size_t trozo = n > 0 ? 1 + data[0] * 64u : 1;
  if (n > 0) {
    ++data;
    --n;
  }
  r.flujo.assign(reinterpret_cast<const char*>(data), n);
  actual = &r;
  std::unique_ptr<Csock_cl> c = p->conecta();
  for (std::size_t i = 0; i < n; i += trozo) {
    std::size_t k = n - i < trozo ? n - i : trozo;
    if (!c->enviaCrudo(data + i, static_cast<int>(k))) break;
  }
  c->cierra();
  if (!p->espera(++hechas)) std::abort();
  actual = nullptr;
  return 0;
}
