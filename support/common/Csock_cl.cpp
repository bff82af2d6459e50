#include "Csock_cl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "C_error.h"
#include "C_log.h"
#include "C_red.h"
#include "codigo_le.h"
#include "plataforma.h"

const int Csock_cl::kMaxPackage;
const int Csock_cl::kEsperaDefecto;
const int Csock_cl::kEsperaEnvioDefecto;
const int Csock_cl::kEsperaConexionDefecto;
const int Csock_cl::kRodajaMs;
const int Csock_cl::kCabecera;
const int Csock_cl::kMaxPackageServidor;
const int Csock_cl::kReposoDefecto;
const int Csock_cl::kReposoServidor;

namespace {

const int kLectura = 256 * 1024;         // most bytes asked of one recv
const int kHuecoMin = 16 * 1024;         // less room than this at the end: compact or grow
const int kBufRapido = 2 * kLectura;     // a busy stream grows the buffer up to here
const int kReposoMin = 256;              // smallest resting size
// Receive buffers above this size are mapped from the system and handed back to it when
// freed, so that memory a connection gave up is really gone (a heap keeps what it freed).
const int kUmbralMapa = 16 * 1024;

char* reservaRx(int n) {
  void* p = n > kUmbralMapa ? plat::reservaMemoria(static_cast<std::size_t>(n))
                            : std::malloc(static_cast<std::size_t>(n));
  return static_cast<char*>(p);
}

void liberaRx(char* p, int n) {
  if (!p) return;
  if (n > kUmbralMapa)
    plat::liberaMemoria(p, static_cast<std::size_t>(n));
  else
    std::free(p);
}
// Packages up to this size leave as one call (header copied in front of the body).
const int kEnvioJunto = 64 * 1024;

// buf() of a socket that holds no package.
const char kVacio[8] = {0};

// Wait of the next slice: at most kRodajaMs, never past the deadline, none when stopping.
int rodaja(std::int64_t limite, bool parada) {
  if (parada) return 0;
  std::int64_t resta = limite - plat::relojMs();
  if (resta <= 0) return 0;
  return resta < Csock_cl::kRodajaMs ? static_cast<int>(resta) : Csock_cl::kRodajaMs;
}

}  // namespace

Csock_cl::Csock_cl(int* flagParada, C_error* error)
    : s_(MK_SOCK_INVALIDO),
      flagParada_(flagParada),
      flagCaida_(nullptr),
      error_(error),
      maxPkg_(kMaxPackage),
      reposo_(kReposoDefecto),
      grande_(false),
      espera_(kEsperaDefecto),
      esperaEnvio_(kEsperaEnvioDefecto),
      esperaConexion_(kEsperaConexionDefecto),
      roto_(false),
      intentos_(0),
      rx_(nullptr),
      cap_(0),
      ini_(0),
      fin_(0),
      lleno_(false),
      pkt_(kVacio),
      pktLen_(0),
      tx_(nullptr) {
  par_[0] = '\0';
}

void Csock_cl::setMaxPackage(int n) {
  maxPkg_ = n < 1 ? 1 : (n > kMaxPackage ? kMaxPackage : n);
}

void Csock_cl::setReposo(int n) { reposo_ = n < kReposoMin ? kReposoMin : n; }

void Csock_cl::anotaRechazo() const {
  C_log::log("Csock_cl", "Presentacion rechazada desde %s", par_[0] ? par_ : "?");
}

Csock_cl::~Csock_cl() {
  cierra();
  liberaRx(rx_, cap_);
  std::free(tx_);
}

void Csock_cl::cierra() {
  plat::cierraSock(s_);
  s_ = MK_SOCK_INVALIDO;
  roto_ = false;
  ini_ = fin_ = 0;
  lleno_ = false;
  pkt_ = kVacio;
  pktLen_ = 0;
}

void Csock_cl::adopta(mk_sock_t s) {
  cierra();
  s_ = s;
  plat::direccionPar(s, par_, sizeof par_);
}

int Csock_cl::conectar(const char* ip, int puerto) {
  cierra();
  if (!C_red::inicia()) return -1;
  mk_sock_t s = plat::conecta(ip, puerto, esperaConexion_);
  if (s == MK_SOCK_INVALIDO) {
    if (error_) error_->pon_win("Csock_cl");
    return -1;
  }
  s_ = s;
  return 0;
}

void Csock_cl::rompe() {
  roto_ = true;
  ponFlag(flagCaida_, 1);
}

// ---- sending ----

bool Csock_cl::enviaTodo(const char* p, int n) {
  std::int64_t limite = plat::relojMs() + esperaEnvio_;
  while (n > 0) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = plat::envia(s_, p, n, rodaja(limite, parada));
    if (r > 0) {
      p += r;
      n -= r;
      limite = plat::relojMs() + esperaEnvio_;   // the peer reads: the wait starts again
      continue;
    }
    if (r != plat::kEspera) {
      if (error_) error_->pon_win("Csock_cl");
      rompe();
      return false;
    }
    if (parada || leeFlag(flagParada_) || plat::relojMs() >= limite) {
      rompe();   // part of a package may be out: the stream can no longer be framed
      return false;
    }
  }
  return true;
}

int Csock_cl::envia_package(const void* buf, int len, int flags) {
  if (flags != 0 || len < 0 || len > kMaxPackage || (len > 0 && !buf)) return 0;
  if (!conectado()) return 0;
  const char* cuerpo = static_cast<const char*>(buf);
  if (len <= kEnvioJunto) {
    if (!tx_) {
      tx_ = static_cast<char*>(std::malloc(kCabecera + kEnvioJunto));
      if (!tx_) return 0;
    }
    ponLe32(tx_, static_cast<std::uint32_t>(len));
    if (len > 0) std::memcpy(tx_ + kCabecera, cuerpo, static_cast<std::size_t>(len));
    return enviaTodo(tx_, kCabecera + len) ? 1 : 0;
  }
  char cab[kCabecera];
  ponLe32(cab, static_cast<std::uint32_t>(len));
  return enviaTodo(cab, kCabecera) && enviaTodo(cuerpo, len) ? 1 : 0;
}

int Csock_cl::envia_crudo(const void* p, int n) {
  if (n < 0 || (n > 0 && !p)) return 0;
  if (!conectado()) return 0;
  return enviaTodo(static_cast<const char*>(p), n) ? 1 : 0;
}

// ---- receiving ----

int Csock_cl::extraePaquete() {
  int hay = fin_ - ini_;
  if (hay < kCabecera) return 0;
  std::uint32_t n = leeLe32(rx_ + ini_);
  if (n > static_cast<std::uint32_t>(maxPkg_)) {
    C_log::log("Csock_cl", "Paquete demasiado grande: %lu bytes", static_cast<unsigned long>(n));
    ini_ = fin_ = 0;   // what follows cannot be framed
    rompe();
    return 0;
  }
  int largo = static_cast<int>(n);
  if (hay - kCabecera < largo) return 0;
  pkt_ = rx_ + ini_ + kCabecera;
  pktLen_ = largo;
  grande_ = largo > reposo_;
  ini_ += kCabecera + largo;
  if (ini_ == fin_) ini_ = fin_ = 0;   // the next read starts at the front; pkt_ stays valid
  return 1;
}

bool Csock_cl::haceSitio() {
  int hay = fin_ - ini_;
  if (hay == 0) {
    ini_ = fin_ = 0;
  } else if (ini_ > 0 && cap_ - fin_ < kHuecoMin) {
    std::memmove(rx_, rx_ + ini_, static_cast<std::size_t>(hay));
    ini_ = 0;
    fin_ = hay;
  }
  int hueco = cap_ - fin_;
  // Largest buffer: one package of the socket's limit plus one read behind it.
  const int bufMax = kCabecera + maxPkg_ + std::min(kLectura, maxPkg_);
  const int huecoMin = std::min(kHuecoMin, reposo_ / 4);
  // Grow when the room left is small (a long package is coming in), or when the last read
  // filled all it was given (a busy stream: bigger reads, fewer calls).
  bool crece = hueco < huecoMin || (lleno_ && hueco < kLectura && cap_ < std::min(kBufRapido, bufMax));
  if (!crece || cap_ >= bufMax) return hueco > 0;
  int nueva = cap_ == 0 ? reposo_ : (cap_ > bufMax / 2 ? bufMax : cap_ * 2);
  char* otro = reservaRx(nueva);
  if (!otro) return hueco > 0;
  if (hay > 0) std::memcpy(otro, rx_ + ini_, static_cast<std::size_t>(hay));
  liberaRx(rx_, cap_);
  rx_ = otro;
  cap_ = nueva;
  ini_ = 0;
  fin_ = hay;
  return true;
}

int Csock_cl::recibe_package(int flags) {
  (void)flags;
  intentos_.fetch_add(1, std::memory_order_relaxed);
  return recibe_package_ms(espera_);
}

void Csock_cl::cierraEnvio() { plat::cierraEnvio(s_); }

// After a package larger than the resting size, or when a grown buffer has gone idle: back
// to the resting size, so that a connection that sent one large package and then idles
// keeps no more.
void Csock_cl::encoge() {
  grande_ = false;
  int hay = fin_ - ini_;
  if (cap_ <= reposo_ || hay > reposo_) return;
  char* otro = reservaRx(reposo_);
  if (!otro) return;
  if (hay > 0) std::memcpy(otro, rx_ + ini_, static_cast<std::size_t>(hay));
  liberaRx(rx_, cap_);
  rx_ = otro;
  cap_ = reposo_;
  ini_ = 0;
  fin_ = hay;
}

int Csock_cl::recibe_package_ms(int esperaMs) {
  pkt_ = kVacio;
  pktLen_ = 0;
  if (grande_) encoge();
  if (s_ == MK_SOCK_INVALIDO) return 0;
  if (extraePaquete()) return 1;
  if (roto_) return 0;
  std::int64_t limite = plat::relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    if (!haceSitio()) {   // no memory for the rest of the package
      rompe();
      return 0;
    }
    int pide = std::min(cap_ - fin_, kLectura);
    bool parada = leeFlag(flagParada_) != 0;
    int r = plat::recibe(s_, rx_ + fin_, pide, rodaja(limite, parada));
    if (r > 0) {
      fin_ += r;
      lleno_ = r == pide;
      if (extraePaquete()) return 1;
      if (roto_) return 0;
      continue;   // more may be there at once; the deadline still holds
    }
    if (r != plat::kEspera) {   // 0: the peer closed; kError: the connection failed
      if (r != 0 && error_) error_->pon_win("Csock_cl");
      rompe();
      return 0;
    }
    lleno_ = false;
    if (parada || leeFlag(flagParada_) || plat::relojMs() >= limite) {
      if (cap_ > reposo_) encoge();   // an idle connection keeps only the resting size
      return 0;
    }
  }
}
