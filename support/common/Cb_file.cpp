#include "Cb_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <map>
#include <utility>

#include "C_error.h"
#include "C_log.h"
#include "plataforma.h"

const std::uint32_t Cb_file::kCuentaFallo;

namespace {

const std::int64_t kMax32 = 0xFFFFFFFFLL;           // last position a 32-bit move may reach
const std::int64_t kLimiteCuenta = 0x100000000LL;   // a 64-bit count must stay below 4 GiB

std::uint32_t bajo(std::int64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFLL); }

const char* const kSufijoParcial = ".parcial";
const std::size_t kMaxNombre = 255;   // bytes of one path component
const int kIntentosTemporal = 16;     // names tried before creating a temporary file fails

// 32 bits that differ between calls and between processes: a per-process random start,
// a counter and the clock, mixed (splitmix64).
std::uint32_t azar() {
  static const std::uint64_t inicio = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> contador{0};
  std::uint64_t z = inicio + 0x9E3779B97F4A7C15ULL * (contador.fetch_add(1) + 1) +
                    static_cast<std::uint64_t>(plat::relojMs());
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

// destino + ".<hex>.parcial", its last component cut (never inside a UTF-8 sequence) to
// stay within kMaxNombre bytes, margen of them left free.
std::string nombreTemporal(const std::string& destino, std::uint32_t n, std::size_t margen) {
  char sufijo[32];
  std::snprintf(sufijo, sizeof sufijo, ".%08lx%s", static_cast<unsigned long>(n), kSufijoParcial);
  std::size_t barra = destino.find_last_of("/\\");
  std::size_t inicio = barra == std::string::npos ? 0 : barra + 1;
  std::size_t cabe = kMaxNombre - std::strlen(sufijo) - std::min(margen, kMaxNombre / 2);
  std::size_t fin = destino.size();
  if (fin - inicio > cabe) {
    fin = inicio + cabe;
    while (fin > inicio && (static_cast<unsigned char>(destino[fin]) & 0xC0) == 0x80) --fin;
  }
  return destino.substr(0, fin) + sufijo;
}

// The work files this process has made and not yet moved into place or removed (temporary
// and partial files), by identity, each with the path it was made under: a file is never
// moved over one of them, so that no two downloads of the process can take each other's
// bytes, whatever the names. An entry whose path no longer names that file (removed behind
// this object's back, its number since given to another file) is dropped when met. Creating
// one and moving a file into place both happen under the lock, so neither can come between
// the other's look and its step.
typedef std::pair<std::uint64_t, std::uint64_t> Identidad;

struct Trabajos {
  std::mutex m;
  std::map<Identidad, std::string> vivos;
};

Trabajos& trabajos() {
  static Trabajos* t = new Trabajos;   // never destroyed: used up to the process's end
  return *t;
}

bool identidadDe(const char* path, Identidad* id) {
  return plat::identidad(path, &id->first, &id->second);
}

// With the lock held.
void anotaTrabajo(const char* path) {
  Identidad id;
  if (identidadDe(path, &id)) trabajos().vivos[id] = path;
}

void olvidaTrabajo(const char* path) {
  Identidad id;
  Trabajos& t = trabajos();
  if (!t.vivos.empty() && identidadDe(path, &id)) t.vivos.erase(id);
}

bool esTrabajo(const char* path) {
  Identidad id, suya;
  Trabajos& t = trabajos();
  if (t.vivos.empty() || !identidadDe(path, &id)) return false;
  auto x = t.vivos.find(id);
  if (x == t.vivos.end()) return false;
  if (identidadDe(x->second.c_str(), &suya) && suya == id) return true;
  t.vivos.erase(x);   // gone from its path: that number is another file's now
  return false;
}

}   // namespace

Cb_file::Cb_file() : handle(MK_FILE_CERRADO), count(0), error(nullptr), tamanoAbierto_(-1) {
  position[0] = 0;
  position[1] = 0;
}

Cb_file::~Cb_file() { cierra(); }

int Cb_file::falla() {
  if (error) error->pon_win("Cb_file");
  int codigo = plat::ultimoError();
  if (handle == MK_FILE_CERRADO && plat::sinDescriptores(codigo)) {
    char texto[256];
    plat::textoError(codigo, texto, sizeof texto);
    C_log::log("Cb_file", "Sin descriptores para abrir archivo: %s", texto);
  }
  cierra();
  return 0;
}

int Cb_file::abre(const char* path, int modo, int a, int b) {
  (void)a;
  (void)b;
  cierra();   // a reopened object releases its earlier file
  count = 0;
  position[0] = 0;
  position[1] = 0;
  if (!path) return falla();
  if (modo == 1)
    handle = plat::abreLectura(path);
  else if (modo == 2)
    handle = plat::abreEscritura(path);
  else if (modo == 3)
    handle = plat::abreAnexo(path);
  if (handle == MK_FILE_CERRADO) return falla();
  return 1;
}

int Cb_file::abreBajo(const char* raiz, const char* ruta) {
  cierra();
  count = 0;
  position[0] = 0;
  position[1] = 0;
  if (!raiz || !ruta) return falla();
  std::int64_t bytes = -1;
  handle = plat::abreLecturaBajo(raiz, ruta, &bytes);
  if (handle == MK_FILE_CERRADO) return falla();
  tamanoAbierto_ = bytes;
  return 1;
}

void Cb_file::olvidaRaices() { plat::olvidaRaices(); }

bool Cb_file::enlacesConfinados() { return plat::enlacesConfinados(); }

bool Cb_file::identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice) {
  return path && volumen && indice && plat::identidad(path, volumen, indice);
}

namespace {

// Whether destino may be replaced. *real: destino with a final link resolved; *permisos: the
// bits the replacement keeps, -1 when there is nothing to replace.
bool puedeSustituir(const char* destino, std::string* real, long* permisos) {
  bool escribible = false;
  std::uint32_t bits = 0;
  plat::TipoRuta t = plat::examinaDestino(destino, real, &escribible, &bits);
  *permisos = t == plat::kFichero ? static_cast<long>(bits) : -1;
  return t == plat::kNada || (t == plat::kFichero && escribible);
}

}   // namespace

int Cb_file::sustituible(const char* destino) {
  std::string real;
  long permisos = -1;
  return destino && *destino && puedeSustituir(destino, &real, &permisos) ? 1 : 0;
}

int Cb_file::abreTemporal(const char* destino, std::string* temporal) {
  return abreTemporal(destino, temporal, 0);
}

int Cb_file::abreTemporal(const char* destino, std::string* temporal, std::size_t margen) {
  cierra();
  count = 0;
  position[0] = 0;
  position[1] = 0;
  temporal->clear();
  temporal_.clear();
  if (!destino || !*destino) return falla();
  std::string real;
  long permisos = -1;
  if (!puedeSustituir(destino, &real, &permisos)) return falla();
  for (int i = 0; i < kIntentosTemporal; ++i) {
    std::string nombre = nombreTemporal(real, azar(), margen);
    bool existia = false;
    {
      std::lock_guard<std::mutex> l(trabajos().m);
      handle = plat::creaExclusivo(nombre.c_str(), permisos, permisos >= 0 ? real.c_str() : nullptr,
                                   &existia);
      if (handle != MK_FILE_CERRADO) anotaTrabajo(nombre.c_str());
    }
    if (handle != MK_FILE_CERRADO) {
      *temporal = nombre;
      temporal_ = nombre;
      destinoDado_ = destino;
      destinoReal_ = real;
      return 1;
    }
    if (!existia) break;   // the directory cannot take it: another name will not help
  }
  return falla();
}

int Cb_file::abreParcial(const char* destino, const char* parcial, bool anexo) {
  cierra();
  if (!destino || !*destino || !parcial || !*parcial) return falla();
  std::string real;
  long permisos = -1;
  if (!puedeSustituir(destino, &real, &permisos)) return falla();
  if (!anexo) borra(parcial);   // one made anew has the protection of now
  bool existia = false;
  mk_file_t h;
  {
    std::lock_guard<std::mutex> l(trabajos().m);
    h = plat::creaExclusivo(parcial, permisos, permisos >= 0 ? real.c_str() : nullptr, &existia);
    if (h != MK_FILE_CERRADO || existia) anotaTrabajo(parcial);
  }
  if (h == MK_FILE_CERRADO && (!existia || !anexo)) return falla();
  if (!anexo) {   // new and empty, open for writing: this is it
    count = 0;
    position[0] = 0;
    position[1] = 0;
    handle = h;
    return 1;
  }
  plat::cierraFichero(h);
  return abreLecturaEscritura(parcial);   // never creates: what it opens has its protection
}

int Cb_file::sustituye(const std::string& temporal, const char* destino) {
  cierra();
  if (!destino || temporal.empty()) return 0;
  // The destination as resolved when this object made the temporary file.
  const std::string real =
      temporal == temporal_ && destinoDado_ == destino ? destinoReal_ : plat::rutaReal(destino);
  std::lock_guard<std::mutex> l(trabajos().m);
  if (esTrabajo(real.c_str())) {
    C_log::log("Cb_file", "Destino ocupado por un fichero de trabajo: %s", real.c_str());
    return 0;
  }
  olvidaTrabajo(temporal.c_str());
  if (!plat::renombra(temporal.c_str(), real.c_str())) {
    if (error) error->pon_win("Cb_file");
    anotaTrabajo(temporal.c_str());
    return 0;
  }
  return 1;
}

int Cb_file::colocaNuevo(const std::string& temporal, const char* destino, bool* existia) {
  cierra();
  *existia = false;
  if (!destino || temporal.empty()) return 0;
  std::lock_guard<std::mutex> l(trabajos().m);
  olvidaTrabajo(temporal.c_str());
  if (!plat::renombraNuevo(temporal.c_str(), destino, existia)) {
    if (error && !*existia) error->pon_win("Cb_file");
    anotaTrabajo(temporal.c_str());
    return 0;
  }
  return 1;
}

bool Cb_file::ocupado(const char* path) { return !path || plat::hayEntrada(path); }

int Cb_file::borra(const char* path) {
  if (!path) return 0;
  std::lock_guard<std::mutex> l(trabajos().m);
  olvidaTrabajo(path);
  return plat::borra(path) ? 1 : 0;
}

std::int64_t Cb_file::size() {
  std::int64_t n = -1;
  if (!abierto()) return -1;
  if (tamanoAbierto_ >= 0) return tamanoAbierto_;
  if (!plat::tamano(handle, &n)) return -1;
  return n;
}

int Cb_file::abierto() { return handle != MK_FILE_CERRADO ? 1 : 0; }

void Cb_file::cierra() {
  tamanoAbierto_ = -1;
  if (handle == MK_FILE_CERRADO) return;
  plat::cierraFichero(handle);
  handle = MK_FILE_CERRADO;
}

int Cb_file::lee(void* buffer, int n) {
  std::uint32_t hechos = 0;
  if (!abierto() || n < 0 || !plat::lee(handle, buffer, static_cast<std::uint32_t>(n), &hechos))
    return falla();
  count = hechos;
  return 1;
}

int Cb_file::escribe(void* buffer, int n) {
  std::uint32_t hechos = 0;
  bool ok =
      abierto() && n >= 0 && plat::escribe(handle, buffer, static_cast<std::uint32_t>(n), &hechos);
  count = hechos;
  return ok ? 1 : falla();
}

// Every move leaves the low half of the position reached in count, all ones when it failed.
// The 32-bit moves also fail when the position reached does not fit in 32 bits; the file
// pointer may then already stand there, but the file is closed anyway.
int Cb_file::mueve(std::int64_t distancia, int origen, bool limite32) {
  std::int64_t nueva = -1;
  if (!abierto() || !plat::mueve(handle, distancia, origen, &nueva) || nueva < 0 ||
      (limite32 && nueva > kMax32)) {
    count = kCuentaFallo;
    return falla();
  }
  count = bajo(nueva);
  return 1;
}

int Cb_file::irAfin() { return mueve(0, 2, true); }

int Cb_file::irAini(int d) {
  if (d < 0) {   // refused here, so both platforms fail the same way
    count = kCuentaFallo;
    return falla();
  }
  return mueve(d, 0, true);
}

int Cb_file::irA(int d) { return mueve(d, 1, true); }

int Cb_file::irAini(std::uint64_t p) {
  position[0] = static_cast<std::uint32_t>(p & 0xFFFFFFFFu);
  position[1] = static_cast<std::uint32_t>(p >> 32);
  if (p > static_cast<std::uint64_t>(INT64_MAX)) {
    count = kCuentaFallo;
    return falla();
  }
  return mueve(static_cast<std::int64_t>(p), 0, false);
}

std::int64_t Cb_file::getNB_it() { return size(); }

// Reads until n bytes are in or the file ends, so that a short count always means the end.
std::int64_t Cb_file::getNext_it(void* buffer, std::int64_t n) {
  if (!abierto() || n < 0 || n >= kLimiteCuenta) {
    falla();
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  std::uint32_t total = 0;
  const std::uint32_t pedido = static_cast<std::uint32_t>(n);
  while (total < pedido) {
    std::uint32_t hechos = 0;
    if (!plat::lee(handle, p + total, pedido - total, &hechos)) {
      count = total;
      falla();
      return -1;
    }
    if (hechos == 0) break;
    total += hechos;
  }
  count = total;
  return total;
}

bool Cb_file::setPosition_it(std::int64_t posicion) {
  if (posicion < 0) {
    count = kCuentaFallo;
    return falla() != 0;
  }
  return mueve(posicion, 0, false) != 0;
}

bool Cb_file::set_it(void* buffer, std::int64_t n) {
  std::uint32_t hechos = 0;
  bool ok = abierto() && n >= 0 && n < kLimiteCuenta &&
            plat::escribe(handle, buffer, static_cast<std::uint32_t>(n), &hechos);
  count = hechos;
  if (!ok) falla();
  return ok;
}
