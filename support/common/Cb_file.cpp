#include "Cb_file.h"

#include "C_error.h"
#include "C_log.h"
#include "plataforma.h"

const std::uint32_t Cb_file::kCuentaFallo;

namespace {

const std::int64_t kMax32 = 0xFFFFFFFFLL;   // last position a 32-bit move may reach
const std::int64_t kLimiteCuenta = 0x100000000LL;   // a 64-bit count must stay below 4 GiB

std::uint32_t bajo(std::int64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFLL); }

}  // namespace

Cb_file::Cb_file() : handle(MK_FILE_CERRADO), count(0), error(nullptr) {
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
  if (handle == MK_FILE_CERRADO) return falla();
  return 1;
}

int Cb_file::abreBajo(const char* raiz, const char* ruta) {
  cierra();
  count = 0;
  position[0] = 0;
  position[1] = 0;
  if (!raiz || !ruta) return falla();
  handle = plat::abreLecturaBajo(raiz, ruta);
  if (handle == MK_FILE_CERRADO) return falla();
  return 1;
}

bool Cb_file::identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice) {
  return path && volumen && indice && plat::identidad(path, volumen, indice);
}

std::int64_t Cb_file::size() {
  std::int64_t n = -1;
  if (!abierto() || !plat::tamano(handle, &n)) return -1;
  return n;
}

int Cb_file::abierto() { return handle != MK_FILE_CERRADO ? 1 : 0; }

void Cb_file::cierra() {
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
  bool ok = abierto() && n >= 0 &&
            plat::escribe(handle, buffer, static_cast<std::uint32_t>(n), &hechos);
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
