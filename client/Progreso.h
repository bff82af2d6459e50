// What brondel shows while it downloads: on a terminal, one line on standard error redrawn
// a few times a second (per file and overall percentage, bytes, rate, time left) and one
// summary line at the end; error lines at any time. Nothing but the error lines when
// standard error is not a terminal or the user asked for quiet. Several connections may
// download at once, each from its own thread: the line shows the files in flight, the rate
// of all of them, and once every size is known the overall percentage and time left.
#ifndef BRONDEL_PROGRESO_H
#define BRONDEL_PROGRESO_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "BrondelCliente.h"

class Progreso {
public:
  explicit Progreso(bool activo);   // activo: redraw and summary wanted
  ~Progreso();

  // The progress callback of connection obrero (from 0), made before its downloads start.
  // Its calls come from the download's polling loop, on every pass, which serves as the
  // clock of the redraws; this object must outlive the downloads it follows.
  brondel::Progreso oyente(int obrero);

  void empieza(int ficheros);   // a batch of this many
  void agrega(int ficheros);    // ... and of this many more, found as a tree is walked
  void fichero(int obrero, int indice, const std::string& nombre);   // file indice starts
  void terminaFichero(int obrero, std::int64_t bytes);               // ... and has ended
  // Writes "brondel: " + texto on its own line, clearing the progress line first.
  void error(const std::string& texto);
  // Writes linea and a newline to standard output, clearing the progress line first (on a
  // terminal both may show on the same screen); the next redraw puts it back.
  void salida(const std::string& linea);
  // The summary line (when active): files fetched, skipped (kept by --no-clobber), failed,
  // bytes, time, rate, the tries again that lost connections took, and the bytes kept in
  // partial files for -c.
  void resumen(int bien, int mal, int reintentos, int saltados = 0, std::int64_t guardados = 0,
               int parciales = 0);

private:
  struct EnCurso {     // the file of one connection
    int indice = -1;   // -1: none
    std::string nombre;
    double porcentaje = 0;
    bool enMarcha = false;   // its stream has started: the client's counts are its own
    std::int64_t bytes = 0;
    std::int64_t tam = -1;
  };
  void estado(int obrero, double porcentaje, bool enMarcha, std::int64_t bytes, std::int64_t tam);
  EnCurso& enCurso(int obrero);
  void dibuja(bool siempre);
  std::vector<const EnCurso*> enVuelo(std::int64_t* bytes, std::int64_t* totalBytes,
                                      int* conocidos);
  std::string lineaTotal(bool todos, std::int64_t van, std::int64_t totalBytes,
                         double velocidad) const;
  void escribe(const std::string& linea, bool fin);   // over the last line, padded
  double segundos() const;

  std::mutex m_;
  bool activo_;
  std::chrono::steady_clock::time_point inicio_;
  std::chrono::steady_clock::time_point ultimoDibujo_;
  bool dibujado_;
  int total_;
  int terminados_;
  int ultimo_;      // the connection whose file started last
  int ultimoFin_;   // ... and whose file ended last
  std::vector<EnCurso> enCurso_;
  std::int64_t hechos_;   // bytes of the files that have ended
  std::size_t anchoPrevio_;
};

#endif
