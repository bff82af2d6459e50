#ifndef CSOCK_SVTHREAD_H
#define CSOCK_SVTHREAD_H

#include "mardek_export.h"

class Cescucha_sock_sv;
class Crespuesta_rechazo;
struct Csock_svThread_impl;

// Listening server: accepts on its own thread and runs one connection process per
// connection on a thread of its own (docs/PROTOCOL.md, section 1.3).
//
// Per accepted connection, on the listener's thread: its peer address is logged (under
// "Csock_svThread"); over the connection limit or the limit per address the connection is
// closed at once (log line), or with setRespuestaRechazo, on a thread of its own, once its
// first package has come (within kEsperaRechazoMs) and been answered as that says;
// otherwise the factory's
// crea_proceso(&caida) is called, and a null result closes the connection. The process gets
// a Csock_cl that owns the accepted socket, with a stop flag of its own (never null), the
// drop flag caida (setFlagCaida: raised when the peer closes or the connection fails, and by
// para) and the attempt wait of setEsperaSocket. Then, on the connection's own thread: run(), delete
// the process, delete the socket.
//
// Behind a balancer (setBalanceadores): a connection from a listed address must begin with
// a PROXY header (cabecera_proxy.h), read on the connection's thread within
// kEsperaCabeceraMs before the process runs; without a valid one it is closed (log line).
// The client the header names is then the peer: it is counted against the limit per address
// and named in the lines ("Conexion aceptada de <client> por balanceador <address>", and
// Csock_cl::direccion). A header that names no client, or names as the client the very
// connection it came on (the balancer's address and port), is the balancer's health check:
// the process runs as for any connection, with every line of its thread dropped
// (C_log::callaHilo); their number goes into one line every setIntervaloSondeos ms, when
// non-zero, and at para. From any other address nothing is read ahead of the packages: a
// header sent from there is taken as a package length, which is over the package limit.
class MARDEK_API Csock_svThread {
public:
  static const int kMaxConexionesDefecto = 1024;
  static const int kBacklogMin = 1024;
  static const int kEsperaCierreMs = 5000;
  static const int kMaxPorDireccionDefecto = 64;
  static const int kEsperaCabeceraMs = 10000;
  static const int kIntervaloSondeosDefecto = 300000;
  // Why a connection was refused (Cescucha_sock_sv::respuestaRechazo).
  static const int kRechazoPorDireccion = 1;   // the limit per address
  static const int kRechazoTotal = 2;          // the connection limit
  // A refused connection is held this long at most for its first package, which the
  // factory may answer; at most kMaxRechazos at once, those over it closed at once.
  static const int kEsperaRechazoMs = 2000;
  static const int kMaxRechazos = 32;

  Csock_svThread();
  // para(0).
  ~Csock_svThread();

  // Stops accepting (the listening socket is closed at once). With graciaMs > 0 it then
  // raises the drop flag of every live connection, so that each ends after the request in
  // hand (a download in flight goes on), and waits up to graciaMs for them. Then raises the
  // stop flag of those still running, which cuts what they do (one log line says how many),
  // and waits up to kEsperaCierreMs for their threads. A thread still running then is left
  // to end on its own; its socket, process and flags stay valid until it does. The server
  // does not listen again. Not from a connection thread.
  void para(int graciaMs);

  // Connection factory; set before liseningThread. Not owned.
  Cescucha_sock_sv* escucha;

  // Listens on ip:port (ip: an IPv4 or IPv6 literal, a host name, "0.0.0.0" for every IPv4
  // address or "" for every address; port 0 picks a free port). reusa: non-zero sets
  // SO_REUSEADDR so a restarted server binds at once. backlog: completed connects the system
  // may hold before they are accepted; raised to at least kBacklogMin so a burst of a few
  // hundred simultaneous connects is held. The program's (port, ip, 1, 41) thus means reuse
  // on, backlog 41 raised to 1024. Non-zero = listening on its own thread; 0 = could not
  // bind (logged), already started, or stopped.
  int liseningThread(int puerto, const char* ip, int reusa, int backlog);
  // liseningThread's reusa and the program's backlog by name:
  // liseningThread(puerto, ip, kReusa, kColaPrograma) is the program's (puerto, ip, 1, 41).
  enum Reuso { kNoReusa = 0, kReusa = 1 };
  enum { kColaPrograma = 41 };
  int puerto() const;       // the port bound, after liseningThread; -1 before
  int conexiones() const;   // connections being served now
  // At most n connections at once (default kMaxConexionesDefecto; 0 refuses every one).
  // Any thread; applies to connections accepted afterwards.
  void setMaxConexiones(int n);
  // Attempt wait of sockets accepted afterwards (Csock_cl::setEspera). Any thread.
  void setEsperaSocket(int ms);
  // The connection limit in force: that of setMaxConexiones, lowered at liseningThread to
  // what the descriptor limit carries (raised first to the hard limit where there is one).
  int maxConexiones() const;
  // At most n connections at once from one peer address (default kMaxPorDireccionDefecto;
  // 0 refuses every one); one over it is closed at once with a log line naming the address.
  void setMaxPorDireccion(int n);
  // Largest package accepted sockets take (Csock_cl::setMaxPackage; default
  // Csock_cl::kMaxPackageServidor). Any thread; applies to connections accepted afterwards.
  void setMaxPackage(int n);
  // The balancers: IPv4 or IPv6 literals separated by commas or white space ("" or null:
  // none). false, and the list in force kept, when an entry is not such a literal. Any
  // thread; applies to connections accepted afterwards.
  bool setBalanceadores(const char* lista);
  // How often the count of health checks is written (ms; default kIntervaloSondeosDefecto).
  // Before liseningThread.
  void setIntervaloSondeos(int ms);
  // Who answers the connections refused for a limit (null, the default: none, each is
  // closed at once without a byte). Not owned; must outlive the server. Any thread; applies
  // to connections refused afterwards.
  void setRespuestaRechazo(Crespuesta_rechazo* r);

private:
  Csock_svThread_impl* impl_;
  Csock_svThread(const Csock_svThread&) = delete;
  Csock_svThread& operator=(const Csock_svThread&) = delete;
};

#endif
