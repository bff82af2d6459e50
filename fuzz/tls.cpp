// What a server with a certificate reads between its grant of kExtTLS and the first TLS
// record: any bytes where the ClientHello should begin, then the peer's close, against a
// real BrondelManager. It must neither crash nor leak, and it must end the connection.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "BrondelManager.h"
#include "C_tls.h"
#include "IDataUserProvider.h"
#include "codigo_le.h"
#include "comun.h"
#include "protocolo.h"

namespace {

class Proveedor : public IDataUserProvider {
public:
  bool getDataUser(DataUser*, char*) override { return false; }
  bool getServer(char*, int*) override { return false; }
};

Proveedor proveedor;
C_tls* contexto = nullptr;

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = [] {
    namespace fs = std::filesystem;
    fs::path base =
        fs::temp_directory_path() / ("brondel-fuzz-tls-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    const std::string cert = (base / "c.pem").string(), clave = (base / "k.pem").string();
    std::string e = C_tls::creaCertificado(cert, clave, {"localhost"}, 2);
    if (!e.empty()) std::abort();
    contexto = C_tls::servidor(cert, clave, &e).release();
    if (!contexto) std::abort();
    return new fuzz::Pares(
        [](Csock_cl* s, int* caida) {
          BrondelManager m;
          m.provider = &proveedor;
          m.disconnectFlag = caida;
          m.sock = s;
          m.setTls(contexto, true);
          m.setPausaRechazo(0);
          m.setPlazoPresentacion(2000);
          m.run();
        },
        false);
  }();
  return p;
}

int hechas = 0;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  fuzz::Pares* p = pares();
  std::unique_ptr<Csock_cl> c = p->conecta();
  unsigned char probe[kLenProbeExtendido];
  ponLeI32(probe, ID_OK);
  for (int i = 0; i < kLenMarca; ++i) probe[kLenId + i] = kMarcaExtensiones[i];
  ponLe32(probe + kLenId + kLenMarca, kExtTLS);
  c->envia_package(probe, kLenProbeExtendido, 0);
  if (!c->recibePackageMs(5000) || c->len() != kLenRespuestaExtendida) std::abort();
  if (n > 0) c->enviaCrudo(data, static_cast<int>(n));
  c->cierraEnvio();   // the end of the input: the server's handshake ends at once
  ++hechas;
  if (!p->espera(hechas, 5000)) std::abort();   // a process that never ends
  return 0;
}
