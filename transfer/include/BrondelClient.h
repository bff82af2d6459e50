#ifndef BRONDELCLIENT_H
#define BRONDELCLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "DataTransfer.h"
#include "brondel_export.h"
#include "protocolo.h"

class C_tls;
struct C_tlsPar;

class Csock_cl;
class IdataTransfer;
namespace flujo {
class Receptor;
}
class StrArray;

// Follows a download. Called on the thread that runs BrondelClient::DescargaFile.
class BRONDEL_API BrondelClientLisener {
public:
  virtual void setStatus(double porcentaje) { (void)porcentaje; }
  virtual void finTransfer(bool ok) { (void)ok; }
  virtual bool cancelTransfer() { return false; }
};

// Follows a batch (BrondelClient::descargaLote). Called on the thread that runs it.
class BRONDEL_API BrondelLoteLisener {
public:
  virtual ~BrondelLoteLisener() = default;
  // Once per file of the batch, in the order given, when that file is done: ok, or why not
  // (a BrondelClient::Fallo; during the call the client's getFallo and getTextoLocal tell
  // the same).
  virtual void finFichero(std::size_t indice, bool ok, int fallo) {
    (void)indice;
    (void)ok;
    (void)fallo;
  }
  // Progress of file indice: bytes stored so far and its size (-1 until known).
  virtual void progreso(std::size_t indice, std::int64_t bytes, std::int64_t total) {
    (void)indice;
    (void)bytes;
    (void)total;
  }
  // Asked often while the batch runs; true cancels what is left of it (every file not yet
  // done fails with kFalloTransferencia). Under the batch extension a cancel closes the
  // connection.
  virtual bool cancelLote() { return false; }
};

// Client end of the conversation: connect, log in, download files, say goodbye. Every
// operation is synchronous and returns true when it did its job. One thread uses a client:
// no two operations run at once on one object, except getPorcen.
//
// Every answer awaited (probe, login, file request) is awaited for up to the answer wait in
// all, and taken the moment it arrives. An answer that does not come in that time closes the
// connection: later calls fail until the next conecta, and a late answer can never be
// taken for the answer to a later request. A refusal keeps the connection.
//
// An answer is taken only when it is exactly what the conversation expects: one package of
// exactly 4 bytes holding RESP_OK or RESP_NO (for a listing, then its four packages in their
// form; for a login, also RESP_REINTENTA where kExtReintenta was granted). Anything else (a
// longer or shorter package, another value, a package that is already waiting when a
// message is about to go out, so that it answers nothing asked) closes the connection, and
// the call fails with kFalloFueraDePaso.
//
// A download never leaves a partial or unverified file under the destination's name: it is
// written into a new temporary file beside the destination, "<destino>.<8 hex
// digits>.parcial", which replaces the destination in one rename only once the stream has
// ended complete and verified; on any failure it is removed and an existing destination is
// left exactly as it was.
class BRONDEL_API BrondelClient {
public:
  // Default answer wait, in ms: room for a loaded server or a long link.
  static const int kEsperaRespuestaDefecto = 30000;

  BrondelClient();
  ~BrondelClient();   // drops the connection without a goodbye

  // Replaces the connection with a new one to ip (IPv4 or IPv6 literal, or a host name) and
  // puerto; the old one is dropped without a goodbye. Then probes the server as enviaOk does.
  // The probe asks for the extensions set by setExtensiones (none by default: the plain
  // probe); extensiones() then tells which the server granted (0 from a server that knows
  // none: only the plain messages are used then).
  // true when connected and the probe was answered. After a failure the new, possibly
  // unconnected, socket stays until the next conecta, desconecta or the destructor, and
  // every later request fails on it.
  bool conecta(const char* ip, int puerto);
  // user and key at most 31 characters each; longer ones are refused and nothing is sent.
  // With kExtReintenta granted, a RESP_REINTENTA (exactly 4 bytes) is an answer too: the
  // server could not check the login now; the connection is closed (kFalloNoDisponible).
  bool Presenta(const char* user, const char* key);
  // origen at most 255 characters; a longer one is refused before anything is opened or sent.
  // A destino that cannot be replaced (a directory, a device, a read-only file) or whose
  // directory cannot take a new file fails before the request is sent.
  bool DescargaFile(const char* origen, const char* destino);
  bool DescargaDir(const char* origen, const char* destino);   // always false
  // Says goodbye (ID_DESCONECTA, which has no answer) and drops the connection. true when
  // the goodbye went out. false without a connection, or when the send failed: the
  // connection then stays, and the caller may try again or destroy the client.
  bool desconecta();
  // Probes the server on the current connection: sends ID_OK and awaits the answer (the
  // answer wait). true only on an answer of exactly kLenRespuesta bytes holding RESP_OK;
  // false at once without a connection. A RESP_NO keeps the connection; anything else that
  // is no answer closes it.
  bool enviaOk();
  // Progress of the running download in percent (0 to 100); 100 when no download runs,
  // also before the first one. Only reads the engine: it may be called while DescargaFile
  // runs, from a listener callback or from another thread.
  double getPorcen();
  void setLisener(BrondelClientLisener* lisener);
  // Answer wait, in ms, from the next call on; ms <= 0 restores kEsperaRespuestaDefecto.
  void setEsperaRespuesta(int ms);
  int esperaRespuesta() const { return esperaRespuesta_; }
  // Time the next conecta may take to connect, in ms; ms <= 0 restores
  // Csock_cl::kEsperaConexionDefecto.
  void setEsperaConexion(int ms);
  int esperaConexion() const { return esperaConexion_; }
  // How long a stream that has begun may go without progress before the download fails as
  // stalled (kFalloEstancada, the connection closed), in ms, from the next download on;
  // ms <= 0 restores DataTransfer::kEsperaEstancadoDefecto.
  void setEsperaEstancado(int ms);
  // true: a download never replaces what is at its destination (a file, a directory, a link,
  // also one that leads nowhere), looked for when the verified file is put in place, in one
  // step where the system can: the download then fails with kFalloExiste, the destination
  // as it was. false (the default): an existing file is replaced.
  void setConserva(bool conserva) { conserva_ = conserva; }
  // Why the last conecta could not connect (a Csock_cl::FalloConexion); 0 when it did, or
  // when there was none.
  int getFalloConexion() const;

  // ---- Listings, downloads into a caller's sink, and why a call failed ----

  // Kinds of failure of the last conecta, Presenta, DescargaFile, DescargaEn or listaDir.
  enum Fallo {
    kFalloNinguno = 0,     // the last call did its job
    kFalloArgumento,       // a null text or one too long for its field; nothing was sent
    kFalloSinConexion,     // no connection to send on (none made, or closed after a failure)
    kFalloConexion,        // conecta could not connect
    kFalloSinRespuesta,    // an answer did not come in time; the connection is closed
    kFalloRechazo,         // the server refused the request (RESP_NO)
    kFalloLocal,           // the destination could not be opened or written; see getTextoLocal
    kFalloCortada,         // the connection dropped during the stream
    kFalloEstancada,       // the stream stalled or got out of step; the connection is closed
    kFalloTransferencia,   // the stream ended incomplete: abandoned, cancelled, data mismatch
    kFalloFueraDePaso,     // the server sent what the conversation did not expect (a package
                           // that is no answer, or one where none was due); connection closed
    kFalloNoDisponible,    // the server could not check the login now (RESP_REINTENTA, with
                           // kExtReintenta granted); connection closed: try again later
    kFalloLimite,          // conecta: the server refused the connection for one of its limits
                           // (RESP_LIMITE, kExtLimite asked); getLimite says which; closed
    kFalloExiste,          // with setConserva: something was at the destination when the
                           // file was to be put in place; it is kept, the file dropped
    kFalloTls,             // the TLS handshake failed (getTextoTls says why); closed
    kFalloSinTls           // TLS was required and the server did not grant it; closed,
                           // nothing of the login sent
  };
  // The limit of the last kFalloLimite (kLimitePorDireccion, kLimiteTotal, or another value
  // the server sent); 0 otherwise.
  int getLimite() const { return limite_; }
  int getFallo() const { return fallo_; }
  // The system's reason of the last kFalloLocal ("No such file or directory"); "" otherwise.
  const char* getTextoLocal() const;
  // Bytes stored by the current or last download, and the size its stream announced (-1
  // until known). Safe to call from a listener callback or from another thread.
  std::int64_t getBytes();
  std::int64_t getTamano();

  // Lists the directory origen, relative to the user's root (at most 255 characters; "" is
  // the root itself): the names of its files into ficheros and of its subdirectories into
  // dirs, each emptied first, in the order the server sent them (a Quenrig server sorts them
  // by byte value). Each package of the answer is awaited for up to the answer wait
  // (setEsperaRespuesta). true = listed. false: refused by the server (kFalloRechazo; the
  // conversation goes on), no connection or a bad argument (nothing sent), or an answer
  // missing (kFalloSinRespuesta) or malformed (kFalloFueraDePaso); the connection is then
  // closed, since the rest could be read as the answer to a later request. Both lists are
  // left empty on failure. A listing of any size the package limit allows is taken.
  bool listaDir(const char* origen, StrArray* ficheros, StrArray* dirs);
  // The same, with the attributes of each name (in the order of its list) into af and ad
  // (each emptied first; may be null) where the server granted kExtAtributos; without the
  // grant they stay empty.
  bool listaDir(const char* origen, StrArray* ficheros, StrArray* dirs,
                std::vector<AtributosEntrada>* af, std::vector<AtributosEntrada>* ad);
  // DescargaFile into a sink of the caller's (written from its current position, on the
  // engine's threads) instead of a local file; the listener is told the same way. true =
  // every byte stored and verified. The sink is not owned and must outlive the call.
  bool DescargaEn(const char* origen, IdataTransfer* destino);

  // ---- Extensions (docs/PROTOCOL.md, section 4) ----

  // Extensions the next conecta asks for (kExtLote, kExtDesde, kExtArbol, kExtReintenta,
  // kExtTodas). 0, the default: the probe is the plain ID_OK, and the conversation exactly
  // the plain one (what the one-shot client and DescargadorFiles speak).
  void setExtensiones(std::uint32_t pedidas) { pedidas_ = pedidas & kExtTodas; }
  // Extensions the server granted on this connection; 0 before conecta and from a server
  // that knows none.
  std::uint32_t extensiones() const { return concedidas_; }

  // TLS (kExtTLS): with a client's context (C_tls.h; not owned, alive while this client is)
  // the next conecta asks for kExtTLS too and, once granted, runs the handshake within the
  // answer wait before conecta returns. The certificate is judged against the authorities
  // of the context and the name given to conecta, but not enforced here: parTls tells the
  // result, and the caller decides before its login (brondel::Cliente does). exige: a server that does not grant it fails conecta (kFalloSinTls);
  // exige without a context fails conecta once connected, before anything is sent
  // (kFalloTls). null: TLS is never asked for (the default).
  void setTls(C_tls* contexto, bool exige) {
    tls_ = contexto;
    exigeTls_ = exige;
  }
  // Whether this connection is encrypted; what the server showed in its handshake.
  bool cifrado() const;
  bool parTls(C_tlsPar* par) const;
  // Why the last handshake failed; "" otherwise.
  const std::string& getTextoTls() const { return textoTls_; }

  // Downloads each remote file (relative path, as DescargaFile) into its local destination,
  // each exactly as DescargaFile would (a temporary file beside the destination, replaced in
  // one rename once complete and verified; nothing under the destination's name otherwise).
  // With kExtLote granted, up to kMaxLote files go in one request and the server streams them
  // back to back; otherwise one request at a time. Each file's result goes to the listener
  // (may be null) in order; a refused or failed file does not stop the others, but once the
  // connection is lost (or closed because an answer was missing or out of place) every file
  // left fails. The progress listener of setLisener is not used. true when every file was
  // downloaded; otherwise getFallo is the Fallo of the last file that failed.
  bool descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                    BrondelLoteLisener* lisener);
  // The same, each file written until it is whole into its partial file of parciales (one
  // path per file, "" for a temporary file beside its destination), made anew: a broken
  // connection leaves in it what arrived, for descargaDesde to continue; any other failure
  // removes it.
  bool descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                    BrondelLoteLisener* lisener, const std::vector<std::string>& parciales);

  // Downloads origen into destino through parcial, a file that may hold the start of it
  // from an earlier try (any length, or no file at all). With kExtDesde granted, the server
  // is asked for the rest after the parcial's bytes, which it sends only when the same
  // prefix of its file is equal (same length and XXH3-64 digest); otherwise (or when the
  // prefix differs) the whole file is fetched into parcial. The file's digest is checked
  // end to end, prefix included; once verified, parcial replaces destino in one rename.
  // On failure parcial is kept (with what arrived: a later call continues from it; the
  // caller removes it when it will not) and destino is untouched; a parcial whose stream
  // failed its digest is emptied. The listener of setLisener is told as for DescargaFile;
  // under kExtDesde a cancel closes the connection. getBytes and getTamano then count the
  // whole file, getDesde the bytes that were already held.
  bool descargaDesde(const char* origen, const char* destino, const char* parcial);
  // Offset the last descargaDesde started its stream at (0 for a whole file).
  std::int64_t getDesde() const { return desde_; }

  // The listings of the whole tree below origen for one request, where the server granted
  // kExtArbol (docs/PROTOCOL.md, 4.4). pideArbol asks: true when the listings follow; false
  // when the server refused the directory (kFalloRechazo; the conversation goes on), when
  // kExtArbol was not granted (kFalloArgumento; nothing sent) or when the answer failed.
  // Then siguienteArbol takes one directory at a time, in the server's order (the directory
  // asked for, then below each of its subdirectories in the order of its listing, depth
  // first), each checked as listaDir checks a listing: 1 (kArbolListado), listed into ficheros
  // and dirs; 0 (kArbolSinListar), a directory the server did not list (nor anything below
  // it); -1 (kArbolAcabado), the end: the conversation goes on; -2 (kArbolFallido), a failure
  // (getFallo), the connection closed. Until the end no
  // other request may be sent: one who stops before it closes the connection (desconecta).
  bool pideArbol(const char* origen);
  // siguienteArbol's results by name (not the wire's kArbolNoListado and kArbolFin).
  enum ListadoArbol {
    kArbolListado = 1,     // one directory listed
    kArbolSinListar = 0,   // a directory the server did not list
    kArbolAcabado = -1,    // the end; the conversation goes on
    kArbolFallido = -2,    // a failure (getFallo); the connection closed
  };
  int siguienteArbol(StrArray* ficheros, StrArray* dirs);
  // The same with the attributes, as listaDir gives them.
  int siguienteArbol(StrArray* ficheros, StrArray* dirs, std::vector<AtributosEntrada>* af,
                     std::vector<AtributosEntrada>* ad);

  // The digest of each remote file of rutas (paths as DescargaFile's origen, at least one),
  // where the server granted kExtAtributos (docs/PROTOCOL.md, 4.7): the XXH3-64 of the whole
  // file, what its stream's end record would carry. Asked in requests of up to kMaxLote files,
  // a few of them sent ahead of their answers; each answer is awaited for up to the answer
  // wait. true: one Resumen per path, in order (ok false: the server refused that file).
  // false: not granted or a bad argument (kFalloArgumento; nothing sent), or an answer missing
  // or malformed (the connection closed).
  struct Resumen {
    bool ok;
    std::uint64_t digest;
  };
  bool pideResumenes(const std::vector<std::string>& rutas, std::vector<Resumen>* resumenes);

private:
  bool falla(int fallo);               // records fallo; false
  bool fallaDescarga(int fallo);       // finTransfer(false) to the listener; falla
  int falloDeStream(int vecesLocal);   // why a stream ended incomplete
  // The rest of a listing missing or malformed: connection closed; fallo recorded.
  bool cortaLista(StrArray* ficheros, StrArray* dirs, int fallo);
  // The counts, blocks and (granted) attributes of one listing after its RESP_OK: kFalloNinguno,
  // another Fallo, or (arbol) kArbolFin or kArbolNoListado as the record's first package.
  int leeListado(StrArray* ficheros, StrArray* dirs, std::vector<AtributosEntrada>* af,
                 std::vector<AtributosEntrada>* ad, bool arbol);

  // What came of a message that awaits an answer. Only exactly kLenRespuesta bytes of
  // RESP_OK or RESP_NO are an answer.
  enum class Respuesta {
    kOk,            // RESP_OK
    kNo,            // RESP_NO: the conversation goes on
    kCortada,       // the message could not be sent: the connection is broken
    kNinguna,       // no answer within the answer wait: the connection is closed
    kFueraDePaso,   // a package where none was due, or one that is no answer: closed
    kLimite         // the probe's answer: refused for a limit (RESP_LIMITE); closed
  };
  // Sends the message built in the message buffer (len bytes) on a connection where no
  // package is waiting, and judges its answer, awaited in up to intentos receive calls.
  Respuesta pregunta(int len, int intentos);
  Respuesta juzga();   // the answer package received: RESP_OK, RESP_NO or out of step
  // As pregunta, with any answer package: kOk means one came (socket->buf()).
  Respuesta preguntaCruda(const unsigned char* m, int len, int intentos);
  Respuesta fueraDePaso();                        // closes the connection; kFueraDePaso
  bool fallaPregunta(Respuesta r);                // the Fallo of an answer other than kOk; false
  void preparaMensaje(std::int32_t id);           // id, and a body of zeros
  Respuesta probe();                              // ID_OK
  Respuesta probeExtendido(std::uint32_t pide);   // ID_OK, the marker and the extensions pide
  // Waits for the answer to the message just sent, in up to intentos receive calls that
  // share the answer wait. false when none came: the connection is then closed.
  bool recibeRespuesta(int intentos);
  // Progress, checks, request and engine set up for a download into datos; false (told)
  // when one fails.
  bool preparaDescarga(const char* origen, bool hayDestino, IdataTransfer* datos);
  // file's temporal moved over destino (Cb_file::sustituye; with setConserva only where
  // nothing is there): kFalloNinguno, else the failure, its reason kept.
  int ponEnSitio(const std::string& temporal, const char* destino);
  bool descarga();   // the request built in the message buffer, then the stream

  // ---- streams of the extensions, received on this thread alone ----
  typedef std::function<bool()> Cancela;
  enum class Recibo {
    kOk,      // every byte stored, digest right, 'K' sent
    kFallo,   // this stream failed but ended in step ('C' said): the conversation goes on
    kRoto     // the connection is lost or closed
  };
  // Waits for one package within the answer wait, asking cancela between slices. 1 came;
  // 0 none (closed: kFalloSinRespuesta or kFalloCortada in *fallo); -1 cancelled (closed).
  int esperaPaquete(const Cancela& cancela, int* fallo);
  // Receives one stream into destino (at its position; null: discarded and refused at once)
  // with the digest of receptor_ continuing; base: bytes held before it.
  Recibo recibeDirecto(Cb_file* destino, std::int64_t base, const Cancela& cancela, int* fallo);
  bool enviaTerminal(char tipo);
  // Builds the request of files ini..fin of remotoLocal in m (its paths; header left) and
  // keeps in pedidos the index of each file asked; what cannot be asked is told through informa.
  void pideLoteDirecto(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                       std::size_t ini, std::size_t fin, unsigned char* m,
                       std::vector<std::size_t>* pedidos,
                       const std::function<void(std::size_t, int)>& informa);
  // Completes the header in m and sends the request for pedidos files: kFalloNinguno, else
  // the failure (cancelled and closed, out of step, or cut).
  int enviaPideLote(const Cancela& cancela, unsigned char* m, std::size_t pedidos);
  // Waits for the announcement of the k-th file asked: 1 RESP_OK, -1 RESP_NO; 0 none or out
  // of step, the failure in *fallo.
  int anuncioLote(std::size_t k, const Cancela& cancela, int* fallo);
  // Receives one announced file of a batch into local (through parcial when not empty, else
  // a temporal), its failure in *fFichero; what a failed file left is removed.
  Recibo recibeDeLote(const char* local, const char* parcial, const Cancela& cancela,
                      int* fFichero);
  void loteDirecto(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                   std::size_t ini, std::size_t fin, BrondelLoteLisener* l,
                   const std::vector<std::string>& parciales,
                   const std::function<void(std::size_t, int)>& informa);
  bool desdeDirecto(const char* origen, const char* destino, const char* parcial, bool* vaciar);
  Csock_cl* socket;   // owned; null when there is none
  Cb_file file;
  DataTransfer transfer;
  unsigned char mensaje[kLenMensaje];   // id, then the body
  double ultimoPorcentaje;
  BrondelClientLisener* lisener;   // not owned
  int esperaRespuesta_;            // ms
  int esperaConexion_;             // ms, for the next conecta
  int fallo_;                      // Fallo of the last call
  int caida_;                      // raised by the socket when the connection drops
  C_error errorLocal_;             // what the file member's failures recorded
  const char* textoLocal_;         // reason of a local failure with no system error
  std::uint32_t pedidas_;          // extensions the probe asks for
  int limite_ = 0;                 // of the last kFalloLimite
  std::uint32_t concedidas_;       // and those granted on this connection
  C_tls* tls_ = nullptr;           // not owned; null: TLS never asked for
  bool exigeTls_ = false;
  std::string textoTls_;
  flujo::Receptor* receptor_;   // owned: the checks of the streams of the extensions
  std::atomic<bool> directa_;   // the last download was received by this thread
  std::atomic<std::int64_t> bytesDirectos_;
  std::atomic<std::int64_t> tamanoDirecto_;
  std::int64_t desde_;
  std::size_t indiceLote_;            // the file of the batch being received
  BrondelLoteLisener* lisenerLote_;   // during descargaLote
  bool conserva_;                     // setConserva

  BrondelClient(const BrondelClient&) = delete;
  BrondelClient& operator=(const BrondelClient&) = delete;
};

#endif
