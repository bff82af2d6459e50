// What brondel tells with -v: each step of a run on standard error with the time since the
// program started ("brondel: [  0.012 s] connected to ..."), and why a connection could not
// be made.
#ifndef BRONDEL_TRAZA_H
#define BRONDEL_TRAZA_H

#include <functional>
#include <string>

#include "BrondelCliente.h"

namespace traza {

// 0: no steps (the default); 1 (-v): the steps; 2 (-vv): also the library's log lines.
void setNivel(int nivel);
int nivel();
// One step, when the level is at least 1: written through the sink, or to standard error.
void paso(const std::string& texto);
// Where the steps go while a progress line is drawn (it clears its line first); an empty
// function restores standard error. The sink gets the line without "brondel: ".
void desvia(std::function<void(const std::string&)> sumidero);

}   // namespace traza

// The reason of a failed connect for people: "connection refused", "timed out", "host name
// not resolved", "network unreachable".
std::string motivoConexion(brondel::Conexion por);

#endif
