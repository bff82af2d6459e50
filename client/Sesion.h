// The brondel commands: get (files, trees, standard output), its files shared out over a few
// connections, each with its own login, and ls over one.
#ifndef BRONDEL_SESION_H
#define BRONDEL_SESION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Conexion.h"
#include "protocolo.h"

// Exit codes of the program (listed in --help and brondel(1)).
const int kSalidaBien = 0;
const int kSalidaUso = 1;            // command line, or credentials that cannot be used
const int kSalidaConexion = 2;       // no connection, or not a Brondel server
const int kSalidaPresentacion = 3;   // login refused or unanswered
const int kSalidaDescarga = 4;       // a download or listing failed; any file of several
const int kSalidaLocal = 5;          // the one destination could not be written

// Connections of a get when -j does not say: enough to hide the round trips of a tree of
// small files, few enough to stay far below any server's per-address limit.
const int kConexionesDefecto = 4;
const int kConexionesMax = 64;

struct Pedido {
  std::string host;
  int puerto = 0;
  std::string usuario;
  std::vector<std::string> remotos;
  std::string destino;   // -o; "" = none, "-" = standard output
  bool recursivo = false;
  bool silencio = false;
  bool json = false;
  int reintentos = 2;   // --retries: tries again of a file or listing that a connection lost
  int conexiones = kConexionesDefecto;   // -j: connections that share the files of a get
  bool noClobber = false;                // an existing destination is kept, the file skipped
  int esperaConexionMs = 0;              // 0 = the library's default
  int esperaMs = 0;                      // each answer's wait; 0 = the library's default
};

class Sesion {
public:
  // clave: copied, and wiped from this object when it is destroyed.
  Sesion(const Pedido& pedido, const char* clave);
  ~Sesion();   // goodbye on every live connection

  int get();
  int ls();

private:
  // The files of a get, counted.
  struct Cuenta {
    int bien = 0;
    int mal = 0;
    int saltados = 0;
    bool local = false;   // the last failure was a local write
  };
  struct Reparto;   // the files not taken yet by a connection

  bool planea(std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos);
  bool arbol(const std::string& remoto, const std::string& local, std::vector<std::string>* dirs,
             std::vector<Trabajo>* trabajos, bool* esDir);
  void creaDirectorios(const std::vector<std::string>& dirs, std::vector<Trabajo>* trabajos);
  Cuenta descargaTodos(const std::vector<Trabajo>& trabajos, class Progreso* progreso);
  // Connection k takes files until none is left or it can no longer be made.
  void trabaja(int k, const std::vector<Trabajo>& trabajos, Reparto* reparto, Cuenta* cuenta);
  void anotaJson(const Trabajo& t, const Hecho& h);
  int codigoSalida(bool planeado, const Cuenta& c, std::size_t trabajos) const;
  void error(const std::string& texto);
  Conexion& principal() { return *conexiones_.front(); }

  const Pedido& pedido_;
  char clave_[kLenTexto];
  std::vector<std::unique_ptr<Conexion>> conexiones_;   // [0] lists, and is the only one of ls
  class Progreso* progreso_;                            // during get; not owned
  std::mutex m_;     // the counts and the lines on standard output
  int fallosPlan_;   // directories that could not be listed or made, names skipped
};

#endif
