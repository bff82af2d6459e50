#ifndef C_PROCESO_H
#define C_PROCESO_H

#include "mardek_export.h"

class Csock_cl;

// Connection process base.
class MARDEK_API C_proceso {
public:
  C_proceso() {}
  virtual ~C_proceso();
  virtual void run() = 0;
};

// A connection process that talks over one accepted socket. The listening server sets
// sock before run() and deletes the socket after the process has been deleted; the process
// never closes or frees it.
class MARDEK_API Cproceso_cliente : public C_proceso {
public:
  Cproceso_cliente() : sock(nullptr) {}
  ~Cproceso_cliente() override;
  Csock_cl* sock;   // not owned
};

// Connection factory of the listening server. Called on the listener's thread once per
// accepted connection. flag: raised (non-zero) once the connection drops, or when the server
// stops and wants the process to end after the request in hand. The returned
// process is owned by the server from then on; null refuses the connection.
class Cescucha_sock_sv {
public:
  virtual Cproceso_cliente* crea_proceso(int* flag) = 0;
};

// What a listening server answers a connection it refuses for one of its limits
// (Csock_svThread::setRespuestaRechazo). Called on a thread of the refused connection's own.
class Crespuesta_rechazo {
public:
  // The connection (motivo: Csock_svThread::kRechazoPorDireccion or kRechazoTotal) sent
  // paquete (len bytes) as its first package: the package to answer before it is closed,
  // written into respuesta (room for n bytes); its length, or 0 for none (closed without a
  // byte).
  virtual int respuestaRechazo(const char* paquete, int len, int motivo, char* respuesta,
                               int n) = 0;
};

#endif
