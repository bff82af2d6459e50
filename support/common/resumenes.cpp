#include "resumenes.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "plataforma.h"

bool versionDe(mk_file_t f, VersionFichero* v) {
  return v && f != MK_FILE_CERRADO && plat::version(f, v);
}

namespace resumenes {

namespace {

struct Hash {
  std::size_t operator()(const VersionFichero& v) const {
    std::uint64_t k[5] = {v.volumen, v.indice, static_cast<std::uint64_t>(v.tamano),
                          static_cast<std::uint64_t>(v.modificado),
                          static_cast<std::uint64_t>(v.cambiado)};
    return static_cast<std::size_t>(XXH3_64bits(k, sizeof k));
  }
};

struct Entrada {
  VersionFichero v;
  std::uint64_t resumen;
};

// The most recently used first.
struct Tabla {
  std::mutex m;
  std::list<Entrada> orden;
  std::unordered_map<VersionFichero, std::list<Entrada>::iterator, Hash> indice;
  std::size_t maxEntradas = kEntradasDefecto;
  std::size_t maxMemoria = kMemoriaDefecto;

  std::size_t cabe() const { return std::min(maxEntradas, maxMemoria / kBytesEntrada); }
  void recorta() {
    while (orden.size() > cabe()) {
      indice.erase(orden.back().v);
      orden.pop_back();
    }
  }
};

Tabla& tabla() {
  static Tabla* t = new Tabla;   // never destroyed: used until the process ends
  return *t;
}

const std::uint32_t kTrozo = 256 * 1024;   // bytes read and digested at a time

// Changed within kRecienteNs of now (or in the future): a file system keeps its times in
// ticks, some in whole seconds, so a second write in the same tick, of the same size,
// would leave the same version behind.
bool reciente(const VersionFichero& v) {
  const std::int64_t ahora = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  return std::max(v.modificado, v.cambiado) > ahora - kRecienteNs;
}

}   // namespace

void limites(std::size_t entradas, std::size_t memoria) {
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  t.maxEntradas = entradas;
  t.maxMemoria = memoria;
  t.recorta();
}

bool busca(const VersionFichero& v, std::uint64_t* resumen) {
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  auto it = t.indice.find(v);
  if (it == t.indice.end()) return false;
  t.orden.splice(t.orden.begin(), t.orden, it->second);
  *resumen = it->second->resumen;
  return true;
}

bool asentada(const VersionFichero& v) { return v.tamano >= 0 && !reciente(v); }

void anota(const VersionFichero& v, std::uint64_t resumen) {
  if (v.tamano < 0) return;
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  if (t.cabe() == 0) return;
  auto it = t.indice.find(v);
  if (it != t.indice.end()) {
    it->second->resumen = resumen;
    t.orden.splice(t.orden.begin(), t.orden, it->second);
    return;
  }
  try {
    t.orden.push_front(Entrada{v, resumen});
    try {
      t.indice.emplace(v, t.orden.begin());
    } catch (...) {
      t.orden.pop_front();
      return;
    }
  } catch (...) {
    return;   // without memory for it the digest is only not kept
  }
  t.recorta();
}

void olvida(const VersionFichero& v) {
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  auto it = t.indice.find(v);
  if (it == t.indice.end()) return;
  t.orden.erase(it->second);
  t.indice.erase(it);
}

void vacia() {
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  t.indice.clear();
  t.orden.clear();
}

std::size_t entradas() {
  Tabla& t = tabla();
  std::lock_guard<std::mutex> l(t.m);
  return t.orden.size();
}

std::size_t memoria() { return entradas() * kBytesEntrada; }

bool deFichero(mk_file_t f, std::uint64_t* resumen, VersionFichero* v) {
  VersionFichero propia;
  VersionFichero& ver = v ? *v : propia;
  if (!resumen || !versionDe(f, &ver)) return false;
  if (busca(ver, resumen)) return true;
  std::int64_t pos = 0;
  if (!plat::mueve(f, 0, 0, &pos)) return false;
  XXH3_state_t* xx = XXH3_createState();
  std::vector<char> b;
  try {
    b.resize(kTrozo);
  } catch (...) {
    XXH3_freeState(xx);
    return false;
  }
  if (!xx) return false;
  XXH3_64bits_reset(xx);
  std::int64_t leidos = 0;
  bool ok = true;
  for (;;) {
    std::uint32_t n = 0;
    if (!plat::lee(f, b.data(), kTrozo, &n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    XXH3_64bits_update(xx, b.data(), n);
    leidos += n;
  }
  const std::uint64_t r = XXH3_64bits_digest(xx);
  XXH3_freeState(xx);
  // What was read must be the version looked at: a file that changed meanwhile is not kept.
  VersionFichero despues;
  if (!ok || leidos != ver.tamano || !versionDe(f, &despues) || !(despues == ver)) return false;
  if (asentada(ver)) anota(ver, r);
  *resumen = r;
  return true;
}

}   // namespace resumenes
