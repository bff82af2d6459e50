#ifndef C_LOG_H
#define C_LOG_H

#include <cstdint>

#include "mardek_export.h"

// Receives every log line of the process. Registered through C_app::escucha.
class C_escucha_log {
public:
  // tiempo: seconds since 1970-01-01 UTC. tag and texto are NUL-terminated; texto is already
  // formatted. Called on the thread that logs, possibly from many threads at once.
  virtual void on_log(std::int64_t tiempo, const char* tag, const char* texto) = 0;
};

class MARDEK_API C_log {
public:
  // Longest text delivered to the listener; a longer one is cut (always NUL-terminated).
  static const int kMaxTexto = 1024;
  // printf formatting into a bounded buffer, then one call of the current application's
  // listener (C_app::actual()->escucha). Without a listener the line goes to stderr when the
  // application's eco switch is on, and is dropped otherwise. Safe from any thread.
  // Texts that come from a peer must be passed as arguments ("%s"), never as the format.
  static void log(const char* tag, const char* fmt, ...) MARDEK_PRINTF(2, 3);
  // While on, the lines logged on the calling thread are dropped (a balancer's health check
  // is served as any connection, but its conversation leaves no line). Off on every new
  // thread; lines of other threads are not touched.
  static void callaHilo(bool callado);
};

#endif
