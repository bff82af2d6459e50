// The connection process's package dispatcher: any sequence of packages from a peer, before
// and after a login, against a real BrondelManager. It must neither crash nor leak, and it
// must end once the peer has gone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "BrondelManager.h"
#include <random>
#include "IDataUserProvider.h"
#include "comun.h"
#include "protocolo.h"

namespace {

std::string raiz;

class Proveedor : public IDataUserProvider {
public:
  bool getDataUser(DataUser* user, char* rootPath) override {
    if (std::strcmp(user->name, "ana") != 0) return false;
    std::snprintf(user->clave, sizeof user->clave, "k");
    std::snprintf(rootPath, kLenRoot, "%s", raiz.c_str());
    return true;
  }
  bool getServer(char*, int*) override { return false; }
};

Proveedor proveedor;

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = [] {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() /
                    ("brondel-fuzz-despacho-" + std::to_string(std::random_device{}()));
    fs::create_directories(base / "raiz" / "sub");
    fs::create_directories(base / "fuera");
    std::FILE* f = std::fopen((base / "raiz" / "a.txt").string().c_str(), "wb");
    if (f) {
      std::fputs("dentro", f);
      std::fclose(f);
    }
    std::error_code ec;
    fs::create_symlink("../fuera", base / "raiz" / "fuera", ec);
    raiz = (base / "raiz").string() + "/";
    return new fuzz::Pares(
        [](Csock_cl* s, int* caida) {
          BrondelManager m;
          m.provider = &proveedor;
          m.disconnectFlag = caida;
          m.sock = s;
          m.setPausaRechazo(0);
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
  // Most inputs begin with a good login, so that the requests behind it are reached.
  if (n > 0 && (data[0] & 1)) {
    std::string login(88, '\0');
    login[0] = static_cast<char>(ID_PRESENTA);
    std::memcpy(&login[4 + 20], "ana", 3);
    login[4 + 52] = 'k';
    c->envia_package(login.data(), static_cast<int>(login.size()), 0);
    ++data;
    --n;
  }
  for (const std::string& pk : fuzz::paquetes(data, n, 800))   // a batch of three fits
    if (!c->envia_package(pk.data(), static_cast<int>(pk.size()), 0)) break;
  // A goodbye, so that every package is read; a conversation still streaming is cut.
  const char adios[4] = {static_cast<char>(ID_DESCONECTA), 0, 0, 0};
  c->envia_package(adios, 4, 0);
  ++hechas;
  if (!p->espera(hechas, 200)) {
    c->cierra();
    if (!p->espera(hechas)) std::abort();   // a process that never ends
  }
  return 0;
}
