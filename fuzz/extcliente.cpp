// The client's side of the extensions: a server that grants them and then answers a batch
// and a resume with any packages. The client must neither crash nor hang nor leak, and must
// never leave a temporary file behind.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "Cb_file.h"
#include "comun.h"
#include "protocolo.h"

namespace {

std::mutex m;
std::vector<std::string> alLote, alDesde;   // what the server answers, package by package

void guion(Csock_cl* s) {
  std::vector<std::string> lote, desde;
  {
    std::lock_guard<std::mutex> l(m);
    lote = alLote;
    desde = alDesde;
  }
  for (int vacios = 0; vacios < 100 && s->conectado();) {
    if (!s->recibePackageMs(20)) {
      ++vacios;
      continue;
    }
    vacios = 0;
    if (s->len() < kLenId) continue;   // the client's terminals
    const std::int32_t id = leeLeI32(s->buf());
    std::vector<std::string> r;
    if (id == ID_OK) {
      std::string a(kLenRespuestaExtendida, '\0');
      ponLeI32(&a[0], RESP_OK);
      std::memcpy(&a[4], kMarcaExtensiones, kLenMarca);
      ponLe32(&a[8], kExtTodas);
      r.push_back(a);
    } else if (id == ID_PRESENTA) {
      std::string a(kLenRespuesta, '\0');
      ponLeI32(&a[0], RESP_OK);
      r.push_back(a);
    } else if (id == ID_PIDE_LOTE) {
      r = lote;
    } else if (id == ID_PIDE_DESDE) {
      r = desde;
    } else {
      return;
    }
    for (const std::string& p : r)
      if (!s->envia_package(p.data(), static_cast<int>(p.size()), 0)) return;
  }
}

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = new fuzz::Pares([](Csock_cl* s, int*) { guion(s); }, true);
  return p;
}

std::string dir() {
  static std::string d = [] {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() /
                    ("brondel-fuzz-extcliente-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    return base.string() + "/";
  }();
  return d;
}

int hechas = 0;

}   // namespace

// The input: the packages of the answer to the batch, an empty package, then those of the
// answer to the resume.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  fuzz::Pares* p = pares();
  {
    std::lock_guard<std::mutex> l(m);
    alLote.clear();
    alDesde.clear();
    bool segunda = false;
    for (const std::string& pk : fuzz::paquetes(data, n, 70000)) {
      if (pk.empty() && !segunda) {
        segunda = true;
        continue;
      }
      (segunda ? alDesde : alLote).push_back(pk);
    }
  }
  const std::string d = dir();
  {
    std::FILE* f = std::fopen((d + "parcial").c_str(), "wb");
    if (f) {
      std::fputs("dentro", f);
      std::fclose(f);
    }
    BrondelClient c;
    c.setExtensiones(kExtTodas);
    c.setEsperaRespuesta(100);
    if (c.conecta("127.0.0.1", p->puerto()) && c.Presenta("ana", "k")) {
      c.descargaLote({{"a", d + "a"}, {"b", d + "b"}, {"c", d + "c"}}, nullptr);
      c.descargaDesde("a", (d + "d").c_str(), (d + "parcial").c_str());
    }
  }
  if (!p->espera(++hechas)) std::abort();
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::string s = e.path().filename().string();
    if (s.size() > 8 && s.compare(s.size() - 8, 8, ".parcial") == 0) std::abort();
    Cb_file::borra(e.path().string().c_str());
  }
  return 0;
}
