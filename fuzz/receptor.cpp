// The receiving side of a stream: any sequence of packages from a sender, first into the one
// receiver of the stream (flujo::Receptor, which every receiving end drives: the engine,
// brondel's direct streams), then into a receiving DataTransfer over a socket. Neither may
// crash or hang; the receiver never hands out more data than the stream announced, and
// says a stream is right only when its digest is; the engine never writes more than it was
// told the stream holds.
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataTransfer.h"
#include "IdataTransfer.h"
#include "comun.h"
#include "flujo.h"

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
        if (!t.setData(s, &sink) || !t.setMode(DataTransfer::kReceptor, 51200, 2)) std::abort();
        t.setEsperaEstancado(2000);
        if (!t.start()) return;
        while (t.currando()) t.esperaFin(10);
        if (sink.datos.size() > static_cast<std::size_t>(Sumidero::kMax)) std::abort();
      },
      true);
  return p;
}

int hechas = 0;

// The packages straight into the state machine.
void maquina(const std::vector<std::string>& paquetes) {
  static flujo::Receptor rx;
  rx.empieza();
  std::string guardado;
  for (const std::string& pk : paquetes) {
    const flujo::Receptor::Paso paso = rx.alimenta(pk.data(), static_cast<int>(pk.size()));
    if (paso == flujo::Receptor::Paso::kGuarda) {
      guardado.append(rx.datos(), static_cast<std::size_t>(rx.nDatos()));
      if (rx.tamano() < 0 || rx.recibidos() > rx.tamano()) std::abort();
    } else if (paso == flujo::Receptor::Paso::kBien) {
      if (static_cast<std::int64_t>(guardado.size()) != rx.tamano() || pk.size() != 9 ||
          leeLe64(pk.data() + 1) != XXH3_64bits(guardado.data(), guardado.size()))
        std::abort();
      return;
    } else if (paso != flujo::Receptor::Paso::kSigue) {
      return;
    }
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  maquina(fuzz::paquetes(data, n, 60000));
  fuzz::Pares* p = pares();
  std::unique_ptr<Csock_cl> c = p->conecta();
  for (const std::string& pk : fuzz::paquetes(data, n, 60000))
    if (!c->envia_package(pk.data(), static_cast<int>(pk.size()), 0)) break;
  c->cierra();
  if (!p->espera(++hechas)) std::abort();
  return 0;
}
