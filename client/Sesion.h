// The brondel commands: get (files, trees, standard output), its files shared out over a few
// connections, each with its own login, and ls over one.
#ifndef BRONDEL_SESION_H
#define BRONDEL_SESION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Confianza.h"
#include "Conexion.h"
#include "Parciales.h"
#include "protocolo.h"

class C_tls;

// Exit codes of the program (listed in --help and brondel(1)).
const int kSalidaBien = 0;
const int kSalidaUso = 1;              // command line, or credentials that cannot be used
const int kSalidaConexion = 2;         // no connection, not a Brondel server, or login not checked
const int kSalidaPresentacion = 3;     // login refused or unanswered
const int kSalidaDescarga = 4;         // a download or listing failed; any file of several
const int kSalidaLocal = 5;            // the one destination could not be written
const int kSalidaInterrumpido = 130;   // Ctrl+C: stopped at once

// Connections of a get when -j does not say: enough to hide the round trips of a tree of
// small files, few enough to stay far below any server's per-address limit.
const int kConexionesDefecto = 4;
const int kConexionesMax = 64;

// Files of a tree that its walk lists ahead of the connections fetching them, at most.
const std::size_t kEnCola = 4096;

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
  int reintentos = 2;   // --retries: tries again of a file or listing that a connection lost
  int conexiones = kConexionesDefecto;   // -j: connections that share the files of a get
  bool noClobber = false;                // an existing destination is kept, the file skipped
  int esperaConexionMs = 0;              // 0 = the library's default
  int esperaMs = 0;                      // each answer's wait; 0 = the library's default
  Limites limites;
  bool continua = false;         // -c: partial files of the same source are continued
  bool sinExtensiones = false;   // --no-extensions: the plain conversation only
  bool largo = false;            // ls -l: size, time and permissions of each entry
  std::int64_t limite = 0;       // --limit-rate: bytes per second for all connections; 0 none
  // --tls / Tls: "require", "auto", "off"; "" = the library's default (auto on loopback,
  // require elsewhere). A host pinned in known_hosts is "require".
  std::string tls;
  std::shared_ptr<C_tls> contextoTls;   // shared by the run's connections (session resumed)
  Confianza* confianza = nullptr;       // the judge of certificates; not owned
  // The server operand and the -u and --key-file options as they were given, for the
  // commands a message suggests ("-u ana --key-file k demo").
  std::string repite;
  // The alias of the configuration file closest to a host name that could not be
  // resolved, when one is close ("" otherwise): a typo is answered with it.
  std::string aliasCercano;
};

class Sesion {
public:
  // clave: copied, and wiped from this object when it is destroyed.
  Sesion(const Pedido& pedido, const char* clave);
  ~Sesion();   // goodbye on every live connection

  // Each operand in turn: a file, or with -r a tree walked as it is fetched (a directory
  // listed on the first connection, made, its files shared out over the connections, then
  // its subdirectories, depth first, listed while the other connections fetch).
  int get();
  int ls();
  // The files of a plan made elsewhere (a mirror), shared out over the connections as get
  // shares them, each told as get tells it, without get's summary; the exit code as get's.
  // The first connection must be open (conexion().abre).
  int traeLista(const std::vector<Trabajo>& trabajos);
  Conexion& conexion() { return principal(); }
  int traidos() const { return cuenta_.bien; }
  int fallidos() const { return cuenta_.mal + fallosPlan_; }
  bool interrumpida() const { return interrumpido_; }
  // The server's modification time of the remote file (or directory) r, from its
  // directory's listing, asked once for operands of one directory in a row, where the server
  // gives attributes; false when it is not known (and nothing is said).
  bool tiempoRemoto(const std::string& r, bool directorio, std::int64_t* tiempo);
  // A failure of the plan made elsewhere, counted as get counts one of its own.
  void fallaPlan() { ++fallosPlan_; }

private:
  // The files of a get, counted.
  struct Cuenta {
    int bien = 0;
    int mal = 0;
    int saltados = 0;
    bool local = false;   // the last failure was a local write
  };
  struct Reparto;   // the files not taken yet by a connection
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

  std::string dosParaUno() const;   // why two sources would take one destination; "" if not
  bool operando(const std::string& operando);   // false: the get cannot go on
  bool recorre(const std::string& remoto, const std::string& local, bool* esDir);
  Listado listaNivel(int profundidad, bool cima, Nivel* n);
  bool listaFallida(const Nivel& n, bool cima, Listado* r);
  bool dentroDeLimites(const Nivel& n, int profundidad, long entradas);
  // Where operand r (a remote path) goes, and the top of its tree (see operando).
  std::string destinoDe(const std::string& r, std::string* cima) const;
  // The names of a listing that can be taken, each once (told when one cannot).
  void depura(const std::string& remoto, const std::string& local,
              std::vector<brondel::Entrada>* entradas, std::vector<std::string>* f,
              std::vector<std::string>* d);
  std::string creaDirectorio(const std::string& d);   // "" or why it could not be made

  // The share-out: files into the queue, more connections while there are files for them,
  // the first connection taking files until the queue is empty (false: files are left
  // that no connection can take).
  void encola(const Trabajo& t);
  void sumaObreros();
  bool vacia(std::size_t hasta = 0);
  bool alivia();
  // Connection k (from 1) logs in and takes files until none is left and none will come,
  // or until it can no longer be made.
  void trabaja(int k, Conexion* c);
  void termina();   // no more files will come; the connections end when the queue is empty

  bool suelto(const Trabajo& t) const;   // a file taken on its own, never in a batch
  std::vector<std::pair<int, Trabajo>> toma(Conexion& c);   // with the queue's lock held
  bool ficheros(int k, Conexion& c, std::vector<std::pair<int, Trabajo>>* tomados);
  bool anota(int k, int i, const Trabajo& t, const Hecho& h);
  // File i's JSON line, written once those of the files before it are (the lines come in
  // the order of the files whatever the connection that fetched each); with m_ held.
  void anotaJson(int i, const Trabajo& t, const Hecho& h);
  // The JSON line of something the get could not fetch (a listing, a name, an operand or a
  // file it never reached), in its place among the files'; with m_ held.
  void noTraido(const Trabajo& t, const char* tipo, const std::string& motivo);
  void vaciaJson();   // the lines still held, in order (files never fetched have none)
  void escribeJson(const std::string& linea);
  int codigoSalida() const;
  // The share-out around planifica, which puts the files in the queue (conocidos: how many
  // are known from the start, for the progress line); the summary when asked for.
  int reparte(int conocidos, bool resumen, const std::function<void()>& planifica);
  void cierraPendientes();   // reparte's ends: what was never fetched
  void avisaParciales();     // and how to go on
  void poneTiempos();        // the directories' times, after their contents
  void error(const std::string& texto);
  Conexion& principal() { return *conexiones_.front(); }

  const Pedido& pedido_;
  char clave_[kLenTexto];
  mutable Parciales viejos_;   // the partial files of earlier runs (read as needed)
  std::vector<std::unique_ptr<Conexion>> conexiones_;   // [0] lists, and is the only one of ls
  std::vector<std::thread> hilos_;                      // of connections 1 and after
  std::unique_ptr<Reparto> reparto_;                    // during get
  class Progreso* progreso_;                            // during get; not owned
  std::mutex m_;                   // the counts and the lines on standard output
  Cuenta cuenta_;                  // files fetched and failed
  int fallosPlan_;                 // directories that could not be listed or made, names skipped
  int vistos_;                     // files put in the queue so far
  long entradas_;                  // entries listed so far in this get
  bool cortado_;                   // a listing failed so that the get could not go on
  std::atomic<bool> sinMemoria_;   // the get ran out of memory
  std::string motivoSalida_;       // why the -o directory of several sources could not be made
  bool interrumpido_;              // Ctrl+C stopped the get
  bool sinServidor_;               // the get stopped: no connection could be made again
  std::string avisoPrincipal_;     // the last error the first connection told
  int parciales_;                  // partial files kept for -c
  std::int64_t bytesGuardados_;    // ... and the bytes they hold
  // The directories made by a walk and the server's times for them, set once every file is in.
  std::vector<std::pair<std::string, std::int64_t>> tiemposDirs_;
  std::map<int, std::string> jsonEnEspera_;
  int jsonSiguiente_;
  std::size_t hechos_ = 0;   // operands taken (the last one may have been cut short)
  // The times of the entries of the last directory whose listing gave an operand its time.
  struct TiemposPadre {
    bool listado = false;
    std::string padre;
    std::map<std::string, std::int64_t> tiempos;   // directories' names after a '/'
  } tiemposPadre_;
};

#endif
