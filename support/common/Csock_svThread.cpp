#include "Csock_svThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <set>
#include <thread>

#include "C_log.h"
#include "C_proceso.h"
#include "C_red.h"
#include "cabecera_proxy.h"
#include "Csock_cl.h"
#include "plataforma.h"

const int Csock_svThread::kMaxConexionesDefecto;
const int Csock_svThread::kBacklogMin;
const int Csock_svThread::kEsperaCierreMs;
const int Csock_svThread::kMaxPorDireccionDefecto;
const int Csock_svThread::kEsperaCabeceraMs;
const int Csock_svThread::kIntervaloSondeosDefecto;
const int Csock_svThread::kRechazoPorDireccion;
const int Csock_svThread::kRechazoTotal;
const int Csock_svThread::kEsperaRechazoMs;
const int Csock_svThread::kMaxRechazos;

namespace {

const char* const kTag = "Csock_svThread";
const int kEsperaAcepta = 50;   // ms between two looks at the listener's stop flag
const int kPausaFallo = 20;     // ms of rest after a failed accept (e.g. no descriptors)
// Descriptors kept aside for the process itself (database, log, listener), and the most a
// connection holds at one moment: its socket; the user's root, kept open by its thread
// between requests; and, while a file or directory below it is opened, the handle on what
// the name reaches and the file itself, or in the walk that resolves a link or a ".." the
// directory walked, a second copy of the root and the next directory down. A download in
// flight holds three of them (socket, root, file).
const int kReservaDescriptores = 64;
const int kDescriptoresPorConexion = 5;

// State of one connection. Shared by the server and the connection's thread, so that a
// thread which outlives the server (detached at shutdown) still finds its flags alive.
struct Conexion {
  int parada = 0;           // the socket's stop flag, raised by para (the destructor's too)
  int caida = 0;            // raised by the socket when the peer closes or the connection fails,
                            // and by para: the process ends after the request in hand
  bool terminada = false;   // under Registro::m: the thread has finished its work
  std::string direccion;    // the peer's address, counted in Registro::porDireccion
  std::thread hilo;         // touched by the listener thread and the destructor only

  // From a balancer a PROXY header comes first; direccion is the balancer's until it names
  // the client, and counts for its address only then (contada, under Registro::m).
  bool balanceador = false;
  bool contada = false;
  int puerto = -1;           // from a balancer: the peer's port
  int maxPorDireccion = 0;   // the limit per address when it was accepted
};

// Live connections. Shared with every connection thread for the same reason.
struct Registro {
  std::mutex m;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conexion>> conexiones;
  int activas = 0;                           // connections whose thread has not finished
  int rechazos = 0;                          // refused connections awaiting their answer
  std::map<std::string, int> porDireccion;   // live connections per peer address
  std::atomic<int> sondeos{0};               // health checks not yet reported
};

// Under reg.m: the connection no longer counts for its address.
void descuenta(Registro& reg, Conexion& con) {
  if (!con.contada) return;
  con.contada = false;
  auto it = reg.porDireccion.find(con.direccion);
  if (it != reg.porDireccion.end() && --it->second <= 0) reg.porDireccion.erase(it);
}

// A refused connection's first package, awaited within kEsperaRechazoMs, answered as the
// factory says (or not at all); the caller closes it.
void respondeRechazo(Csock_cl* sock, Crespuesta_rechazo* responde, int motivo) {
  if (!responde || !sock->recibePackageMs(Csock_svThread::kEsperaRechazoMs)) return;
  char r[64];
  int n =
      responde->respuestaRechazo(sock->buf(), sock->len(), motivo, r, static_cast<int>(sizeof r));
  if (n > 0 && n <= static_cast<int>(sizeof r)) sock->envia_package(r, n, 0);
}

// Reads a balancer's PROXY header, exactly its bytes, within kEsperaCabeceraMs. A client it
// names becomes the connection's peer, counted for its address; *sondeo tells a health
// check. false (the line written) when the connection is to be closed.
bool recibeCabecera(Registro& reg, Conexion& con, Csock_cl* sock, bool* sondeo,
                    Crespuesta_rechazo* responde) {
  unsigned char buf[CabeceraProxy::kMax];
  std::size_t n = 0;
  const std::int64_t limite = plat::relojMs() + Csock_svThread::kEsperaCabeceraMs;
  CabeceraProxy c = leeCabeceraProxy(buf, n);
  while (c.estado == CabeceraProxy::kIncompleta) {
    std::int64_t resta = limite - plat::relojMs();
    if (leeFlag(sock->flag())) return false;
    int r = resta > 0
                ? sock->recibeCrudo(buf + n, static_cast<int>(c.faltan), static_cast<int>(resta))
                : -1;
    if (r < 0) {
      C_log::log(kTag, "Sin cabecera PROXY de %s", con.direccion.c_str());
      return false;
    }
    n += static_cast<std::size_t>(r);
    c = leeCabeceraProxy(buf, n);
  }
  if (c.estado != CabeceraProxy::kValida) {
    C_log::log(kTag, "Cabecera PROXY no valida de %s", con.direccion.c_str());
    return false;
  }
  // A health check names no client (v2 LOCAL, v1 UNKNOWN); HAProxy's version 1 checks name
  // instead the check's own connection, the balancer's address and port as the client.
  if (!c.conCliente || (con.direccion == c.origen && con.puerto == c.puertoOrigen)) {
    *sondeo = true;
    ++reg.sondeos;
    return true;
  }
  const std::string balanceador = con.direccion;
  {
    std::lock_guard<std::mutex> l(reg.m);
    auto it = reg.porDireccion.find(c.origen);
    if ((it == reg.porDireccion.end() ? 0 : it->second) < con.maxPorDireccion) {
      ++reg.porDireccion[c.origen];
      con.direccion = c.origen;
      con.contada = true;
    }
  }
  if (!con.contada) {
    C_log::log(kTag, "Conexion rechazada de %s: limite de %d por direccion", c.origen,
               con.maxPorDireccion);
    respondeRechazo(sock, responde, Csock_svThread::kRechazoPorDireccion);
    return false;
  }
  C_log::log(kTag, "Conexion aceptada de %s por balanceador %s", c.origen, balanceador.c_str());
  sock->setDireccion(c.origen);
  return true;
}

void textoUltimoError(char* buf, std::size_t n) { plat::textoError(plat::ultimoError(), buf, n); }

// Body of a refused connection's thread.
void rechaza(std::shared_ptr<Registro> reg, std::shared_ptr<Conexion> con, Csock_cl* sock,
             Crespuesta_rechazo* responde, int motivo) {
  respondeRechazo(sock, responde, motivo);
  delete sock;
  std::lock_guard<std::mutex> l(reg->m);
  con->terminada = true;
  --reg->rechazos;
  reg->cv.notify_all();
}

// Body of a connection thread: runs the process, then deletes it and then its socket.
void sirve(std::shared_ptr<Registro> reg, std::shared_ptr<Conexion> con, Cproceso_cliente* p,
           Csock_cl* sock, Crespuesta_rechazo* responde) {
  bool sondeo = false;
  if (!con->balanceador || recibeCabecera(*reg, *con, sock, &sondeo, responde)) {
    C_log::callaHilo(sondeo);
    try {
      p->run();
    } catch (...) {
      C_log::callaHilo(false);
      C_log::log(kTag, "Excepcion en proceso de conexion");
    }
    C_log::callaHilo(false);
  }
  delete p;
  delete sock;
  std::lock_guard<std::mutex> l(reg->m);
  con->terminada = true;
  --reg->activas;
  descuenta(*reg, *con);
  reg->cv.notify_all();
}

}   // namespace

struct Csock_svThread_impl {
  mk_sock_t escucha = MK_SOCK_INVALIDO;
  int puerto = -1;
  int parar = 0;   // stop flag of the accept loop
  std::atomic<int> maxConexiones{Csock_svThread::kMaxConexionesDefecto};
  std::atomic<int> maxPorDireccion{Csock_svThread::kMaxPorDireccionDefecto};
  std::atomic<int> maxPackage{Csock_cl::kMaxPackageServidor};
  std::atomic<int> topeDescriptores{-1};   // connections the descriptor limit carries; -1 any
  std::atomic<int> esperaSocket{Csock_cl::kEsperaDefecto};
  std::mutex mBalanceadores;
  std::set<std::string> balanceadores;   // under mBalanceadores
  int intervaloSondeos = Csock_svThread::kIntervaloSondeosDefecto;
  std::int64_t proximoInforme = 0;   // accept thread (then para, once it has joined it)
  Cescucha_sock_sv* fabrica = nullptr;
  std::atomic<Crespuesta_rechazo*> responde{nullptr};   // who answers refused connections
  std::thread aceptador;
  std::shared_ptr<Registro> reg = std::make_shared<Registro>();

  void bucle();
  // Serves the accepted c, whose peer accept named dir (port puertoPar).
  void atiende(mk_sock_t c, const char* dir, int puertoPar);
  // A connection refused for a limit: its first package may be answered (rechaza).
  void rechazada(mk_sock_t c, std::shared_ptr<Conexion> con, int motivo);
  void recoge();
  bool esBalanceador(const std::string& dir);
  // The line with the health checks since the last one: when due, or now (final).
  void informaSondeos(bool final);
};

bool Csock_svThread_impl::esBalanceador(const std::string& dir) {
  std::lock_guard<std::mutex> l(mBalanceadores);
  return balanceadores.count(dir) != 0;
}

void Csock_svThread_impl::informaSondeos(bool final) {
  std::int64_t ahora = plat::relojMs();
  if (!final && ahora < proximoInforme) return;
  proximoInforme = ahora + intervaloSondeos;
  int n = reg->sondeos.exchange(0);
  if (n > 0) C_log::log(kTag, "Comprobaciones de salud atendidas: %d", n);
}

// Joins the threads of finished connections.
void Csock_svThread_impl::recoge() {
  std::list<std::shared_ptr<Conexion>> hechas;
  {
    std::lock_guard<std::mutex> l(reg->m);
    for (auto it = reg->conexiones.begin(); it != reg->conexiones.end();) {
      auto sig = std::next(it);
      if ((*it)->terminada) hechas.splice(hechas.end(), reg->conexiones, it);
      it = sig;
    }
  }
  for (auto& c : hechas)
    if (c->hilo.joinable()) c->hilo.join();
}

void Csock_svThread_impl::atiende(mk_sock_t c, const char* dir, int puertoPar) {
  int max = maxConexiones.load();
  int tope = topeDescriptores.load();
  if (tope >= 0 && tope < max) max = tope;
  int maxDir = maxPorDireccion.load();
  auto con = std::make_shared<Conexion>();
  con->direccion = dir;
  con->balanceador = esBalanceador(con->direccion);
  if (con->balanceador) con->puerto = puertoPar;
  con->maxPorDireccion = maxDir;
  int activas;
  int desdeDir;
  {
    std::lock_guard<std::mutex> l(reg->m);
    activas = reg->activas;
    auto it = reg->porDireccion.find(con->direccion);
    desdeDir = it == reg->porDireccion.end() ? 0 : it->second;
  }
  // Only this thread adds connections: the counts cannot rise meanwhile.
  if (activas >= max) {
    C_log::log(kTag, "Conexion rechazada: limite de %d conexiones", max);
    rechazada(c, con, Csock_svThread::kRechazoTotal);
    return;
  }
  // Behind a balancer the client is known, and counted, once its header has come.
  if (!con->balanceador && desdeDir >= maxDir) {
    C_log::log(kTag, "Conexion rechazada de %s: limite de %d por direccion", dir, maxDir);
    rechazada(c, con, Csock_svThread::kRechazoPorDireccion);
    return;
  }
  if (!con->balanceador) C_log::log(kTag, "Conexion aceptada de %s", dir);
  Crespuesta_rechazo* r = responde.load();
  Cproceso_cliente* p = fabrica ? fabrica->crea_proceso(&con->caida) : nullptr;
  if (!p) {
    plat::cierraSock(c);
    return;
  }
  Csock_cl* sock = new Csock_cl(&con->parada);
  sock->adopta(c);
  sock->setDireccion(dir);   // accept's, which a peer that has gone already still has
  sock->setFlagCaida(&con->caida);
  sock->setEspera(esperaSocket.load());
  sock->setMaxPackage(maxPackage.load());
  sock->setReposo(Csock_cl::kReposoServidor);
  p->sock = sock;
  {
    // Counted before its thread can end; the thread is started outside the lock, so that
    // connections that end meanwhile do not wait for it.
    std::lock_guard<std::mutex> l(reg->m);
    reg->conexiones.push_back(con);
    ++reg->activas;
    if (!con->balanceador) {
      ++reg->porDireccion[con->direccion];
      con->contada = true;
    }
  }
  try {
    con->hilo = std::thread(sirve, reg, con, p, sock, r);
  } catch (...) {
    C_log::log(kTag, "No se pudo crear hilo de conexion");
    delete p;
    delete sock;
    std::lock_guard<std::mutex> l(reg->m);
    reg->conexiones.remove(con);
    --reg->activas;
    descuenta(*reg, *con);
  }
}

void Csock_svThread_impl::rechazada(mk_sock_t c, std::shared_ptr<Conexion> con, int motivo) {
  Crespuesta_rechazo* const r = responde.load();
  {
    std::lock_guard<std::mutex> l(reg->m);
    if (!r || reg->rechazos >= Csock_svThread::kMaxRechazos) {
      plat::cierraSock(c);   // closed at once, without a byte
      return;
    }
    ++reg->rechazos;
    reg->conexiones.push_back(con);
  }
  Csock_cl* sock = new Csock_cl(&con->parada);
  sock->adopta(c);
  sock->setDireccion(con->direccion.c_str());   // accept's
  sock->setMaxPackage(maxPackage.load());
  sock->setReposo(Csock_cl::kReposoServidor);
  try {
    con->hilo = std::thread(rechaza, reg, con, sock, r, motivo);
  } catch (...) {
    delete sock;
    std::lock_guard<std::mutex> l(reg->m);
    reg->conexiones.remove(con);
    --reg->rechazos;
  }
}

void Csock_svThread_impl::bucle() {
  bool enFallo = false;   // one log line per run of failed accepts
  while (!leeFlag(&parar)) {
    recoge();
    informaSondeos(false);
    bool error = false;
    std::int64_t antes = plat::relojMs();
    char dir[64];
    int puertoDir = -1;
    mk_sock_t c = plat::acepta(escucha, kEsperaAcepta, &error, dir, sizeof dir, &puertoDir);
    if (c != MK_SOCK_INVALIDO) {
      enFallo = false;
      // Everything else that is already waiting is taken in the same turn.
      do {
        atiende(c, dir, puertoDir);
      } while (!leeFlag(&parar) && (c = plat::acepta(escucha, 0, &error, dir, sizeof dir,
                                                     &puertoDir)) != MK_SOCK_INVALIDO);
      continue;
    }
    if (error) {
      char texto[256];
      textoUltimoError(texto, sizeof texto);
      C_log::log(kTag, "Fallo del socket de escucha: %s", texto);
      return;
    }
    // Nothing came within the wait, or accept failed for a passing reason (a connect reset
    // before it was taken, no descriptors left). In the second case the socket is ready
    // again at once: rest a little instead of spinning.
    if (plat::relojMs() - antes < kEsperaAcepta) {
      if (!enFallo) {
        int codigo = plat::ultimoError();
        char texto[256];
        plat::textoError(codigo, texto, sizeof texto);
        if (plat::sinDescriptores(codigo))
          C_log::log(kTag, "Sin descriptores para aceptar conexion: %s", texto);
        else
          C_log::log(kTag, "Fallo al aceptar conexion: %s", texto);
        enFallo = true;
      }
      plat::duerme(kPausaFallo);
    }
  }
}

Csock_svThread::Csock_svThread() : escucha(nullptr), impl_(new Csock_svThread_impl) {}

Csock_svThread::~Csock_svThread() {
  para(0);
  delete impl_;
}

void Csock_svThread::para(int graciaMs) {
  ponFlag(&impl_->parar, 1);
  if (impl_->aceptador.joinable()) impl_->aceptador.join();
  plat::cierraSock(impl_->escucha);
  impl_->escucha = MK_SOCK_INVALIDO;

  std::shared_ptr<Registro> reg = impl_->reg;
  std::list<std::shared_ptr<Conexion>> todas;
  int sinTerminar = 0;
  {
    std::unique_lock<std::mutex> l(reg->m);
    if (graciaMs > 0 && reg->activas > 0) {
      for (auto& c : reg->conexiones) ponFlag(&c->caida, 1);
      reg->cv.wait_for(l, std::chrono::milliseconds(graciaMs), [&] { return reg->activas == 0; });
      if (reg->activas > 0)
        C_log::log(kTag, "Cortadas %d conexiones tras la espera de cierre", reg->activas);
    }
    for (auto& c : reg->conexiones) ponFlag(&c->parada, 1);
    reg->cv.wait_for(l, std::chrono::milliseconds(kEsperaCierreMs),
                     [&] { return reg->activas == 0 && reg->rechazos == 0; });
    todas.swap(reg->conexiones);
    sinTerminar = reg->activas;
    for (auto& c : todas)
      if (!c->terminada) c->hilo.detach();   // it keeps its own state alive
  }
  if (sinTerminar > 0) C_log::log(kTag, "Cierre con %d conexiones sin terminar", sinTerminar);
  impl_->informaSondeos(true);
  for (auto& c : todas)
    if (c->hilo.joinable()) c->hilo.join();
}

int Csock_svThread::liseningThread(int puerto, const char* ip, int reusa, int backlog) {
  if (impl_->aceptador.joinable() || impl_->escucha != MK_SOCK_INVALIDO || leeFlag(&impl_->parar))
    return 0;
  if (!C_red::inicia()) return 0;
  if (backlog < kBacklogMin) backlog = kBacklogMin;
  // The descriptor limit, raised as far as allowed, bounds the connections before the
  // connection limit does: past it, accepts and file opens would fail for everyone.
  int lim = plat::subeLimiteDescriptores();
  if (lim > 0) {
    int tope = (lim - kReservaDescriptores) / kDescriptoresPorConexion;
    if (tope < 1) tope = 1;
    impl_->topeDescriptores.store(tope);
    if (tope < impl_->maxConexiones.load())
      C_log::log(kTag, "Limite de %d conexiones por descriptores (limite del sistema %d)", tope,
                 lim);
  }
  mk_sock_t s = plat::escucha(ip ? ip : "", puerto, reusa != 0, backlog);
  if (s == MK_SOCK_INVALIDO) {
    char texto[256];
    textoUltimoError(texto, sizeof texto);
    C_log::log(kTag, "No se pudo escuchar en %s:%d: %s", ip ? ip : "", puerto, texto);
    return 0;
  }
  impl_->escucha = s;
  impl_->puerto = plat::puertoLocal(s);
  impl_->fabrica = escucha;
  impl_->proximoInforme = plat::relojMs() + impl_->intervaloSondeos;
  try {
    impl_->aceptador = std::thread([this] { impl_->bucle(); });
  } catch (...) {
    C_log::log(kTag, "No se pudo crear hilo de escucha");
    plat::cierraSock(s);
    impl_->escucha = MK_SOCK_INVALIDO;
    impl_->puerto = -1;
    return 0;
  }
  return 1;
}

int Csock_svThread::puerto() const { return impl_->puerto; }

int Csock_svThread::conexiones() const {
  std::lock_guard<std::mutex> l(impl_->reg->m);
  return impl_->reg->activas;
}

void Csock_svThread::setMaxConexiones(int n) { impl_->maxConexiones.store(n < 0 ? 0 : n); }

void Csock_svThread::setEsperaSocket(int ms) { impl_->esperaSocket.store(ms); }

int Csock_svThread::maxConexiones() const {
  int max = impl_->maxConexiones.load();
  int tope = impl_->topeDescriptores.load();
  return tope >= 0 && tope < max ? tope : max;
}

void Csock_svThread::setMaxPorDireccion(int n) { impl_->maxPorDireccion.store(n < 0 ? 0 : n); }

void Csock_svThread::setMaxPackage(int n) { impl_->maxPackage.store(n); }

bool Csock_svThread::setBalanceadores(const char* lista) {
  std::set<std::string> nuevos;
  std::string texto = lista ? lista : "";
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t fin = texto.find_first_of(", \t\r\n", i);
    if (fin == std::string::npos) fin = texto.size();
    if (fin > i) {
      char norma[CabeceraProxy::kLenDireccion];
      if (!normalizaDireccion(texto.substr(i, fin - i).c_str(), norma, sizeof norma)) return false;
      nuevos.insert(norma);
    }
    i = fin + 1;
  }
  std::lock_guard<std::mutex> l(impl_->mBalanceadores);
  impl_->balanceadores.swap(nuevos);
  return true;
}

void Csock_svThread::setRespuestaRechazo(Crespuesta_rechazo* r) { impl_->responde.store(r); }

void Csock_svThread::setIntervaloSondeos(int ms) { impl_->intervaloSondeos = ms < 1 ? 1 : ms; }
