// The client for C++ programs: one object that owns its connection (connected and logged in
// by abre or the constructor, goodbye in the destructor), std::string paths, results that
// carry the kind of failure and a text for people, progress as a std::function, and the
// listing as a vector of entries; the protocol's extensions where the server grants them.
// It rests on BrondelClient (BrondelClient.h), which stays the interface of record; base()
// reaches it for what only it has. The brondel program is built on it.
#ifndef BRONDELCLIENTE_H
#define BRONDELCLIENTE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brondel_export.h"

class BrondelClient;
class C_tls;

namespace brondel {

// What went wrong. The conversation goes on after kRechazado, kNoExiste, kEsDirectorio and
// kArgumento; after kCancelada, kTransferencia and kEscrituraLocal when the server still
// answers, which a download asks it (abierto() tells); after the others the connection is
// gone until the next abre.
enum class Fallo {
  kNinguno,          // done
  kArgumento,        // a path, user or key too long for its field, or with a NUL; nothing sent
  kSinConexion,      // no connection: abre not called, failed, or the connection was lost
  kConexion,         // could not connect; Resultado::conexion and the text say why
  kRechazado,        // the server said no: a login, or a path it will not serve
  kNoExiste,         // a refused path that its directory's listing does not show
  kEsDirectorio,     // a refused download of a path that its directory's listing shows as one
  kTiempoAgotado,    // an answer, or a record of a resumed or batched stream, did not come
                     // in time
  kEscrituraLocal,   // the local destination could not be opened or written
  kCortada,          // the connection dropped during the transfer
  kTransferencia,    // the stream ended incomplete or did not verify
  kCancelada,        // the progress callback or the cancel question asked to stop
  kFueraDePaso,      // the server sent what the conversation did not expect
  kEstancada,        // a stream that had begun stopped coming or broke its form; closed
  kNoDisponible,     // the server could not check the login now (its user store did not
                     // answer); closed: a later try may be let in
  kLimite,           // the server refused the connection for one of its limits
                     // (Resultado::conexion says which); closed: a later try may be let in
  kExiste,           // something was at the destination when the verified file was to be put
                     // in place, and base().setConserva(true) keeps it; the file is dropped
  kTls               // encryption required and not had: the server does not offer it, the
                     // handshake failed, or its certificate is not trusted; closed, nothing
                     // of the login sent
};

// Why a connection could not be made (Fallo::kConexion), or which limit refused it
// (Fallo::kLimite).
enum class Conexion {
  kNinguna,           // not a connection failure
  kRechazada,         // nothing listens on that port
  kTiempo,            // no answer within the connect time
  kNombre,            // the host name could not be resolved
  kInalcanzable,      // no route to that network or host
  kOtra,              // any other reason
  kLimiteDireccion,   // too many connections from this address (Fallo::kLimite)
  kLimiteTotal        // too many connections in all, or a limit this client does not know
};

// Short name of a kind, for logs and messages ("no such file", "timed out").
BRONDEL_API const char* nombreFallo(Fallo f);

// The XXH3-64 of the whole local file path, as Cliente::resumenes gives a remote file's:
// false when it cannot be read to its end.
BRONDEL_API bool resumenLocal(const std::string& path, std::uint64_t* digest);

struct Resultado {
  Fallo fallo = Fallo::kNinguno;
  Conexion conexion = Conexion::kNinguna;
  std::string texto;     // for people: what failed and why; "" when done
  std::string sistema;   // kEscrituraLocal: the system's reason ("Permission denied"), or ""

  bool ok() const { return fallo == Fallo::kNinguno; }
  explicit operator bool() const { return ok(); }
};

// One name of a listing.
struct Entrada {
  std::string nombre;
  bool directorio = false;
  // Where the server gives them (Extensiones::atributos): its size in bytes, its last
  // modification in ns since 1970-01-01 UTC and its permission bits (07777; of what a link
  // on the server leads to). Without them conAtributos is false and the rest 0.
  bool conAtributos = false;
  std::int64_t tamano = 0;
  std::int64_t tiempoNs = 0;
  std::uint32_t permisos = 0;
};

// The digest of one remote file (Cliente::resumenes): ok false when the server refused it.
struct Resumen {
  bool ok = false;
  std::uint64_t digest = 0;   // XXH3-64 of the whole file, as its download verifies it
};

// Told during a download, on the thread that called it: the bytes stored so far and the
// file's size (-1 until the stream announces it); called as the bytes arrive and often in
// between, also while none come. Never with the counts of an earlier download. Returning
// false cancels the download (Fallo::kCancelada; the destination is left as it was).
using Progreso = std::function<bool(std::int64_t bytes, std::int64_t total)>;
// Asked often while a download or a batch runs, on the thread that called it: true stops
// it (Fallo::kCancelada). For a stop that comes from outside the transfer (Ctrl+C).
using Cancela = std::function<bool()>;
// Takes the bytes of a download to a sink (descargaEn), in order, one call at a time, on a
// thread of the library's. false: the sink cannot take them; the download fails with
// Fallo::kEscrituraLocal.
using Sumidero = std::function<bool(const char* datos, std::size_t n)>;
// The end of file indice of a batch (descargaLote), in the order given, on the calling thread.
using FinLote = std::function<void(std::size_t indice, const Resultado& r)>;
// Progress of file indice of a batch: bytes stored so far and its size (-1 until known).
using ProgresoLote =
    std::function<void(std::size_t indice, std::int64_t bytes, std::int64_t total)>;

// Encryption of a connection (docs/PROTOCOL.md, 4.8).
enum class ModoTls {
  kDefecto,   // kExige, or kAuto where the host is a loopback address
  kExige,     // a server that does not offer TLS is refused before anything is sent
  kAuto,      // encrypted when the server offers it, in clear otherwise
  kNo         // never asked for
};

// What the server showed in the handshake of an encrypted connection.
struct Tls {
  bool cifrada = false;     // the connection is encrypted
  std::string huella;       // SHA-256 of its certificate, "AB:CD:..." (32 bytes)
  bool confiable = false;   // an authority trusted vouches for it, and its names match
  bool caducado = false;    // outside its validity period
  bool reanudada = false;   // an earlier connection's session was resumed
  std::string motivo;       // why it is not trusted by an authority, "" when it is
  std::string version;      // "TLSv1.3"
};

// Judges the certificate of an encrypted connection before anything else is sent: true to
// go on. *porque: for people, why not. Called on the calling thread of conecta/abre.
using ConfiaTls =
    std::function<bool(const std::string& host, int puerto, const Tls& tls, std::string* porque)>;

struct Opciones {
  int esperaConexionMs = 10000;    // the time a connect may take
  int esperaRespuestaMs = 30000;   // each answer's wait
  // The probe asks for the protocol's extensions (batches, resume, tree listings, a login
  // to try again later); a server that knows none is spoken to as before. false: the plain
  // conversation only.
  bool extensiones = true;
  ModoTls tls = ModoTls::kDefecto;
  // Authorities trusted for the certificates (PEM file); "": the system's.
  std::string caFile;
  // The judge of a server's certificate; empty: only one an authority vouches for and that
  // has not expired. An expired certificate is refused before the judge is asked.
  ConfiaTls confia;
  // Shared by the clients of one program (a later connection then resumes the session of
  // an earlier one, with no full handshake); empty: each client makes its own from caFile.
  std::shared_ptr<C_tls> contextoTls;
};

// What the server granted on this connection.
struct Extensiones {
  bool lote = false;        // batches streamed back to back
  bool reanuda = false;     // a download continued after the bytes a partial file holds
  bool arbol = false;       // the listings of a whole tree for one request
  bool reintenta = false;   // a login the server could not check is told apart (kNoDisponible)
  bool atributos = false;   // listings with sizes, times and permissions; files' digests
};

// Remote paths are relative to the user's root on the server; leading '/' are dropped, so
// "/docs/guia.txt" is "docs/guia.txt" and "/" (or "") the root itself. One thread uses a
// client at a time. Nothing throws.
class BRONDEL_API Cliente {
public:
  explicit Cliente(const Opciones& opciones = Opciones());
  // Connects and logs in at once (as abre); estado() tells how it went.
  Cliente(const std::string& host, int puerto, const std::string& usuario, const std::string& clave,
          const Opciones& opciones = Opciones());
  ~Cliente();   // says goodbye when connected
  Cliente(Cliente&& otro) noexcept;
  Cliente& operator=(Cliente&& otro) noexcept;   // this one's connection closed first
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  // Connects to host (an IPv4 or IPv6 literal, or a name) and puerto, checks that the
  // server answers and logs in. A connection held before is closed with a goodbye first.
  Resultado abre(const std::string& host, int puerto, const std::string& usuario,
                 const std::string& clave);
  // abre in its two steps, for a program that tells each one: conecta connects and checks
  // that the server answers (a connection held before is closed with a goodbye first),
  // presenta logs in on that connection (a refused login also ends it). abierto() is true
  // once presenta has succeeded.
  Resultado conecta(const std::string& host, int puerto);
  Resultado presenta(const std::string& usuario, const std::string& clave);
  // Says goodbye and drops the connection; kSinConexion when there was none.
  Resultado cierra();
  // Asks the server whether it still answers on this connection. Any failure ends the
  // connection (abierto() false): after a failed batch or a failed local write, the way to
  // know whether the conversation can go on.
  Resultado sondea();
  bool abierto() const { return abierto_; }
  // The result of the last call that gives a Resultado (also of the constructor's abre).
  const Resultado& estado() const { return estado_; }

  // Downloads the remote file into the local path. Written into a temporary file beside it
  // and renamed over it only once complete and verified: on any failure an existing local
  // file is left exactly as it was.
  Resultado descarga(const std::string& remoto, const std::string& local,
                     const Progreso& progreso = Progreso());
  // The remote file into a sink of the caller's instead of a local file (standard output).
  // The sink must take every byte; an incomplete download leaves what it was given there.
  Resultado descargaEn(const std::string& remoto, const Sumidero& sumidero,
                       const Progreso& progreso = Progreso());
  // Downloads remoto into local through parcial, a file that may hold the start of it from
  // an earlier try (or not exist). Where the server resumes (extensiones().reanuda) only the
  // rest is fetched, when its file still starts with those bytes; otherwise the whole file
  // is fetched into parcial. The whole file is verified, and parcial then replaces local in
  // one rename. On failure local is untouched and parcial keeps what arrived, for a later
  // call (the caller removes it when it will not continue). bytes() counts the whole file,
  // desde() the bytes parcial already held.
  Resultado reanuda(const std::string& remoto, const std::string& local, const std::string& parcial,
                    const Progreso& progreso = Progreso());
  // Several files, each (remote, local) as descarga would fetch it, and each one's end told
  // to fin in order; a refused or failed file does not stop the others, but once the
  // connection is lost every file left fails. Where the server grants batches
  // (extensiones().lote) many go in one request and come back to back; otherwise one
  // request each. A refusal here is kRechazado (no listing is asked for). The result is that
  // of the last file that failed, or done. A cancel stops the rest (and, with batches, ends
  // the connection); sondea() tells whether the connection serves after a failed batch.
  Resultado descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                         const FinLote& fin, const ProgresoLote& progreso = ProgresoLote());
  // The same, where parciales (one path per file, "" for none) names the partial file each
  // one goes through under batches, made anew: the file that a broken connection cut keeps
  // in it what arrived (for reanuda to continue), any other failure removes it.
  Resultado descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                         const FinLote& fin, const ProgresoLote& progreso,
                         const std::vector<std::string>& parciales);
  // Bytes of the last download, and those its partial file already held (reanuda; 0 else).
  std::int64_t bytes() const { return bytes_; }
  std::int64_t desde() const { return desde_; }

  // Lists the remote directory into entradas (emptied first): the names the server sent,
  // sorted by byte value, each marked as a directory or a file (a server names each entry
  // once; what one that lies sends twice is kept, for the caller to judge). A refused listing is looked up in its
  // parent's listing (kNoExiste, or kRechazado for a file); explica false: nothing more is
  // asked, and a refusal is kRechazado.
  Resultado lista(const std::string& remoto, std::vector<Entrada>* entradas, bool explica = true);
  // The listings of the whole tree below remoto for one request, where the server grants it
  // (extensiones().arbol). pideArbol asks: done when the listings follow; kRechazado when the
  // server refused the directory (the conversation goes on); kArgumento when the extension
  // was not granted (nothing sent). Then siguienteArbol takes one directory's listing at a
  // time, in the server's order (the directory asked for, then depth first below each of
  // its subdirectories in the order of its listing), into entradas as the server sent them:
  // its files, then its subdirectories, not sorted (their order tells which directory comes
  // next). 1 (kArbolListado): listed; 0 (kArbolSinListar): a directory the server did not list
  // (nor anything below it); -1 (kArbolAcabado): the end, the conversation goes on; -2
  // (kArbolFallido): a failure (estado() tells), the connection closed. Until the end nothing else may be asked; cierra() gives up the rest.
  Resultado pideArbol(const std::string& remoto);
  // siguienteArbol's results by name.
  enum ListadoArbol {
    kArbolListado = 1,     // one directory listed
    kArbolSinListar = 0,   // a directory the server did not list
    kArbolAcabado = -1,    // the end; the conversation goes on
    kArbolFallido = -2,    // a failure (estado() tells); the connection closed
  };
  int siguienteArbol(std::vector<Entrada>* entradas);
  // The digest of each remote file of remotos, in order, into resumenes (emptied first),
  // where the server gives them (extensiones().atributos; otherwise kArgumento, nothing sent).
  // Asked in requests of up to 64 files; the server reads a file to digest it unless it keeps
  // its digest from before, and each answer is awaited for up to the answer wait. A file the
  // server refuses has ok false.
  Resultado resumenes(const std::vector<std::string>& remotos, std::vector<Resumen>* resumenes);

  // The question asked often while a download or a batch runs; empty: none.
  void setCancela(const Cancela& cancela) { cancela_ = cancela; }
  // What the server granted on this connection (nothing before conecta, or when
  // Opciones::extensiones was false).
  Extensiones extensiones() const;
  // The encryption of this connection (cifrada false before conecta and in clear).
  const Tls& tls() const { return tls_; }

  // The waits, from the next call on (the connect time from the next abre).
  void setOpciones(const Opciones& opciones);
  const Opciones& opciones() const { return opciones_; }
  // The client of the interface of record underneath (never null).
  BrondelClient& base() { return *c_; }

private:
  Resultado termina(Resultado r);   // records r as estado() and returns it
  Resultado deFallo(int fallo, const std::string& que);
  Resultado rechazo(const std::string& ruta, bool pideDirectorio);
  // Checks before a download; a failure's Resultado, or done.
  Resultado previa(const std::string& ruta, const std::string& local);
  // After a failed download of ruta: its kind, the connection probed where a stream cut
  // short may have ended it.
  Resultado falloDescarga(const std::string& ruta, bool cancelado, bool sumidero);

  // Checks the handshake's certificate; a failure's Resultado (the connection closed), or done.
  Resultado juzgaTls(const std::string& host, int puerto, const std::string& donde);

  std::shared_ptr<C_tls> ctxTls_;   // outlives c_, which points at it
  std::unique_ptr<BrondelClient> c_;
  Tls tls_;
  Opciones opciones_;
  Resultado estado_;
  bool abierto_ = false;
  bool conectado_ = false;   // connected by conecta, and not logged in yet
  Cancela cancela_;
  std::int64_t bytes_ = 0;
  std::int64_t desde_ = 0;
};

}   // namespace brondel

#endif
