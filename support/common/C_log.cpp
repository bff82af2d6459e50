#include "C_log.h"

#include <cstdarg>
#include <cstdio>

#include "C_app.h"
#include "plataforma.h"

namespace {
thread_local bool callado = false;
}   // namespace

void C_log::callaHilo(bool c) { callado = c; }

void C_log::log(const char* tag, const char* fmt, ...) {
  if (callado) return;
  char texto[kMaxTexto];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(texto, sizeof texto, fmt ? fmt : "", ap);
  va_end(ap);
  if (n < 0) texto[0] = '\0';
  const char* t = tag ? tag : "";
  C_app* app = C_app::actual();
  if (app && app->escucha) {
    app->escucha->on_log(plat::ahora(), t, texto);
  } else if (!app || app->eco) {
    std::fprintf(stderr, "%-12s %s\n", t, texto);
  }
}
