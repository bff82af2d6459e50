// The brondel commands over one connection and one login: get (files, trees, standard
// output) and ls. A connection that a failed file took down is made again, with a new
// login, before the next file.
#ifndef BRONDEL_SESION_H
#define BRONDEL_SESION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "protocolo.h"

// Exit codes of the program (listed in --help and brondel(1)).
const int kSalidaBien = 0;
const int kSalidaUso = 1;            // command line, or credentials that cannot be used
const int kSalidaConexion = 2;       // no connection, or not a Brondel server
const int kSalidaPresentacion = 3;   // login refused or unanswered
const int kSalidaDescarga = 4;       // a download or listing failed; any file of several
const int kSalidaLocal = 5;          // the one destination could not be written

struct Pedido {
  std::string host;
  int puerto = 0;
  std::string usuario;
  std::vector<std::string> remotos;
  std::string destino;   // -o; "" = none, "-" = standard output
  bool recursivo = false;
  bool silencio = false;
  bool json = false;
  bool noClobber = false;     // an existing destination is kept, the file skipped
  int esperaConexionMs = 0;   // 0 = the library's default
  int esperaMs = 0;           // each answer's wait; 0 = the library's default
};

class Sesion {
public:
  // clave: copied, and wiped from this object when it is destroyed.
  Sesion(const Pedido& pedido, const char* clave);
  ~Sesion();   // goodbye on a live connection

  // Connects and logs in; 0, or the exit code of the failure (its message written).
  int abre();
  int get();
  int ls();

private:
  struct Trabajo {
    std::string remoto;
    std::string local;   // "-" = standard output
    std::string error;   // set: fails without being fetched, with this message
    bool errorLocal;     // ... because its local directory could not be made
  };

  // What became of one file.
  struct Hecho {
    bool ok = false;
    bool saltado = false;   // --no-clobber kept the destination
    std::string motivo;     // why it failed
    bool local = false;     // ... because of a local write
    std::int64_t bytes = 0;
    long long ms = 0;
  };
  // The files of a get, counted.
  struct Cuenta {
    int bien = 0;
    int mal = 0;
    int saltados = 0;
    bool local = false;   // the last failure was a local write
  };

  bool planea(std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos);
  bool arbol(const std::string& remoto, const std::string& local, std::vector<std::string>* dirs,
             std::vector<Trabajo>* trabajos, bool* esDir);
  void creaDirectorios(const std::vector<std::string>& dirs, std::vector<Trabajo>* trabajos);
  Cuenta descargaTodos(const std::vector<Trabajo>& trabajos, class Progreso* progreso);
  Hecho descarga(const Trabajo& t);
  void compruebaConexion(const Trabajo& t);   // after a failed file
  void anotaJson(const Trabajo& t, const Hecho& h);
  int codigoSalida(bool planeado, const Cuenta& c, std::size_t trabajos) const;
  bool reabre();   // after a failed file: the same connection if it still answers
  std::string porQue(const Trabajo& t) const;   // the message of a failed file
  std::string servidor() const;                 // HOST:PORT as the messages show it
  void error(const std::string& texto);

  const Pedido& pedido_;
  char clave_[kLenTexto];
  BrondelClient cliente_;
  bool conectado_;
  class Progreso* progreso_;   // during get; not owned
  int fallosPlan_;             // directories that could not be listed or made, names skipped
};

#endif
