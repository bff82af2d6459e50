#ifndef CSOCK_SVTHREAD_H
#define CSOCK_SVTHREAD_H

#include "mardek_export.h"

class Cescucha_sock_sv;
struct Csock_svThread_impl;

// Listening server: accepts on its own thread and runs one connection process per
// connection on a thread of its own.
class MARDEK_API Csock_svThread {
public:
  static const int kMaxConexionesDefecto = 1024;
  static const int kBacklogMin = 1024;
  static const int kEsperaCierreMs = 5000;

  Csock_svThread();
  // Stops accepting, raises the stop flag of every live connection and waits up to
  // kEsperaCierreMs for their threads.
  ~Csock_svThread();

  // Connection factory; set before liseningThread. Not owned.
  Cescucha_sock_sv* escucha;

  // Listens on ip:port (ip: an IPv4 or IPv6 literal, a host name, or "" / "0.0.0.0" for
  // every address; port 0 picks a free port). reusa: non-zero sets SO_REUSEADDR so a
  // restarted server binds at once. backlog: connects the system may queue; raised to at
  // least kBacklogMin. Non-zero = listening on its own thread.
  int liseningThread(int puerto, const char* ip, int reusa, int backlog);
  int puerto() const;            // the port bound, after liseningThread
  int conexiones() const;        // connections being served now
  void setMaxConexiones(int n);  // over the limit a connection is closed at once
  void setEsperaSocket(int ms);  // attempt wait of accepted sockets (Csock_cl::setEspera)

private:
  Csock_svThread_impl* impl_;
  Csock_svThread(const Csock_svThread&) = delete;
  Csock_svThread& operator=(const Csock_svThread&) = delete;
};

#endif
