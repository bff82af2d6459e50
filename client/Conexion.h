// One connection of brondel and its login, and the files and listings fetched over it. A
// file or listing that a dropped connection, a stall or a missing answer cost is tried again
// over a new connection with a new login (a few times, after a growing pause), and so is a
// login the server could not check now; a connection that a failed file took down is made
// again before the next file.
#ifndef BRONDEL_CONEXION_H
#define BRONDEL_CONEXION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BrondelCliente.h"

struct Pedido;

// One file of a get.
struct Trabajo {
  std::string remoto;
  std::string local;    // "-" = standard output
  std::string error;    // set: fails without being fetched, with this message
  bool errorLocal;      // ... because its local directory could not be made
  bool sigue = false;   // an earlier try of this run kept its partial file: continued
  std::string parcial = std::string();   // ... that one
  bool conTiempo = false;                // the server's modification time is known:
  std::int64_t tiempoNs = 0;             // given to the file once it is in place
};

// What became of one file.
struct Hecho {
  bool ok = false;
  bool saltado = false;    // --no-clobber kept the destination
  std::string motivo;      // why it failed
  const char* tipo = "";   // ... in one word, for --json ("refused", "connect", "local", ...)
  bool local = false;      // ... because of a local write
  std::int64_t bytes = 0;
  long long ms = 0;
  int reintentos = 0;             // tries again
  bool sinConexion = false;       // no connection could be made for it: not fetched at all
  bool interrumpido = false;      // Ctrl+C stopped it
  std::int64_t desde = 0;         // bytes of it that a partial file already held (last try)
  bool parcialGuardado = false;   // its partial file was kept, to be continued with -c
  std::string parcial;            // ... that one
};

// Whether the user asked the program to stop (Ctrl+C).
bool interrumpido();

// A failure's kind in one word, as --json gives it: "refused", "not_found", "directory",
// "connect", "timeout", "dropped", "stalled", "incomplete", "protocol", "local",
// "interrupted", "unavailable", "argument".
const char* tipoFallo(brondel::Fallo f);

class Conexion {
public:
  typedef std::function<void(const std::string&)> Avisa;
  // clave: not copied, must outlive this object. avisa: writes one error line. numero: the
  // label of this connection's -v steps ("[2] login accepted"); 0 = none.
  Conexion(const Pedido& pedido, const char* clave, Avisa avisa, int numero = 0);
  ~Conexion();   // goodbye on a live connection

  // Connects and logs in; 0, or the exit code of the failure (its message written unless
  // callado). A login the server could not check now is kSalidaConexion; with reintenta it
  // is tried again over a new connection, as a lost connection is (the growing pause, at
  // most --retries times).
  int abre(bool callado = false, bool reintenta = false);
  bool conectado() const { return conectado_ && cliente_.abierto(); }
  // The last file or listing failed because the connection could not be made again.
  bool sinServidor() const { return sinServidor_; }
  void perdida() { conectado_ = false; }   // the library closed it

  // One file with its tries again; hechos: tries it already had (in a batch).
  Hecho trae(const Trabajo& t, int hechos = 0);
  // Whether this connection takes batches: up and granted the batch extension.
  bool porLotes() const;
  // Several files (each to a file destination, nothing failed in planning) in batches, the
  // server streaming them back to back; fin tells each one's end, on this thread: as it
  // ends, when it arrived or failed for good, else after the batch. A file that a lost
  // connection or a missing answer cost is then fetched on its own with trae (its tries
  // again, its partial file). Each file's bytes go to the progress function as they come.
  void lote(const std::vector<const Trabajo*>& ts, const std::function<void(std::size_t)>& empieza,
            const std::function<void(std::size_t, const Hecho&)>& fin);
  // The listing with its tries again; false with the failure in fallo().
  bool lista(const std::string& remoto, std::vector<brondel::Entrada>* entradas);
  // The kind of the last failure of abre, a file or a listing.
  brondel::Fallo fallo() const { return fallo_; }
  // A walk of the tree below cima follows: where the server grants it, the first lista of
  // cima asks for the listings of the whole tree at once, and each later lista of a
  // directory below it is answered from them (in the walk's order: depth first, by byte
  // value) while they last; the others are asked for one by one. finArbol: the walk is
  // over; what is left of those listings is read, so that the connection can take other
  // requests (or it is closed).
  void empiezaArbol(const std::string& cima);
  void finArbol();
  void dejaArbol();   // the rest of the tree's listings is not wanted: the connection is closed
  bool enArbol() const { return arbol_.activo; }   // no other request may go out meanwhile
  int reintentos() const { return reintentos_; }   // of logins, files and listings, in all
  // Whether the server gives the listings' attributes and the files' digests.
  bool atributos() const { return conectado() && cliente_.extensiones().atributos; }
  // The digests of the remote files, in order; false with the failure in fallo().
  bool resumenes(const std::vector<std::string>& remotos, std::vector<brondel::Resumen>* r);

  // The label of this connection's -v steps from now on; 0 = none.
  void numera(int numero) { etiqueta_ = numero > 0 ? "[" + std::to_string(numero) + "] " : ""; }
  // Where the progress of this connection's downloads goes (called on its thread).
  // With --limit-rate, every connection's bytes are paced there, against one budget for all.
  void sigue(brondel::Progreso progreso);
  std::string servidor() const;   // HOST:PORT as the messages show it
  // The partial file an earlier try of this run kept for t (t.sigue); "" without one. Its
  // note, which names its source, is this + ".origen".
  static std::string parcialDe(const Trabajo& t) { return t.sigue ? t.parcial : ""; }
  static std::int64_t bytesDelParcial(const std::string& parcial);   // 0 without one
  // The partial files left by earlier runs, shared by the connections of a get (not owned;
  // null: this connection looks for them on its own).
  void usaParciales(class Parciales* p) { parciales_ = p; }

private:
  Hecho descarga(const Trabajo& t, const std::string& parcial);
  // The partial file of t's destination, made ready for the first try: with -c the one an
  // earlier run left of this same source, else a new one with its note (one of this same
  // source left before goes: the file starts again). false when none can be made (*motivo).
  bool preparaParcial(const Trabajo& t, std::string* parcial, std::string* motivo);
  std::string origen(const Trabajo& t) const;   // what the note of a partial file holds
  // Keeps t's partial file for -c or removes it, after its last try (h); reanudable: the
  // server resumes and the try ended in a way a new one continues.
  void guardaParcial(const Trabajo& t, const std::string& parcial, const std::string& nota,
                     bool reanudable, Hecho* h) const;
  int abreUna(bool callado);   // one connection and login
  bool conecta();              // the connection, made again when it is down
  void pausa(int intento);     // before try intento (1 = the first try again)
  // The message of a failed file.
  std::string porQue(const Trabajo& t, const brondel::Resultado& r) const;
  void paso(const std::string& texto) const;   // a -v step, labelled

  // The state of a batch and lote's steps: a file's end, the partial files kept, the ends
  // told after the batch, the tries again.
  struct Lote;
  Hecho cuentaDelLote(const Lote& l, std::size_t i, brondel::Fallo f, long long ms) const;
  void guardaDelLote(Lote& l);
  std::vector<std::size_t> cierraDelLote(const Lote& l, long long ms,
                                         const std::function<void(std::size_t, const Hecho&)>& fin,
                                         std::size_t* enVuelo);
  void repiteDelLote(const Lote& l, const std::vector<std::size_t>& otraVez, std::size_t enVuelo,
                     const std::function<void(std::size_t)>& empieza,
                     const std::function<void(std::size_t, const Hecho&)>& fin);

  // The listings of one tree as they come (one read ahead of the walk at most).
  struct Arbol {
    bool pedido = false;   // the walk began: its first listing asks for the tree
    bool activo = false;   // listings are coming
    std::string cima;
    struct Marco {
      std::string ruta;
      std::vector<std::string> subdirs;
      std::size_t siguiente = 0;
    };
    std::vector<Marco> pila;   // the server's way down to the next listing
    bool primero = false;      // the next listing is cima's
    bool retenido = false;     // one listing read and not yet asked for: ruta, listado, e
    std::string ruta;
    bool listado = false;
    std::vector<brondel::Entrada> e;   // as the server sent them
    long entradas = 0;
  };
  int deArbol(const std::string& remoto, std::vector<brondel::Entrada>* entradas);
  bool siguienteDelArbol();

  const Pedido& pedido_;
  const char* clave_;
  Avisa avisa_;
  brondel::Cliente cliente_;
  brondel::Progreso progreso_;
  brondel::Fallo fallo_;
  bool conectado_;
  bool sinServidor_;
  int reintentos_;
  std::string motivoLimite_;   // why the server refused the last connection for a limit
  std::string etiqueta_;       // "[2] ", or ""
  std::int64_t enSalida_;      // bytes of the file in hand that reached standard output
  Arbol arbol_;
  class Parciales* parciales_;
};

#endif
