// The client for C++ programs: one object that owns its connection (connected and logged in
// by abre or the constructor, goodbye in the destructor), std::string paths, results that
// carry the kind of failure and a text for people, progress as a std::function, and the
// listing as a vector of entries. It rests on BrondelClient (BrondelClient.h), which stays
// the interface of record; base() reaches it for what only it has.
#ifndef BRONDELCLIENTE_H
#define BRONDELCLIENTE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brondel_export.h"

class BrondelClient;

namespace brondel {

// What went wrong. The conversation goes on after kRechazado, kNoExiste, kEsDirectorio,
// kEscrituraLocal and kArgumento; after kCancelada and kTransferencia when the server still
// answers (abierto() tells); after the others the connection is gone until the next abre.
enum class Fallo {
  kNinguno,          // done
  kArgumento,        // a path, user or key too long for its field, or with a NUL; nothing sent
  kSinConexion,      // no connection: abre not called, failed, or the connection was lost
  kConexion,         // could not connect; Resultado::conexion and the text say why
  kRechazado,        // the server said no: a login, or a path it will not serve
  kNoExiste,         // a refused path that its directory's listing does not show
  kEsDirectorio,     // a refused download of a path that its directory's listing shows as one
  kTiempoAgotado,    // an answer or the stream did not come in time
  kEscrituraLocal,   // the local destination could not be opened or written
  kCortada,          // the connection dropped during the transfer
  kTransferencia,    // the stream ended incomplete or did not verify
  kCancelada,        // the progress callback asked to stop
  kFueraDePaso       // the server sent what the conversation did not expect
};

// Why a connection could not be made (Fallo::kConexion).
enum class Conexion {
  kNinguna,        // not a connection failure
  kRechazada,      // nothing listens on that port
  kTiempo,         // no answer within the connect time
  kNombre,         // the host name could not be resolved
  kInalcanzable,   // no route to that network or host
  kOtra            // any other reason
};

// Short name of a kind, for logs and messages ("no such file", "timed out").
BRONDEL_API const char* nombreFallo(Fallo f);

struct Resultado {
  Fallo fallo = Fallo::kNinguno;
  Conexion conexion = Conexion::kNinguna;
  std::string texto;   // for people: what failed and why; "" when done

  bool ok() const { return fallo == Fallo::kNinguno; }
  explicit operator bool() const { return ok(); }
};

// One name of a listing.
struct Entrada {
  std::string nombre;
  bool directorio = false;
};

// Told during a download, on the thread that called descarga: the bytes stored so far and
// the file's size (-1 until the stream announces it). Returning false cancels the download
// (Fallo::kCancelada; the destination is left as it was).
using Progreso = std::function<bool(std::int64_t bytes, std::int64_t total)>;

struct Opciones {
  int esperaConexionMs = 10000;    // the time a connect may take
  int esperaRespuestaMs = 30000;   // each answer's wait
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
  // Says goodbye and drops the connection; kSinConexion when there was none.
  Resultado cierra();
  bool abierto() const { return abierto_; }
  // The result of the last abre, cierra, descarga or lista (also of the constructor's abre).
  const Resultado& estado() const { return estado_; }

  // Downloads the remote file into the local path. Written into a temporary file beside it
  // and renamed over it only once complete and verified: on any failure an existing local
  // file is left exactly as it was.
  Resultado descarga(const std::string& remoto, const std::string& local,
                     const Progreso& progreso = Progreso());
  // Lists the remote directory into entradas (emptied first): every name once, sorted by
  // byte value, each marked as a directory or a file.
  Resultado lista(const std::string& remoto, std::vector<Entrada>* entradas);

  // The waits, from the next call on (the connect time from the next abre).
  void setOpciones(const Opciones& opciones);
  const Opciones& opciones() const { return opciones_; }
  // The client of the interface of record underneath (never null).
  BrondelClient& base() { return *c_; }

private:
  Resultado termina(Resultado r);   // records r as estado() and returns it
  Resultado deFallo(int fallo, const std::string& que);
  Resultado rechazo(const std::string& ruta, bool pideDirectorio);

  std::unique_ptr<BrondelClient> c_;
  Opciones opciones_;
  Resultado estado_;
  bool abierto_ = false;
};

}   // namespace brondel

#endif
