// The client's side of a listing and of a file stream: a server on loopback answers the
// probe, then answers one listing request or one file request with any sequence of
// packages (the first input byte picks which; the rest is cut into packages). The client
// must neither crash nor hang, and:
//   - a listing taken must be exactly what the packages said (RESP_OK, then count and
//     block of the files and of the directories, name by name);
//   - a listing that failed other than by a refusal must have closed the connection;
//   - a download taken must hold exactly the bytes of the data records up to a right end
//     record; a failed one must leave the destination as it was, and nothing beside it.
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "StrArray.h"
#include "codigo_le.h"
#include "comun.h"
#include "protocolo.h"

namespace fs = std::filesystem;

namespace {

const char kAntes[] = "lo que habia antes";

// What the server sends for the current input, and what it saw of the client.
struct Guion {
  std::mutex m;
  std::vector<std::string> paquetes;
  bool cerrada = false;   // the client closed the connection
};
Guion guion;

std::string le32(std::int32_t v) {
  std::string s(4, '\0');
  ponLeI32(reinterpret_cast<unsigned char*>(&s[0]), v);
  return s;
}

// Waits up to ms for a package from the client; false when none came or it went.
bool espera(Csock_cl* s, int ms) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fin) {
    if (s->recibePackageMs(20)) return true;
    if (!s->conectado()) return false;
  }
  return false;
}

void sirve(Csock_cl* s, int*) {
  std::vector<std::string> paquetes;
  {
    std::lock_guard<std::mutex> l(guion.m);
    paquetes = guion.paquetes;
  }
  if (!espera(s, 10000) || s->len() != kLenId) return;   // the probe
  std::string ok = le32(RESP_OK);
  if (!s->envia_package(ok.data(), kLenRespuesta, 0)) return;
  if (!espera(s, 10000)) return;   // the request
  for (const std::string& p : paquetes)
    if (!s->envia_package(p.data(), static_cast<int>(p.size()), 0)) break;
  s->cierraEnvio();   // nothing more comes: the client need not wait for its limits
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s->conectado() && std::chrono::steady_clock::now() < fin) s->recibePackageMs(20);
  std::lock_guard<std::mutex> l(guion.m);
  guion.cerrada = !s->conectado();
}

fuzz::Pares* pares() {
  static fuzz::Silencio silencio;
  static fuzz::Pares* p = new fuzz::Pares(sirve, true);
  return p;
}

const fs::path& carpeta() {
  static const fs::path d = [] {
    fs::path base = fs::temp_directory_path() /
                    ("brondel-fuzz-cliente-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    return base;
  }();
  return d;
}

std::vector<std::string> nombres(const StrArray& a) {
  std::vector<std::string> r;
  for (int i = 0; i < a.count(); ++i) r.emplace_back(a.get(i));
  return r;
}

// The names of a storage block, in order.
std::vector<std::string> bloque(const std::string& b) {
  std::vector<std::string> r;
  std::size_t ini = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] == '\0') {
      r.push_back(b.substr(ini, i - ini));
      ini = i + 1;
    }
  return r;
}

// true when the client must have closed the connection by itself: a listing that failed
// other than by a refusal.
bool compruebaLista(BrondelClient& c, const std::vector<std::string>& p) {
  StrArray f, d;
  if (c.listaDir("dir", &f, &d)) {
    if (p.size() < 5 || p[0] != le32(RESP_OK) || p[1].size() != 4 || p[3].size() != 4 ||
        leeLeI32(p[1].data()) != f.count() || leeLeI32(p[3].data()) != d.count() ||
        bloque(p[2]) != nombres(f) || bloque(p[4]) != nombres(d) ||
        (!p[2].empty() && p[2].back() != '\0') || (!p[4].empty() && p[4].back() != '\0'))
      std::abort();   // a listing taken that the packages did not say
    return false;
  }
  if (f.count() != 0 || d.count() != 0) std::abort();
  if (c.getFallo() != BrondelClient::kFalloRechazo) return true;
  if (p.empty() || p[0] != le32(RESP_NO)) std::abort();   // a refusal that was not sent
  return false;
}

// The data of a stream that ends right: S, D..., E with the digest of the data.
bool flujoBueno(const std::vector<std::string>& p, std::string* datos) {
  if (p.empty() || p[0] != le32(RESP_OK)) return false;
  if (p.size() < 3 || p[1].size() != 9 || p[1][0] != 'S') return false;
  std::int64_t tam = static_cast<std::int64_t>(leeLe64(p[1].data() + 1));
  for (std::size_t i = 2; i < p.size(); ++i) {
    const std::string& k = p[i];
    if (k.size() == 9 && k[0] == 'E')
      return static_cast<std::int64_t>(datos->size()) == tam &&
             leeLe64(k.data() + 1) == XXH3_64bits(datos->data(), datos->size());
    if (k.size() < 2 || k[0] != 'D') return false;
    datos->append(k, 1, std::string::npos);
  }
  return false;
}

void compruebaDescarga(BrondelClient& c, const std::vector<std::string>& p) {
  const fs::path destino = carpeta() / "destino";
  std::FILE* f = std::fopen(destino.string().c_str(), "wb");
  if (!f) std::abort();
  std::fputs(kAntes, f);
  std::fclose(f);
  bool ok = c.DescargaFile("f", destino.string().c_str());
  std::string hay;
  f = std::fopen(destino.string().c_str(), "rb");
  if (!f) std::abort();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) hay.append(buf, n);
  std::fclose(f);
  std::string datos;
  if (ok) {
    if (!flujoBueno(p, &datos) || hay != datos) std::abort();   // bytes that were not sent
  } else if (hay != kAntes) {
    std::abort();   // a failed download changed the destination
  }
  int entradas = 0;
  for (const auto& e : fs::directory_iterator(carpeta())) {
    (void)e;
    ++entradas;
  }
  if (entradas != 1) std::abort();   // a temporary file left behind
}

int hechas = 0;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  if (n < 1) return 0;
  fuzz::Pares* p = pares();
  std::vector<std::string> paquetes = fuzz::paquetes(data + 1, n - 1, 60000);
  {
    std::lock_guard<std::mutex> l(guion.m);
    guion.paquetes = paquetes;
    guion.cerrada = false;
  }
  ++hechas;
  {
    BrondelClient c;
    c.setEsperaRespuesta(5000);
    if (!c.conecta("127.0.0.1", p->puerto())) std::abort();
    if ((data[0] & 1) == 0) {
      // The server's script ends when the client closes; the client is still here.
      if (compruebaLista(c, paquetes)) {
        if (!p->espera(hechas)) std::abort();
        std::lock_guard<std::mutex> l(guion.m);
        if (!guion.cerrada) std::abort();   // a failed listing left the connection open
      }
    } else {
      compruebaDescarga(c, paquetes);
    }
  }
  if (!p->espera(hechas)) std::abort();
  return 0;
}
