// One connection of brondel and its login, and the files and listings fetched over it. A
// file or listing that a dropped connection, a stall or a missing answer cost is tried again
// over a new connection with a new login (a few times, after a growing pause); a connection
// that a failed file took down is made again before the next file.
#ifndef BRONDEL_CONEXION_H
#define BRONDEL_CONEXION_H

#include <cstdint>
#include <functional>
#include <string>

#include "BrondelClient.h"
#include "StrArray.h"

struct Pedido;

// One file of a get.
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
  int reintentos = 0;         // tries again
  bool sinConexion = false;   // no connection could be made for it: not fetched at all
};

class Conexion {
public:
  typedef std::function<void(const std::string&)> Avisa;
  // clave: not copied, must outlive this object. avisa: writes one error line.
  Conexion(const Pedido& pedido, const char* clave, Avisa avisa);
  ~Conexion();   // goodbye on a live connection

  // Connects and logs in; 0, or the exit code of the failure (its message written unless
  // callado).
  int abre(bool callado = false);
  bool conectado() const { return conectado_; }
  void perdida() { conectado_ = false; }   // the library closed it

  // One file with its tries again.
  Hecho trae(const Trabajo& t);
  // listaDir with its tries again; false with the failure in cliente().getFallo().
  bool lista(const std::string& remoto, StrArray* ficheros, StrArray* subdirs);
  int reintentos() const { return reintentos_; }   // of files and listings, in all

  BrondelClient& cliente() { return cliente_; }
  std::string servidor() const;   // HOST:PORT as the messages show it

private:
  Hecho descarga(const Trabajo& t);
  bool esDirectorio(const std::string& remoto);   // listed as one, after a refusal
  bool conecta();                                 // the connection, made again when it is down
  void pausa(int intento);                        // before try intento (1 = the first try again)
  void compruebaConexion(const Trabajo& t);       // after a failed file
  std::string porQue(const Trabajo& t) const;     // the message of a failed file

  const Pedido& pedido_;
  const char* clave_;
  Avisa avisa_;
  BrondelClient cliente_;
  bool conectado_;
  int reintentos_;
};

#endif
