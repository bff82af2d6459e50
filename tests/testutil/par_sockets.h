// A connected pair of package sockets over 127.0.0.1, for tests of code that talks on one.
#ifndef PAR_SOCKETS_H
#define PAR_SOCKETS_H

#include <memory>

#include "Csock_cl.h"

class Csock_svThread;
struct ParSockets_prestamo;

// cliente connects to a Csock_svThread listening on a free port; servidor is the socket it
// accepted, lent to the test by its connection process until the pair is destroyed.
class ParSockets {
public:
  ParSockets();
  ~ParSockets();
  bool ok() const { return servidor != nullptr && cliente.conectado(); }

  Csock_cl cliente;
  Csock_cl* servidor;   // owned by the listening server; null when the pair failed

private:
  std::unique_ptr<ParSockets_prestamo> prestamo_;
  std::unique_ptr<Csock_svThread> sv_;
  ParSockets(const ParSockets&) = delete;
  ParSockets& operator=(const ParSockets&) = delete;
};

#endif
