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
#include "StrArray.h"
#include "protocolo.h"

// Exit codes of the program (listed in --help and brondel(1)).
const int kSalidaBien = 0;
const int kSalidaUso = 1;            // command line, or credentials that cannot be used
const int kSalidaConexion = 2;       // no connection, or not a Brondel server
const int kSalidaPresentacion = 3;   // login refused or unanswered
const int kSalidaDescarga = 4;       // a download or listing failed; any file of several
const int kSalidaLocal = 5;          // the one destination could not be written

// Bounds of a recursive get that no honest server reaches; a hostile one that would make the
// walk endless or the client's memory grow without bound meets one of them first.
struct Limites {
  long porListado = 100000;   // entries (files and directories) in one listing
  int profundidad = 64;       // directory levels below the top of a tree
  long total = 1000000;       // entries in all the listings of one get
};

struct Pedido {
  std::string host;
  int puerto = 0;
  std::string usuario;
  std::vector<std::string> remotos;
  std::string destino;   // -o; "" = none, "-" = standard output
  bool recursivo = false;
  bool silencio = false;
  bool json = false;
  Limites limites;
};

class Sesion {
public:
  // clave: copied, and wiped from this object when it is destroyed.
  Sesion(const Pedido& pedido, const char* clave);
  ~Sesion();   // goodbye on a live connection

  // Connects and logs in; 0, or the exit code of the failure (its message written).
  int abre();
  // Each operand in turn: a file fetched, or with -r a tree walked as it is fetched (a
  // directory listed, made, its files fetched, then its subdirectories, depth first).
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
    std::string motivo;   // why it failed
    bool local = false;   // ... because of a local write
    std::int64_t bytes = 0;
    long long ms = 0;
  };
  // One directory of a tree being walked: its subdirectories still to walk.
  struct Nivel {
    std::string remoto;
    std::string local;
    std::vector<std::string> subdirs;
    std::size_t siguiente = 0;
  };
  // How the listing of one directory of a walk went.
  enum class Listado {
    kHecho,     // listed, made, its files fetched; its subdirectories are to walk
    kNoEsDir,   // the top of the walk is not a directory the server lists: fetched as a file
    kFallido,   // this directory failed (told); the walk goes on
    kFin        // the walk cannot go on: no connection, or a limit was reached (told)
  };

  bool operando(const std::string& operando);   // false: the get cannot go on
  bool recorre(const std::string& remoto, const std::string& local, bool* esDir);
  Listado listaNivel(int profundidad, bool cima, Nivel* n);
  bool listaFallida(const std::string& remoto, bool cima, Listado* r);
  bool dentroDeLimites(const std::string& remoto, int profundidad, long entradas);
  // The names of a listing that can be taken, each once (told when one cannot).
  void depura(const std::string& remoto, StrArray* ficheros, StrArray* subdirs,
              std::vector<std::string>* f, std::vector<std::string>* d);
  std::string creaDirectorio(const std::string& d);   // "" or why it could not be made
  bool fichero(const Trabajo& t);   // false: no connection for it, nor for what follows
  Hecho descarga(const Trabajo& t);
  void compruebaConexion(const Trabajo& t);   // after a failed file
  void anotaJson(const Trabajo& t, const Hecho& h);
  int codigoSalida() const;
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
  int bien_;                   // files fetched
  int mal_;                    // files failed
  bool ultimoLocal_;           // the last failure was a local write
  int noTraidos_;              // files left when the connection could not be made again
  long entradas_;              // entries listed so far in this get
  bool cortado_;               // a listing failed so that the get could not go on
  bool sinMemoria_;            // the get ran out of memory
  std::string motivoSalida_;   // why the -o directory of several sources could not be made
};

#endif
