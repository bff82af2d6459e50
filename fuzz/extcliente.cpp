// The client's side of the extensions: a server that grants them and then answers a batch,
// a resume and a tree's listings with any packages, each request on a connection of its own
// that the server ends after its answer. The client must neither crash nor hang nor leak, and
// must never leave a temporary file behind.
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
#include "StrArray.h"
#include "protocolo.h"

namespace {

std::mutex m;
std::vector<std::string> alLote, alDesde, alArbol;   // what the server answers, package by package

void guion(Csock_cl* s) {
  std::vector<std::string> lote, desde, arbol;
  {
    std::lock_guard<std::mutex> l(m);
    lote = alLote;
    desde = alDesde;
    arbol = alArbol;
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
    } else if (id == ID_GET_ARBOL) {
      r = arbol;
    } else {
      return;
    }
    for (const std::string& p : r)
      if (!s->envia_package(p.data(), static_cast<int>(p.size()), 0)) return;
    // After the answer to a request the connection ends: the client meets the end at once
    // instead of waiting out its time-out for more.
    if (id != ID_OK && id != ID_PRESENTA) return;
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

// The input: the packages of the answer to the batch, an empty package, those of the answer
// to the resume, another empty package, then those of the answer to the tree request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  fuzz::Pares* p = pares();
  {
    std::lock_guard<std::mutex> l(m);
    alLote.clear();
    alDesde.clear();
    alArbol.clear();
    std::vector<std::string>* grupos[] = {&alLote, &alDesde, &alArbol};
    std::size_t g = 0;
    for (const std::string& pk : fuzz::paquetes(data, n, 70000)) {
      if (pk.empty() && g < 2) {
        ++g;
        continue;
      }
      grupos[g]->push_back(pk);
    }
  }
  const std::string d = dir();
  {
    std::FILE* f = std::fopen((d + "parcial").c_str(), "wb");
    if (f) {
      std::fputs("dentro", f);
      std::fclose(f);
    }
    // Each request on a connection of its own, which the server ends after its answer.
    for (int pedido = 0; pedido < 3; ++pedido) {
      BrondelClient c;
      c.setExtensiones(kExtTodas);
      c.setEsperaRespuesta(100);
      const bool dentro = c.conecta("127.0.0.1", p->puerto()) && c.Presenta("ana", "k");
      ++hechas;
      if (!dentro) continue;
      if (pedido == 0) {
        c.descargaLote({{"a", d + "a"}, {"b", d + "b"}, {"c", d + "c"}}, nullptr);
      } else if (pedido == 1) {
        c.descargaDesde("a", (d + "d").c_str(), (d + "parcial").c_str());
      } else {
        StrArray ficheros, dirs;
        if (c.pideArbol(""))
          for (int i = 0; i < 100000 && c.siguienteArbol(&ficheros, &dirs) >= 0; ++i) {
          }
      }
    }
  }
  if (!p->espera(hechas)) std::abort();
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::string s = e.path().filename().string();
    if (s.size() > 8 && s.compare(s.size() - 8, 8, ".parcial") == 0) std::abort();
    Cb_file::borra(e.path().string().c_str());
  }
  return 0;
}
