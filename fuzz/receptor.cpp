// The engine's receiving side: any sequence of packages from a sender into a receiving
// DataTransfer. It must neither crash nor hang, and never write more than it was told the
// stream holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "DataTransfer.h"
#include "IdataTransfer.h"
#include "comun.h"

namespace {

// A sink in memory that refuses to grow past a bound.
class Sumidero : public IdataTransfer {
public:
  std::int64_t getNB_it() override { return static_cast<std::int64_t>(datos.size()); }
  std::int64_t getNext_it(void*, std::int64_t) override { return -1; }
  bool setPosition_it(std::int64_t p) override {
    if (p < 0 || p > kMax) return false;
    pos = p;
    return true;
  }
  bool set_it(void* b, std::int64_t n) override {
    if (n < 0 || pos + n > kMax) return false;
    if (static_cast<std::int64_t>(datos.size()) < pos + n)
      datos.resize(static_cast<std::size_t>(pos + n));
    std::memcpy(&datos[static_cast<std::size_t>(pos)], b, static_cast<std::size_t>(n));
    pos += n;
    return true;
  }
  static const std::int64_t kMax = 8 << 20;
  std::string datos;
  std::int64_t pos = 0;
};

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = new fuzz::Pares(
      [](Csock_cl* s, int*) {
        Sumidero sink;
        DataTransfer t;
        if (!t.setData(s, &sink) || !t.setMode(0, 51200, 2)) std::abort();
        t.setEsperaEstancado(2000);
        if (!t.start()) return;
        while (t.currando()) t.esperaFin(10);
        if (sink.datos.size() > static_cast<std::size_t>(Sumidero::kMax)) std::abort();
      },
      true);
  return p;
}

int hechas = 0;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  fuzz::Pares* p = pares();
  std::unique_ptr<Csock_cl> c = p->conecta();
  for (const std::string& pk : fuzz::paquetes(data, n, 60000))
    if (!c->envia_package(pk.data(), static_cast<int>(pk.size()), 0)) break;
  c->cierra();
  if (!p->espera(++hechas)) std::abort();
  return 0;
}
