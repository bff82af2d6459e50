#include "C_app.h"

#include <atomic>

namespace {
std::atomic<C_app*> g_app{nullptr};
}

C_app::C_app() : escucha(nullptr), eco(1), previa_(g_app.load()) { g_app.store(this); }

C_app::~C_app() {
  C_app* yo = this;
  g_app.compare_exchange_strong(yo, previa_);
}

C_app* C_app::actual() { return g_app.load(); }
