#ifndef C_CONSOLA_H
#define C_CONSOLA_H

#include <cstddef>
#include <cstdint>

#include "mardek_export.h"

// The console of a program: standard output written line by line, a wait for a key, and
// the local time in the console's format.
class MARDEK_API C_consola {
public:
  static const int kLenHora = 20;   // "%Y-%m-%d %H:%M:%S" and the terminator

  // Writes n bytes to standard output as they are (no LF -> CR LF translation), in one
  // system write, after whatever stdio still holds for it. Lines of up to a few KiB leave
  // whole even when several threads write at once. true = everything written.
  static bool escribe(const char* datos, std::size_t n);
  // Waits for one key when standard input is a terminal (console). Returns at once when
  // it is not (a file, a pipe, /dev/null or NUL) or has reached its end, so scripts never
  // wait.
  static void pausa();
  // For a program that must outlive its console: a standard output that nobody reads any
  // more (a closed pipe) makes escribe fail instead of ending the process. Only programs
  // call it; the libraries leave the process's signal handling alone.
  static void protegeSalida();
  // For a server that stops cleanly: from this call on, the first stop request (SIGTERM or
  // SIGINT on POSIX; Ctrl+C, Ctrl+Break or closing the console on Windows) is only noted,
  // for esperaParada; a second one ends the process at once, as it would without the call.
  // On Windows a closed console still ends the process about 5 s after the request. Only
  // programs call it, from their main thread.
  static void atiendeParada();
  // Waits up to ms for a stop request; true when one has come, now or before. Without
  // atiendeParada, only waits.
  static bool esperaParada(int ms);
  // The program's arguments in UTF-8, the encoding of every path and text in this system:
  // argc texts and a null. On POSIX argv itself; on Windows copies read again from the wide
  // command line (argv there is in the ANSI code page, which loses what it cannot hold),
  // alive until the process ends, or argv when the command line does not match it.
  static char** argumentos(int argc, char** argv);
  // Overwrites a command-line argument in place with NULs, so that the process list
  // no longer shows it. The caller copies it first.
  static void borraArgumento(char* arg);
  // Overwrites n bytes with zeros in a way the compiler keeps (keys in local buffers).
  static void borra(void* p, std::size_t n);
  // Formats t (seconds since 1970-01-01 UTC) as local time "%Y-%m-%d %H:%M:%S" into hora
  // (kLenHora bytes). false, with hora empty, when t cannot be converted.
  static bool hora(std::int64_t t, char* hora);

  // ---- for interactive client programs ----
  // Standard streams, as esTerminal names them.
  static const int kEntrada = 0;
  static const int kSalida = 1;
  static const int kError = 2;
  // Whether the standard stream flujo is a terminal (on Windows a console: files, pipes and
  // NUL are not, although the C runtime's isatty takes NUL for one).
  static bool esTerminal(int flujo);
  // Columns of the terminal on standard error; 0 when it is none or they are unknown.
  static int columnas();
  // Writes n bytes to standard error as they are, in one system write. true = all written.
  static bool escribeError(const char* datos, std::size_t n);
  // Shows aviso on standard error and reads one line from standard input, which must be a
  // terminal, without echo; the echo is restored before it returns. The line without its
  // end goes into buf (n bytes, always NUL-terminated). false, with buf wiped, when input is
  // not a terminal, at its end, on an error, or when the line does not fit into buf.
  static bool leeOculto(const char* aviso, char* buf, std::size_t n);
};

#endif
