// Log lines of the client side of a download, written in one place for every client that
// reports them (the batch downloader, the one-shot client of the program).
#ifndef LOG_CLIENTE_H
#define LOG_CLIENTE_H

#include "C_log.h"

const char* const kTagCliente = "PideFile";

inline void logErrorConexion(const char* ip, int puerto) {
  C_log::log(kTagCliente, "Error al conectar a: %s:%ld", ip, static_cast<long>(puerto));
}
inline void logErrorPresentacion(const char* user) {
  C_log::log(kTagCliente, "Error al presentarse a: %s", user);
}
inline void logErrorDescarga(const char* origen, const char* destino) {
  C_log::log(kTagCliente, "Error al descargar %s en %s", origen, destino);
}
inline void logErrorDespedida(const char* ip, int puerto) {
  C_log::log(kTagCliente, "Error al desconectar a: %s:%ld", ip, static_cast<long>(puerto));
}
inline void logFinalFeliz() { C_log::log(kTagCliente, "final Feliz"); }

#endif
