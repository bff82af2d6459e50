#include "Csock_cl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "C_error.h"
#include "C_log.h"
#include "C_red.h"
#include "C_tls.h"
#include "codigo_le.h"
#include "plataforma.h"
#include "vigia_envio.h"

const int Csock_cl::kMaxPackage;
const int Csock_cl::kEsperaDefecto;
const int Csock_cl::kEsperaEnvioDefecto;
const int Csock_cl::kEsperaConexionDefecto;
static_assert(Csock_cl::kConexionRechazada == plat::kConexionRechazada &&
                  Csock_cl::kConexionTiempo == plat::kConexionTiempo &&
                  Csock_cl::kConexionNombre == plat::kConexionNombre &&
                  Csock_cl::kConexionInalcanzable == plat::kConexionInalcanzable &&
                  Csock_cl::kConexionOtro == plat::kConexionOtro,
              "the platform's reasons of a failed connect are Csock_cl's");
const int Csock_cl::kRodajaMs;
const int Csock_cl::kCabecera;
const int Csock_cl::kMaxPackageServidor;
const int Csock_cl::kReposoDefecto;
const int Csock_cl::kReposoServidor;

namespace {

const int kLectura = 256 * 1024;       // most bytes asked of one recv
const int kHuecoMin = 16 * 1024;       // less room than this at the end: compact or grow
const int kBufRapido = 2 * kLectura;   // a busy stream grows the buffer up to here
const int kReposoMin = 256;            // smallest resting size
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
// Room behind them in the send buffer: a short queued package and what follows it (a
// stream of 64 KiB with its few framing bytes) still go in one call.
const int kHolguraEnvio = 256;
const int kTamEnvio = Csock_cl::kCabecera + kEnvioJunto + kHolguraEnvio;

// buf() of a socket that holds no package.
const char kVacio[8] = {0};

// Wait of the next slice: at most kRodajaMs, never past the deadline, none when stopping.
int rodaja(std::int64_t limite, bool parada) {
  if (parada) return 0;
  std::int64_t resta = limite - plat::relojMs();
  if (resta <= 0) return 0;
  return resta < Csock_cl::kRodajaMs ? static_cast<int>(resta) : Csock_cl::kRodajaMs;
}

}   // namespace

Csock_cl::Csock_cl(int* flagParada, C_error* error)
    : s_(MK_SOCK_INVALIDO),
      flagParada_(flagParada),
      flagCaida_(nullptr),
      error_(error),
      maxPkg_(kMaxPackage),
      reposo_(kReposoDefecto),
      grande_(false),
      encogeYa_(false),
      reservas_(0),
      espera_(kEsperaDefecto),
      esperaEnvio_(kEsperaEnvioDefecto),
      esperaConexion_(kEsperaConexionDefecto),
      falloConexion_(kConexionBien),
      roto_(false),
      intentos_(0),
      rx_(nullptr),
      cap_(0),
      ini_(0),
      fin_(0),
      lleno_(false),
      pkt_(kVacio),
      pktLen_(0),
      resto_(0),
      salta_(0),
      tx_(nullptr),
      enCola_(0),
      sinFichero_(false),
      tls_(nullptr) {
  par_[0] = '\0';
}

void Csock_cl::setMaxPackage(int n) { maxPkg_ = n < 1 ? 1 : (n > kMaxPackage ? kMaxPackage : n); }

void Csock_cl::setReposo(int n) { reposo_ = n < kReposoMin ? kReposoMin : n; }

void Csock_cl::anotaRechazo() const {
  C_log::log("Csock_cl", "Presentacion rechazada desde %s", par_[0] ? par_ : "?");
}

void Csock_cl::setDireccion(const char* dir) {
  std::snprintf(par_, sizeof par_, "%s", dir ? dir : "");
}

Csock_cl::~Csock_cl() {
  cierra();
  liberaRx(rx_, cap_);
  std::free(tx_);
}

void Csock_cl::cierra() {
  plat::tlsCierra(tls_);
  tls_ = nullptr;
  plat::cierraSock(s_);
  s_ = MK_SOCK_INVALIDO;
  roto_ = false;
  ini_ = fin_ = 0;
  lleno_ = false;
  pkt_ = kVacio;
  pktLen_ = 0;
  resto_ = salta_ = 0;
  enCola_ = 0;
}

void Csock_cl::adopta(mk_sock_t s) {
  cierra();
  s_ = s;
  plat::direccionPar(s, par_, sizeof par_);
}

int Csock_cl::conectar(const char* ip, int puerto) {
  cierra();
  falloConexion_ = kConexionOtro;
  if (!C_red::inicia()) return -1;
  mk_sock_t s = plat::conecta(ip, puerto, esperaConexion_, &falloConexion_);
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

int Csock_cl::escribeRed(const void* p, int n, int esperaMs, bool sigue) {
  if (tls_) return plat::tlsEnvia(tls_, p, n, esperaMs);
  return sigue ? plat::enviaSigue(s_, p, n, esperaMs) : plat::envia(s_, p, n, esperaMs);
}

int Csock_cl::leeRed(void* p, int n, int esperaMs) {
  return tls_ ? plat::tlsRecibe(tls_, p, n, esperaMs) : plat::recibe(s_, p, n, esperaMs);
}

// ---- TLS ----

int Csock_cl::iniciaTls(C_tls* contexto, const char* host, int esperaMs) {
  motivoTls_.clear();
  if (!conectado() || tls_ || !contexto) {
    motivoTls_ = !contexto ? "no TLS context" : "not connected, or encrypted already";
    return 0;
  }
  if (enCola_ > 0 && !vaciaCola()) return 0;
  if (fin_ > ini_ || salta_ > 0 || resto_ > 0) {
    // The peer sent ahead of the handshake what no package of it asked for.
    motivoTls_ = "bytes ahead of the handshake";
    rompe();
    return 0;
  }
  tls_ = plat::tlsSesion(contexto->contexto(), s_, host, &motivoTls_);
  if (!tls_) {
    rompe();
    return 0;
  }
  const std::int64_t limite = plat::relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = plat::tlsSaluda(tls_, rodaja(limite, parada), &motivoTls_);
    if (r == 1) return 1;
    if (r == plat::kEspera && !parada && !leeFlag(flagParada_) && plat::relojMs() < limite)
      continue;
    if (r == plat::kEspera) motivoTls_ = "the handshake did not end in time";
    plat::tlsCierra(tls_);
    tls_ = nullptr;
    rompe();
    return 0;
  }
}

bool Csock_cl::parTls(C_tlsPar* par) const {
  plat::ParTls p;
  if (!par || !tls_ || !plat::tlsPar(tls_, &p)) return false;
  par->huella = p.conHuella ? C_tls::textoHuella(p.huella) : std::string();
  par->confiable = p.confiable;
  par->caducado = p.caducado;
  par->reanudada = p.reanudada;
  par->motivo = p.motivo;
  par->version = p.version;
  return true;
}

// ---- sending ----

bool Csock_cl::enviaTodo(const char* p, int n, bool sigue) {
  std::int64_t limite = plat::relojMs() + esperaEnvio_;
  while (n > 0) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = escribeRed(p, n, rodaja(limite, parada), sigue);
    VigiaEnvio* vigia = plat::vigiaEnvio;
    if (r > 0) {
      p += r;
      n -= r;
      limite = plat::relojMs() + esperaEnvio_;   // the peer reads: the wait starts again
      if (vigia) {
        vigia->anota(r);
        if (!vigia->sigue()) {   // a trickle: below the minimum rate
          rompe();
          return false;
        }
      }
      continue;
    }
    if (r != plat::kEspera) {
      if (error_) error_->pon_win("Csock_cl");
      rompe();
      return false;
    }
    if (parada || leeFlag(flagParada_) || plat::relojMs() >= limite || (vigia && !vigia->sigue())) {
      rompe();   // part of a package may be out: the stream can no longer be framed
      return false;
    }
  }
  return true;
}

bool Csock_cl::preparaEnvio() {
  if (!tx_) tx_ = static_cast<char*>(std::malloc(kTamEnvio));
  return tx_ != nullptr;
}

bool Csock_cl::vaciaCola() {
  if (enCola_ == 0) return true;
  int n = enCola_;
  enCola_ = 0;
  return enviaTodo(tx_, n);
}

// Sends the queued package, the header cab (nCab bytes, may be 0) and the n bytes at p: in
// one write when they fit in the send buffer.
bool Csock_cl::enviaConCola(const char* cab, int nCab, const char* p, int n) {
  if (enCola_ == 0 && nCab == 0) return enviaTodo(p, n);
  const int cabe = enCola_ > 0 ? kTamEnvio : kCabecera + kEnvioJunto;
  if (nCab + n <= cabe - enCola_) {
    if (!preparaEnvio()) return false;
    char* d = tx_ + enCola_;
    if (nCab > 0) std::memcpy(d, cab, static_cast<std::size_t>(nCab));
    if (n > 0) std::memcpy(d + nCab, p, static_cast<std::size_t>(n));
    int total = enCola_ + nCab + n;
    enCola_ = 0;
    return enviaTodo(tx_, total);
  }
  if (!vaciaCola()) return false;
  if (nCab > 0 && !enviaTodo(cab, nCab)) return false;
  return enviaTodo(p, n);
}

int Csock_cl::envia_package(const void* buf, int len, int flags) {
  if (flags != 0 || len < 0 || len > kMaxPackage || (len > 0 && !buf)) return 0;
  if (!conectado()) return 0;
  char cab[kCabecera];
  ponLe32(cab, static_cast<std::uint32_t>(len));
  return enviaConCola(cab, kCabecera, static_cast<const char*>(buf), len) ? 1 : 0;
}

int Csock_cl::encolaPackage(const void* buf, int len) {
  if (len < 0 || len > kEnvioJunto || (len > 0 && !buf) || enCola_ > 0) return 0;
  if (!conectado() || !preparaEnvio()) return 0;
  ponLe32(tx_, static_cast<std::uint32_t>(len));
  if (len > 0) std::memcpy(tx_ + kCabecera, buf, static_cast<std::size_t>(len));
  enCola_ = kCabecera + len;
  return 1;
}

int Csock_cl::enviaFichero(mk_file_t f, std::int64_t pos, int n) {
  if (n < 0 || pos < 0) return 0;
  if (tls_) return conectado() ? -1 : 0;   // the bytes go through TLS, from memory
  if (!conectado() || !vaciaCola()) return 0;
  return mandaFichero(f, pos, n);
}

int Csock_cl::enviaTramaFichero(const void* cab, int nCab, mk_file_t f, std::int64_t pos, int n) {
  if (n < 0 || pos < 0 || nCab < 0 || nCab > kEnvioJunto || (nCab > 0 && !cab)) return 0;
  if (!conectado() || !preparaEnvio()) return 0;
  // The queued package and the header in one call that tells the system the range follows.
  if (enCola_ + nCab > kTamEnvio && !vaciaCola()) return 0;
  if (nCab > 0) std::memcpy(tx_ + enCola_, cab, static_cast<std::size_t>(nCab));
  const int junto = enCola_ + nCab;
  enCola_ = 0;
  if (junto > 0 && !enviaTodo(tx_, junto, n > 0)) return 0;
  if (n == 0) return 1;
  if (!sinFichero_) {
    const int r = mandaFichero(f, pos, n);
    if (r >= 0) return r;
    sinFichero_ = true;   // the platform cannot: from memory, now and from now on
  }
  // Read and sent from the send buffer; the range goes out as it is either way.
  while (n > 0) {
    std::int64_t donde = 0;
    std::uint32_t leidos = 0;
    const std::uint32_t pide = static_cast<std::uint32_t>(std::min(n, kEnvioJunto));
    if (!plat::mueve(f, pos, 0, &donde) || !plat::lee(f, tx_, pide, &leidos) || leidos == 0) {
      rompe();   // the header is out: the stream can no longer be framed
      return 0;
    }
    if (!enviaTodo(tx_, static_cast<int>(leidos))) return 0;
    pos += leidos;
    n -= static_cast<int>(leidos);
  }
  return 1;
}

int Csock_cl::mandaFichero(mk_file_t f, std::int64_t pos, int n) {
  if (tls_) return -1;   // a file's bytes go through TLS: read and sent from memory
  std::int64_t limite = plat::relojMs() + esperaEnvio_;
  bool primero = true;
  while (n > 0) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = plat::enviaFichero(s_, f, pos, n, rodaja(limite, parada));
    if (r == plat::kNoSoportado && primero) return -1;
    primero = false;
    VigiaEnvio* vigia = plat::vigiaEnvio;
    if (r > 0) {
      pos += r;
      n -= r;
      limite = plat::relojMs() + esperaEnvio_;
      if (vigia) {
        vigia->anota(r);
        if (!vigia->sigue()) {
          rompe();
          return 0;
        }
      }
      continue;
    }
    if (r != plat::kEspera) {   // an error, or the file came short: part may be out
      if (r != 0 && error_) error_->pon_win("Csock_cl");
      rompe();
      return 0;
    }
    if (parada || leeFlag(flagParada_) || plat::relojMs() >= limite || (vigia && !vigia->sigue())) {
      rompe();
      return 0;
    }
  }
  return 1;
}

int Csock_cl::enviaCrudo(const void* p, int n) {
  if (n < 0 || (n > 0 && !p)) return 0;
  if (!conectado()) return 0;
  return enviaConCola(nullptr, 0, static_cast<const char*>(p), n) ? 1 : 0;
}

// ---- receiving ----

int Csock_cl::extraePaquete(int cabeza) {
  if (salta_ > 0) {   // the rest of a begun package nobody took
    int k = std::min(salta_, fin_ - ini_);
    ini_ += k;
    salta_ -= k;
    if (ini_ == fin_) ini_ = fin_ = 0;
    if (salta_ > 0) return 0;
  }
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
  if (hay - kCabecera < largo) {
    if (cabeza < 0 || hay - kCabecera < cabeza) return 0;
    // Begun: what is here is handed out, the rest goes straight to the caller's memory.
    pkt_ = rx_ + ini_ + kCabecera;
    pktLen_ = hay - kCabecera;
    resto_ = largo - pktLen_;
    ini_ = fin_ = 0;   // nothing is read into the buffer before the next receive
    return 1;
  }
  // Large packages in a row keep the grown buffer; the first small one after them (the end
  // of a stream) lets it go: at once, with the package moved along, when nothing more is
  // buffered, otherwise at the next receive.
  if (largo > reposo_) {
    grande_ = true;
  } else if (grande_) {
    grande_ = false;
    encogeYa_ = true;
    if (hay <= reposo_) encoge();
  }
  pkt_ = rx_ + ini_ + kCabecera;
  pktLen_ = largo;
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
  bool crece =
      hueco < huecoMin || (lleno_ && hueco < kLectura && cap_ < std::min(kBufRapido, bufMax));
  if (!crece || cap_ >= bufMax) return hueco > 0;
  int nueva = cap_ == 0 ? reposo_ : (cap_ > bufMax / 2 ? bufMax : cap_ * 2);
  return cambiaRx(nueva) || hueco > 0;
}

bool Csock_cl::cambiaRx(int cap) {
  int hay = fin_ - ini_;
  char* otro = reservaRx(cap);
  if (!otro) return false;
  if (hay > 0) std::memcpy(otro, rx_ + ini_, static_cast<std::size_t>(hay));
  liberaRx(rx_, cap_);
  ++reservas_;
  rx_ = otro;
  cap_ = cap;
  ini_ = 0;
  fin_ = hay;
  return true;
}

int Csock_cl::recibe_package(int flags) {
  (void)flags;
  intentos_.fetch_add(1, std::memory_order_relaxed);
  return recibePackageMs(espera_);
}

void Csock_cl::cierraEnvio() { plat::cierraEnvio(s_); }

// After a run of packages larger than the resting size has ended with a small one, or when a
// grown buffer has gone idle: back to the resting size, so that a connection that sent large
// packages and then idles or talks in small ones keeps no more. While large packages keep
// coming the buffer stays as it is: no reservation per package.
void Csock_cl::encoge() {
  grande_ = false;
  encogeYa_ = false;
  int hay = fin_ - ini_;
  if (cap_ <= reposo_ || hay > reposo_) return;
  cambiaRx(reposo_);   // without the memory for it, the larger buffer stays
}

int Csock_cl::recibePackageMs(int esperaMs) { return recibe(-1, esperaMs); }

int Csock_cl::recibeInicioMs(int cabeza, int esperaMs) {
  return recibe(cabeza < 0 ? 0 : cabeza, esperaMs);
}

int Csock_cl::recibeResto(void* dest, int n, int esperaMs) {
  n = std::min(n, resto_);
  if (n <= 0) return 0;
  if (!conectado()) return -1;
  char* d = static_cast<char*>(dest);
  int hecho = 0;
  std::int64_t limite = plat::relojMs() + (esperaMs > 0 ? esperaMs : 0);
  while (hecho < n) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = leeRed(d + hecho, n - hecho, hecho > 0 ? 0 : rodaja(limite, parada));
    if (r > 0) {
      hecho += r;
      continue;
    }
    if (r != plat::kEspera) {
      if (r != 0 && error_) error_->pon_win("Csock_cl");
      rompe();
      break;
    }
    if (hecho > 0 || parada || leeFlag(flagParada_) || plat::relojMs() >= limite) break;
  }
  resto_ -= hecho;
  return hecho > 0 ? hecho : (roto_ ? -1 : 0);
}

int Csock_cl::recibeCrudo(void* dest, int n, int esperaMs) {
  if (n <= 0 || !dest) return 0;
  const int hay = fin_ - ini_;
  if (hay > 0) {
    const int k = std::min(n, hay);
    std::memcpy(dest, rx_ + ini_, static_cast<std::size_t>(k));
    ini_ += k;
    if (ini_ == fin_) ini_ = fin_ = 0;
    return k;
  }
  if (!conectado()) return -1;
  std::int64_t limite = plat::relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    bool parada = leeFlag(flagParada_) != 0;
    int r = leeRed(dest, n, rodaja(limite, parada));
    if (r > 0) return r;
    if (r != plat::kEspera) {
      if (r != 0 && error_) error_->pon_win("Csock_cl");
      rompe();
      return -1;
    }
    if (parada || leeFlag(flagParada_) || plat::relojMs() >= limite) return 0;
  }
}

int Csock_cl::recibe(int cabeza, int esperaMs) {
  pkt_ = kVacio;
  pktLen_ = 0;
  if (encogeYa_) encoge();
  salta_ += resto_;
  resto_ = 0;
  if (s_ == MK_SOCK_INVALIDO) return 0;
  if (enCola_ > 0 && !roto_ && !vaciaCola()) return 0;   // an answer may depend on it
  if (extraePaquete(cabeza)) return 1;
  if (roto_) return 0;
  std::int64_t limite = plat::relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    if (!haceSitio()) {   // no memory for the rest of the package
      rompe();
      return 0;
    }
    int pide = std::min(cap_ - fin_, kLectura);
    // A package that may come begun: no more is read into the buffer than its start, so
    // that the rest goes to the caller's memory without a copy.
    if (cabeza >= 0)
      pide = std::min(pide, std::max(1, salta_ + kCabecera + cabeza - (fin_ - ini_)));
    bool parada = leeFlag(flagParada_) != 0;
    int r = leeRed(rx_ + fin_, pide, rodaja(limite, parada));
    if (r > 0) {
      fin_ += r;
      lleno_ = cabeza < 0 && r == pide;
      if (extraePaquete(cabeza)) return 1;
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
      // An idle connection keeps only the resting size; a look that waits for nothing (is
      // a package already here?) is no sign of idleness and keeps the buffer as it is.
      if (esperaMs > 0 && cap_ > reposo_) encoge();
      return 0;
    }
  }
}
