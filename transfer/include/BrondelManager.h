#ifndef BRONDELMANAGER_H
#define BRONDELMANAGER_H

#include <cstdint>

#include "C_proceso.h"
#include "brondel_export.h"
#include "protocolo.h"

class IDataUserProvider;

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
  // The answer to a connection refused for a limit (limite: kLimitePorDireccion or
  // kLimiteTotal) whose first package is paquete: RESP_LIMITE and the limit, into respuesta
  // (room for n bytes), only to an extended probe that asked for kExtLimite where the
  // server grants it (extensiones); its length, or 0: closed without a byte.
  static int respuestaLimite(const char* paquete, int len, std::int32_t limite,
                             std::uint32_t extensiones, char* respuesta, int n);
  // Longest wait for a receiver's acknowledgement under the extensions, in ms.
  static const int kEsperaConfirmacionMs = 90000;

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
};

#endif
