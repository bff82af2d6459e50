#ifndef BRONDELMANAGER_H
#define BRONDELMANAGER_H

#include <cstdint>
#include <vector>

#include "Cdir_manager.h"

#include "C_proceso.h"
#include "brondel_export.h"
#include "protocolo.h"

class IDataUserProvider;
class C_tls;
class StrArray;

// Server side of one client connection. Created by the connection factory, which sets
// provider and disconnectFlag; the listening server attaches the socket and calls run().
class BRONDEL_API BrondelManager : public Cproceso_cliente {
public:
  BrondelManager();
  ~BrondelManager() override;
  // A connection that has not logged in this long after run() began is ended.
  static const int kPlazoPresentacionMs = 60000;
  // A refused login is answered this long after it came, whatever the reason.
  static const int kPausaRechazoMs = 1000;

  // Speaks with the client until the conversation ends. Called once by the listening server,
  // on the connection's own thread; several connection processes may run at the same time.
  void run() override;
  // Both settable before run(); 0 or less: no deadline / no pause.
  void setPlazoPresentacion(int ms) { plazoPresentacionMs_ = ms; }
  void setPausaRechazo(int ms) { pausaRechazoMs_ = ms; }
  // Extensions this server grants to a client that asks for them in its probe (kExtLote,
  // kExtDesde; docs/PROTOCOL.md, section 4). 0: none, and the server speaks exactly the plain
  // conversation, an extended probe included. Settable before run(); the default is
  // extensionesDefecto().
  void setExtensiones(std::uint32_t e) { extensiones_ = e & kExtTodas; }
  std::uint32_t extensiones() const { return extensiones_; }
  // kExtTodas, or 0 in a build configured with BRONDEL_EXTENSIONES=OFF.
  static std::uint32_t extensionesDefecto();
  // TLS (kExtTLS): with a server's context (C_tls.h; shared, not owned, alive while the
  // process runs) the server grants kExtTLS to a client that asks and then runs the
  // handshake within what is left of the login deadline; a failed handshake ends the
  // conversation. obligatorio: a login on a connection that is not encrypted is refused
  // (RESP_NO after the usual pause) with a line of its own. Settable before run().
  void setTls(C_tls* contexto, bool obligatorio) {
    tls_ = contexto;
    tlsObligatorio_ = obligatorio;
  }
  // The answer to a connection refused for a limit (limite: kLimitePorDireccion or
  // kLimiteTotal) whose first package is paquete: RESP_LIMITE and the limit, into respuesta
  // (room for n bytes), only to an extended probe that asked for kExtLimite where the
  // server grants it (extensiones); its length, or 0: closed without a byte.
  static int respuestaLimite(const char* paquete, int len, std::int32_t limite,
                             std::uint32_t extensiones, char* respuesta, int n);
  // Longest wait for a receiver's acknowledgement under the extensions, in ms.
  static const int kEsperaConfirmacionMs = 90000;
  // Bytes of resume prefixes that one connection reads, to check their digests, per minute:
  // a resume request that comes once this minute's reading has reached it is refused
  // (RESP_NO, with a line) and the conversation goes on. Settable before run(); 0 or less:
  // no cap.
  static const std::int64_t kPrefijoPorMinuto = 1024LL * 1024 * 1024;
  void setPrefijoPorMinuto(std::int64_t bytes) { prefijoPorMinuto_ = bytes; }

  DataUser user;                 // the latest login
  IDataUserProvider* provider;   // shared, not owned; may be null
  char rootPath[kLenRoot];       // root of the latest login
  // Set when the conversation is to end (a goodbye, a dropped connection, the idle limit, a
  // refused login, a malformed or unknown package, a failed send or transfer); run leaves
  // its loop as soon as it finds it set. False at construction.
  bool ended;
  int* disconnectFlag;   // raised when the connection dropped; may be null

private:
  struct Conversacion;   // what run() owns for the whole conversation

  // One method per message; each reads the package that has just come.
  void presenta(Conversacion& c, const char* paquete, int len);
  void pideFile(Conversacion& c, const char* paquete, int len);
  void getFiles(Conversacion& c, const char* paquete, int len);
  void probe(Conversacion& c, const char* paquete, int len);
  void pideLote(Conversacion& c, const char* paquete, int len);
  void pideDesde(Conversacion& c, const char* paquete, int len);
  void getArbol(Conversacion& c, const char* paquete, int len);
  void pideResumenes(Conversacion& c, const char* paquete, int len);

  // ---- listings ----
  // ruta's listing below the root, with its attributes into the conversation where granted.
  bool lista(Conversacion& c, const char* ruta, StrArray* ficheros, StrArray* dirs);
  // One listing without its RESP_OK: each count, block and (granted) attributes package;
  // false at the first send that fails.
  bool enviaListado(Conversacion& c, const StrArray& ficheros, const StrArray& dirs);
  // The room a listing holds while it is sent: its names and (granted) attributes.
  static long long costeListado(const Conversacion& c, const StrArray& ficheros,
                                const StrArray& dirs);
  bool enviaAtributos(Conversacion& c, const std::vector<AtributosEntrada>& a);
  void liberaAtributos(Conversacion& c);   // gives back the room of a listing's attributes
  // The XXH3-64 of the whole of c.file into *digest (kept per version of the file: resumenes.h);
  // false when it cannot be read.
  bool resumen(Conversacion& c, std::uint64_t* digest);

  // ---- streams of the extensions, sent on this thread alone ----
  enum class Envio { kFin, kAbandono, kRoto };
  // Streams c.file from byte desde to tam behind the answer package anuncio (which leaves
  // in the same write); c.xx holds the digest of the bytes before desde. Between data
  // packages it takes what the receiver sent. kFin: 'E' sent; kAbandono: 'A' sent (the
  // source failed, or the receiver cancelled this file); kRoto: the conversation ends.
  // A file whose digest the process keeps (resumenes.h) is sent from the system's cache
  // without reading it here (enviaConocido); any other is read, digested and sent, and its
  // digest kept (enviaLeyendo).
  Envio enviaDirecto(Conversacion& c, const unsigned char* anuncio, int lenAnuncio,
                     std::int64_t desde, std::int64_t tam);
  Envio enviaConocido(Conversacion& c, const unsigned char* anuncio, int lenAnuncio,
                      std::int64_t desde, std::int64_t tam, std::uint64_t resumen);
  Envio enviaLeyendo(Conversacion& c, const unsigned char* anuncio, int lenAnuncio,
                     std::int64_t desde, std::int64_t tam);
  // Reads the first desde bytes of c.file into c.xx's digest, under the cap per minute and
  // watching the stop flags: 1 read (compare the digest), 0 refused by the cap (logged), -1
  // the conversation ends, -2 the file holds fewer bytes.
  int leePrefijo(Conversacion& c, std::int64_t desde);
  // Takes one package of the receiver, waiting up to ms: the terminal of the oldest file
  // that owes one, or the early 'C' of the file being sent. 1 taken, 0 none, -1 the
  // conversation ends (anything else, a 'K' before the end, a broken connection).
  int tomaTerminal(Conversacion& c, int ms);
  // Awaits every terminal still owed; false (the conversation ends) when one does not come.
  bool esperaTerminales(Conversacion& c);

  // Writes the line and sets ended.
  void termina(const char* texto);
  // Joins the request's path field to the root of the latest login, cut to 255 characters,
  // into c.unida. Returns the part that came from the request, or null when it is refused.
  const char* une(Conversacion& c, const char* paquete);

  bool envia(int valor);
  bool envia(const void* datos, int len);
  // Refuses the login that came at desdeUs (steady clock, microseconds): waits out the pause
  // (on this thread alone; a raised stop flag cuts it short), sends respuesta (RESP_NO, or
  // RESP_REINTENTA where kExtReintenta was granted and the store could not answer), names the
  // peer's address in the socket's log line and sets ended. The caller writes its own line.
  void rechaza(std::int64_t desdeUs, std::int32_t respuesta = RESP_NO);

  int plazoPresentacionMs_;
  int pausaRechazoMs_;
  std::uint32_t extensiones_;
  std::int64_t prefijoPorMinuto_;
  C_tls* tls_;
  bool tlsObligatorio_;
};

#endif
