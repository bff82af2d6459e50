#ifndef CSOCK_CL_H
#define CSOCK_CL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "mardek_export.h"
#include "mardek_port.h"

class C_error;
class C_tls;
struct C_tlsPar;
namespace plat {
struct SesionTls;
}

// TCP socket that carries packages: each package is a 4-byte little-endian length followed
// by that many bytes (docs/PROTOCOL.md). Used by one thread at a time; only the two flags
// are shared with other threads.
//
// Every send and receive wait is bounded and made in slices of at most kRodajaMs; between
// slices the stop flag is read, and a raised flag ends the wait early (the call then fails
// as on a time-out; a send cut short that way leaves the connection broken). conectar is
// bounded by the connect time alone.
class MARDEK_API Csock_cl {
public:
  // Largest package accepted or sent. A peer that announces more than the socket's limit
  // (setMaxPackage, at most this) breaks the connection, before anything is reserved for it.
  static const int kMaxPackage = 16 * 1024 * 1024;
  // Limit of a socket accepted by the listening server: no client message is longer than
  // 260 bytes, and nothing a peer sends before it has logged in may cost more than this.
  static const int kMaxPackageServidor = 64 * 1024;
  // Resting size of the receive buffer: after a larger package it shrinks back to this.
  static const int kReposoDefecto = 64 * 1024;
  static const int kReposoServidor = 4 * 1024;
  // Default wait of one receive attempt, in ms. 1001 empty attempts (the server's idle
  // limit) then come to about five minutes.
  static const int kEsperaDefecto = 300;
  // Default time a send may wait for a peer that does not read, in ms.
  static const int kEsperaEnvioDefecto = 30000;
  // Default time conectar may take, in ms.
  static const int kEsperaConexionDefecto = 10000;
  // Longest single wait between two looks at the stop flag, in ms.
  static const int kRodajaMs = 50;
  // Bytes of the length in front of every package (little-endian, codigo_le.h).
  static const int kCabecera = 4;

  // flagParada: polled during waits; non-zero makes waits return early. May be null.
  // error: optional sink of OS errors. Neither is owned.
  explicit Csock_cl(int* flagParada = nullptr, C_error* error = nullptr);
  virtual ~Csock_cl();   // closes the connection

  // Why the last conectar failed.
  enum FalloConexion {
    kConexionBien = 0,         // connected (or no conectar yet)
    kConexionOtro,             // a bad argument, no socket, or another system error
    kConexionRechazada,        // refused: nothing listens on that port
    kConexionTiempo,           // no answer within the connect time
    kConexionNombre,           // the host name could not be resolved
    kConexionInalcanzable      // no route to that network or host
  };

  // Connects to ip (IPv4 or IPv6 literal, or a host name) and port, within the connect time.
  // Drops an earlier connection. 0 = connected, -1 = failed (ultimoFalloConexion tells why).
  int conectar(const char* ip, int puerto);
  int ultimoFalloConexion() const { return falloConexion_; }
  // Sends one whole package of len bytes (0 <= len <= kMaxPackage). 1 = sent, 0 = failed.
  // Bad arguments (len out of range, null buf with len > 0, flags not 0) or no connection
  // fail without touching the connection; any other failure leaves it broken: an OS error,
  // the stop flag raised while waiting, or a peer that accepts no byte for esperaEnvio ms.
  int envia_package(const void* buf, int len, int flags);
  // Waits up to the attempt wait (espera()) for one whole package (flags 0). Non-zero = a
  // package came: its bytes are at buf() and its length is len() until the next receive.
  // 0 = none came (a partial package is kept for the next call) or the connection is broken
  // (then at once). Packages received whole before a break are still handed out.
  int recibe_package(int flags);
  // The same with an explicit wait in ms (0 = only what is buffered or readable at once).
  int recibePackageMs(int esperaMs);
  // Bulk data into the caller's memory. Like recibePackageMs, but a package longer than
  // cabeza bytes may come only begun: buf() and len() then hold the bytes of it that are
  // here (at least cabeza), and the other resto() bytes are taken with recibeResto. A
  // receive while part of a package is still to come discards that part.
  int recibeInicioMs(int cabeza, int esperaMs);
  // Moves up to n of the current package's resto() bytes into dest, waiting up to esperaMs
  // for the first. The bytes moved; 0 none within the wait; -1 the connection is broken.
  int recibeResto(void* dest, int n, int esperaMs);
  int resto() const { return resto_; }
  // Queues one package of at most 64 KiB to leave in the same write as the next send (a
  // request's answer and the start of what follows it, say), or before the next receive.
  // 1 = queued; 0 = bad arguments, too long, no connection, or one is queued already.
  int encolaPackage(const void* buf, int len);
  // Sends n bytes of file f from position pos as they are (the file's position stays),
  // straight from the system's cache where the platform can (never on an encrypted
  // connection: -1 there). 1 = sent; 0 = failed as
  // enviaCrudo (also when the file holds fewer bytes there: the connection is then
  // broken); -1 = the platform cannot, nothing was sent and the connection is as it was.
  int enviaFichero(mk_file_t f, std::int64_t pos, int n);
  // Sends nCab bytes (at most 64 KiB: the framing in front of the range) and then n bytes of
  // file f from position pos, behind a queued package if there is one: the bytes and the
  // range leave together, the range straight from the system's cache where the platform
  // can, otherwise read and sent (the file's position is then left anywhere). 1 = sent;
  // 0 = failed as enviaCrudo (also when the file holds fewer bytes there: the connection
  // is then broken).
  int enviaTramaFichero(const void* cab, int nCab, mk_file_t f, std::int64_t pos, int n);
  // Sends n bytes as they are, without a length prefix: for peers that frame by themselves
  // (and tests of the framing). 1 = sent, 0 = failed; failures as envia_package.
  int enviaCrudo(const void* p, int n);
  // Takes up to n bytes as they are, without framing, waiting up to esperaMs for the first
  // (cut short by the stop flag): for what a peer sends ahead of its packages (a balancer's
  // PROXY header). Bytes already buffered come first. The bytes moved; 0 = none within the
  // wait; -1 = the connection is broken (the peer closed or it failed).
  int recibeCrudo(void* dest, int n, int esperaMs);

  // Runs a TLS handshake on this connection as the server or the client of contexto
  // (C_tls.h); host is the name or address a client checks the certificate's names against.
  // The whole handshake is bounded by esperaMs and cut short by the stop flag. Bytes the
  // peer sent ahead of it that no package took are out of step: the handshake is not tried.
  // 1 = from now on every byte of this connection goes inside TLS; 0 = failed: the
  // connection is broken, motivoTls says why.
  int iniciaTls(C_tls* contexto, const char* host, int esperaMs);
  bool cifrado() const { return tls_ != nullptr; }
  const std::string& motivoTls() const { return motivoTls_; }
  // What the peer showed in the handshake; false when the connection is not encrypted.
  bool parTls(C_tlsPar* par) const;

  // The last package's bytes: never null; after a receive that brought none, len() is 0.
  const char* buf() const { return pkt_; }
  int len() const { return pktLen_; }         // the last package's length
  int* flag() const { return flagParada_; }   // the stop flag
  void setFlag(int* flagParada) { flagParada_ = flagParada; }
  // Raised once when the peer closes or the connection fails. May be null. Not owned.
  void setFlagCaida(int* flagCaida) { flagCaida_ = flagCaida; }

  void setEspera(int ms) { espera_ = ms; }
  int espera() const { return espera_; }
  // A send fails once the peer has accepted no byte for this long.
  void setEsperaEnvio(int ms) { esperaEnvio_ = ms; }
  int esperaEnvio() const { return esperaEnvio_; }
  void setEsperaConexion(int ms) { esperaConexion_ = ms; }
  int esperaConexion() const { return esperaConexion_; }
  // Largest package this socket takes (1 .. kMaxPackage; default kMaxPackage).
  void setMaxPackage(int n);
  int maxPackage() const { return maxPkg_; }
  // Resting size of the receive buffer (default kReposoDefecto): its first size, and the
  // size it goes back to when the connection idles, or at the next receive after a small
  // package that followed larger ones (the buffer is kept while large packages keep coming).
  void setReposo(int n);
  // The peer's numeric address, read when the connection was adopted; "" before.
  const char* direccion() const { return par_; }
  // Names the peer by another address from now on (the client a balancer's PROXY header
  // names); cut to what the field holds.
  void setDireccion(const char* dir);
  // Writes a line under the socket's tag that names the peer's address, for a login the
  // process above refused (tools that watch the log act on it).
  void anotaRechazo() const;
  // Bytes reserved by the receive buffer. It grows only with bytes that really arrived,
  // never with what a peer announces.
  int capacidad() const { return cap_; }
  // Receive buffers reserved so far (each growth or shrink is one): a stream of large
  // packages reserves a few to grow and then none per package.
  int reservas() const { return reservas_; }

  bool conectado() const { return s_ != MK_SOCK_INVALIDO && !roto_; }
  bool roto() const { return roto_; }
  // Takes over an accepted connection (listening server).
  void adopta(mk_sock_t s);
  // Closes the connection here; raises no flag. Buffered bytes are dropped.
  void cierra();
  // Half-close: ends the sending direction (later sends fail); packages still come in.
  void cierraEnvio();
  // Calls of recibe_package so far (the connection process counts its empty attempts).
  // Safe to read from another thread.
  int intentos() const { return intentos_.load(std::memory_order_relaxed); }

private:
  void rompe();   // marks the connection broken and raises flagCaida
  // A whole package buffered (or, cabeza >= 0, its first cabeza bytes)? Then expose it.
  int extraePaquete(int cabeza = -1);
  int recibe(int cabeza, int esperaMs);
  bool haceSitio();   // room at the end of the receive buffer; false = out of memory
  void encoge();      // back to the resting size after a large package
  // The received bytes moved to the front of a new buffer of cap bytes; false (the buffer
  // as it was) without the memory for it.
  bool cambiaRx(int cap);
  // sigue: more follows at once (the system may hold these bytes to leave with it).
  bool enviaTodo(const char* p, int n, bool sigue = false);
  int mandaFichero(mk_file_t f, std::int64_t pos, int n);   // enviaFichero's sending
  // One move of bytes on the connection, through TLS once it is encrypted.
  int escribeRed(const void* p, int n, int esperaMs, bool sigue = false);
  int leeRed(void* p, int n, int esperaMs);
  bool preparaEnvio();   // tx_ allocated
  bool vaciaCola();      // sends a queued package, if any; false = failed
  bool enviaConCola(const char* cab, int nCab, const char* p, int n);

  mk_sock_t s_;
  int* flagParada_;
  int* flagCaida_;
  C_error* error_;
  int maxPkg_;
  int reposo_;
  bool grande_;     // the packages handed out since the last small one were larger than reposo_
  bool encogeYa_;   // a small one followed them: back to rest at the next receive
  int reservas_;    // receive buffers reserved so far
  char par_[64];
  int espera_;
  int esperaEnvio_;
  int esperaConexion_;
  int falloConexion_;   // FalloConexion of the last conectar
  bool roto_;
  std::atomic<int> intentos_;
  // Receive buffer: bytes [ini_, fin_) are received and not yet handed out.
  char* rx_;
  int cap_;
  int ini_;
  int fin_;
  bool lleno_;   // the last read filled all the room it was given
  const char* pkt_;
  int pktLen_;
  int resto_;   // bytes of the current package still to come
  int salta_;   // bytes of a begun package to drop before the next header
  // Send buffer: header and body of a small package go out in one call. A queued package
  // waits at its front (enCola_ bytes).
  char* tx_;
  int enCola_;
  bool sinFichero_;   // the platform sent no file range from the cache: from memory
  plat::SesionTls* tls_;   // the connection's TLS once iniciaTls succeeded; null in the clear
  std::string motivoTls_;

  Csock_cl(const Csock_cl&) = delete;
  Csock_cl& operator=(const Csock_cl&) = delete;
};

#endif
