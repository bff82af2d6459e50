// Pieces the benchmarks share to run a server in their own process.
#ifndef BENCH_SERVIDOR_BENCH_H
#define BENCH_SERVIDOR_BENCH_H

#include <cstdint>

#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "Csock_svThread.h"

// Drops the server's log lines (one per request or more): they would cost more than they tell.
// Registered for its lifetime only.
class Silencio : public C_app, public C_escucha_log {
public:
  Silencio() { escucha = this; }
  ~Silencio() override { escucha = nullptr; }
  void on_log(std::int64_t, const char*, const char*) override {}
};

// One BrondelManager per connection, sharing one provider (not owned).
class Fabrica : public Cescucha_sock_sv {
public:
  IDataUserProvider* provider = nullptr;
  C_tls* tls = nullptr;   // a server's TLS context (not owned): kExtTLS granted
  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider;
    m->disconnectFlag = flag;
    m->setTls(tls, false);
    return m;
  }
};

#endif
