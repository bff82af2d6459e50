// What brondel shows while it downloads: on a terminal, one line on standard error redrawn
// a few times a second (per file and overall percentage, bytes, rate, time left) and one
// summary line at the end; error lines at any time. Nothing but the error lines when
// standard error is not a terminal or the user asked for quiet.
#ifndef BRONDEL_PROGRESO_H
#define BRONDEL_PROGRESO_H

#include <chrono>
#include <cstdint>
#include <string>

#include "BrondelClient.h"

class Progreso : public BrondelClientLisener {
public:
  // activo: redraw and summary wanted. cliente: queried for the bytes of the download that
  // runs; not owned.
  Progreso(bool activo, BrondelClient* cliente);

  void empieza(int ficheros);                            // a batch of this many files
  void fichero(int indice, const std::string& nombre);   // file indice (from 0) starts
  void terminaFichero(std::int64_t bytes);               // ... and has ended
  // Writes "brondel: " + texto on its own line, clearing the progress line first.
  void error(const std::string& texto);
  // The summary line (when active): files fetched, skipped (kept by --no-clobber), failed,
  // bytes, time, rate.
  void resumen(int bien, int mal, int saltados = 0);

  // From the download: the percentage, and the question asked on every pass of its 10 ms
  // loop, which serves as the clock of the redraws. Never cancels.
  void setStatus(double porcentaje) override;
  bool cancelTransfer() override;

private:
  void dibuja(bool siempre);
  void escribe(const std::string& linea, bool fin);   // over the last line, padded
  double segundos() const;

  bool activo_;
  BrondelClient* cliente_;
  std::chrono::steady_clock::time_point inicio_;
  std::chrono::steady_clock::time_point ultimoDibujo_;
  bool dibujado_;
  int total_;
  int indice_;
  std::string nombre_;
  double porcentaje_;
  bool enMarcha_;         // the current file's stream has started: its counts are its own
  std::int64_t hechos_;   // bytes of the files that have ended
  std::size_t anchoPrevio_;
};

#endif
