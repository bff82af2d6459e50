// Bulk engine: the owner's interface, the two threads, the ring and the network helpers
// shared by both directions. The layout of the engine is described in DataTransfer_impl.h.
#include "DataTransfer.h"

#include <algorithm>
#include <chrono>

#include "C_log.h"
#include "Csock_cl.h"
#include "DataTransfer_impl.h"
#include "IdataTransfer.h"

const int DataTransfer::kMaxBloque;
const int DataTransfer::kEsperaEstancadoDefecto;
const std::int64_t DataTransfer::kMemoriaAnillosDefecto;
const int DataTransfer::kEsperaMemoriaDefecto;

using namespace flujo;

const char* const flujo::kTag = "DataTransfer";

namespace {

// The process's settings for every engine (DataTransfer::setVelocidadMinima,
// setMemoriaAnillos), and the ring bytes all running transfers hold, under m.
struct Proceso {
  std::atomic<int> velocidadMinima{0};
  std::atomic<int> ventanaMs{60000};
  Cerrojo m;
  std::condition_variable cv;   // ring bytes were given back
  std::int64_t maximo GUARDED_BY(m) = DataTransfer::kMemoriaAnillosDefecto;
  int esperaMs GUARDED_BY(m) = DataTransfer::kEsperaMemoriaDefecto;
  std::int64_t usado GUARDED_BY(m) = 0;
};

// Never destroyed: an engine may end after static destruction has begun.
Proceso& proceso() {
  static Proceso* const p = new Proceso;
  return *p;
}

}   // namespace

// ---------------------------------------------------------------------------------------
// Threads

void DataTransfer_impl::hiloRed() {
  Cierre l(mControl);
  for (;;) {
    l.espera(cvTrabajo, [&]() REQUIRES(mControl) { return trabajo || salir; });
    if (!trabajo) return;
    trabajo = false;
    l.unlock();

    esperaEnvioDueno = sock->esperaEnvio();
    int lim = estancadoMs.load();
    limiteEstancado = lim;
    sock->setEsperaEnvio(lim);   // a peer that reads nothing fails the send within the limit
    progreso();
    const int minima = proceso().velocidadMinima.load();
    if (dir == 1 && minima > 0) {
      vigia.empieza(minima, proceso().ventanaMs.load());
      plat::vigiaEnvio = &vigia;
    }
    Final f = dir == 1 ? (enviado ? esperaTerminal(enviado == 1) : envia()) : recibe(false);
    plat::vigiaEnvio = nullptr;
    if (vigia.lento) {
      C_log::log(kTag, "Transferencia demasiado lenta");
      vigia.lento = false;
    }
    liberaAnillo();
    if (f == kRoto) sock->cierra();   // out of step: nothing more can be framed on it
    sock->setEsperaEnvio(esperaEnvioDueno);

    l.lock();
    cancelado = f != kCompleto;
    corriendo = false;
    l.unlock();
    cvFin.notify_all();   // outside the lock: the owner runs at once
    l.lock();
  }
}

// The network thread's state of a new transfer (before the part done on the owner's thread).
void DataTransfer_impl::reiniciaTransferencia() {
  enviado = 0;
  ultimaMirada = -1;
  tamAnunciado = -1;
  recibidos = 0;
  rx.empieza();
  porDisco = false;
  huecoActual = -1;
  enUnico = 0;
  hayActual = false;
  limiteEstancado = estancadoMs.load();
  progreso();
}

// Ends a transfer that did not reach the engine's thread.
void DataTransfer_impl::acaba(Final f) {
  if (f == kRoto) sock->cierra();   // out of step: nothing more can be framed on it
  {
    Cierre l(mControl);
    cancelado = f != kCompleto;
    corriendo = false;
  }
  cvFin.notify_all();   // outside the lock: a waiting owner runs at once
}

// The engine's thread goes on with the transfer (it is created on first need).
void DataTransfer_impl::pasaAlHilo() {
  bool ok;
  {
    Cierre l(mControl);
    if (!red.joinable()) {
      try {
        red = std::thread([this] { hiloRed(); });
      } catch (...) {
        C_log::log(kTag, "No se pudo crear hilo de transferencia");
        cancelado = true;
        corriendo = false;
      }
    }
    ok = corriendo;
    if (ok) trabajo = true;
  }
  if (!ok) {   // no thread: the connection cannot be kept in step
    sock->cierra();
    cvFin.notify_all();
    return;
  }
  cvTrabajo.notify_one();
}

// One step of the owner's part, waiting up to ms: true when this call has waited on the
// socket (the transfer may then have ended). Only one caller steps at a time; another, or
// a call when the owner has no part, returns false at once.
bool DataTransfer_impl::conduce(int ms) {
  if (!mDueno.tryLock()) return false;
  Cierre g(mDueno, std::adopt_lock);
  return pasoDueno(ms);
}

bool DataTransfer_impl::pasoDueno(int ms) {
  if (!enDueno.load()) return false;
  const Final f = pasoTerminal(enviado == 1, ms);
  ultimoPaso.store(plat::relojMs());
  if (f == kPendiente) return true;
  enDueno.store(false);
  acaba(f);
  return true;
}

void DataTransfer_impl::hiloDisco() {
  Cierre l(mAnillo);
  for (;;) {
    l.espera(cvDisco, [&]() REQUIRES(mAnillo) { return trabajoDisco || salirDisco; });
    if (!trabajoDisco) return;
    trabajoDisco = false;
    l.unlock();
    if (dir == 1)
      leeBloques();
    else
      escribeBloques();
    l.lock();
    discoOcupado = false;
    l.unlock();
    cvDisco.notify_all();
    l.lock();
  }
}

// ---------------------------------------------------------------------------------------
// The ring

bool DataTransfer_impl::preparaUnico() {
  try {
    const std::int64_t bloques = (unicoMax() + bloque - 1) / bloque;
    unico.resize(static_cast<std::size_t>(unicoMax() + kExtraUnico + bloques * kCabeceraDatos));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!estadoResumen) estadoResumen = XXH3_createState();
  return estadoResumen != nullptr;
}

// Takes the ring's bytes from the process's budget, waiting (bounded) for transfers that
// hold it to end; a transfer alone always fits. false, with a log line, when the wait ran
// out or a cancel was asked for.
bool DataTransfer_impl::reservaAnillo() {
  if (reservado > 0) return true;
  const std::int64_t t = std::max<std::int64_t>(total.load(), 1);
  const std::int64_t bloques =
      std::min<std::int64_t>(std::max(1, kObjetivoGrupo / bloque), (t - 1) / bloque + 1);
  porHueco = bloques * bloque;
  const std::int64_t pide = nbuf * (kCabeceraDatos + porHueco);
  Proceso& p = proceso();
  std::int64_t maximo;
  {
    Cierre l(p.m);
    const std::int64_t limite = plat::relojMs() + p.esperaMs;
    auto cabe = [&]() REQUIRES(p.m) { return p.usado == 0 || p.usado + pide <= p.maximo; };
    while (!cabe() && !cancelPedido.load() && plat::relojMs() < limite)
      l.esperaMs(p.cv, kRodajaMotorMs, cabe);
    if (cabe() && !cancelPedido.load()) {
      p.usado += pide;
      reservado = pide;
      return true;
    }
    maximo = p.maximo;
  }
  if (!cancelPedido.load())
    C_log::log(kTag, "Sin memoria para la transferencia (limite de %lld MiB)",
               static_cast<long long>(maximo / (1024 * 1024)));
  return false;
}

void DataTransfer_impl::liberaReserva() {
  if (reservado == 0) return;
  Proceso& p = proceso();
  {
    Cierre l(p.m);
    p.usado -= reservado;
  }
  reservado = 0;
  p.cv.notify_all();
}

// Sized for the transfer (never beyond what the stream announced, nor beyond the group
// aimed at) and released when it ends, so an idle connection keeps no buffers.
bool DataTransfer_impl::preparaAnillo() {
  if (!reservaAnillo()) return false;
  const std::size_t tam = static_cast<std::size_t>(kCabeceraDatos + porHueco);
  try {
    huecos.resize(static_cast<std::size_t>(nbuf));
    for (Hueco& h : huecos) {
      if (h.tam < tam) {
        h.mem.reset();
        h.mem.reset(new char[tam]);   // not zeroed: only what is filled is read
        h.tam = tam;
      }
    }
  } catch (const std::bad_alloc&) {
    huecos.clear();
    liberaReserva();
    return false;
  }
  return true;
}

void DataTransfer_impl::liberaAnillo() {
  esperaDisco();
  {
    Cierre l(mAnillo);
    huecos.clear();
  }
  liberaReserva();
}

bool DataTransfer_impl::lanzaDisco() {
  if (!preparaAnillo()) return false;
  Cierre l(mAnillo);
  if (!disco.joinable()) {
    try {
      disco = std::thread([this] { hiloDisco(); });
    } catch (...) {
      return false;
    }
  }
  libres.clear();
  llenos.clear();
  for (int i = 0; i < nbuf; ++i) libres.push_back(i);
  finProductor = falloProductor = falloConsumidor = abortado = false;
  trabajoDisco = true;
  discoOcupado = true;
  cvDisco.notify_all();
  return true;
}

void DataTransfer_impl::esperaDisco() {
  Cierre l(mAnillo);
  l.espera(cvDisco, [&]() REQUIRES(mAnillo) { return !discoOcupado; });
}

void DataTransfer_impl::aborta() {
  Cierre l(mAnillo);
  abortado = true;
  cvProductor.notify_all();
  cvConsumidor.notify_all();
}

// Ends the disk thread's job, if one runs, and waits until it has: afterwards nothing but
// the network thread touches the data. Harmless when no job runs.
void DataTransfer_impl::paraDisco() {
  aborta();
  esperaDisco();
}

// Waits up to ms (< 0: without limit) for a free buffer: kHueco (its index in *i),
// kAbortado or kEspera.
Toma DataTransfer_impl::tomaLibre(int ms, int* i) {
  Cierre l(mAnillo);
  auto listo = [&]() REQUIRES(mAnillo) {
    return abortado || !libres.empty() || (ms >= 0 && cancelPedido.load());
  };
  if (ms < 0)
    l.espera(cvProductor, listo);
  else if (!l.esperaMs(cvProductor, ms, listo))
    return Toma::kEspera;
  if (abortado) return Toma::kAbortado;
  if (libres.empty()) return Toma::kEspera;
  *i = libres.front();
  libres.pop_front();
  return Toma::kHueco;
}

// Notifications go out after the lock is released, so the woken thread does not block on it.
void DataTransfer_impl::entrega(int i) {
  {
    Cierre l(mAnillo);
    llenos.push_back(i);
  }
  cvConsumidor.notify_one();
}

// Waits up to ms (< 0: without limit) for a full buffer: kHueco (its index in *i),
// kAbortado, kEspera or kAgotado.
Toma DataTransfer_impl::tomaLleno(int ms, int* i) {
  Cierre l(mAnillo);
  auto listo = [&]() REQUIRES(mAnillo) {
    return abortado || !llenos.empty() || finProductor || (ms >= 0 && cancelPedido.load());
  };
  if (ms < 0)
    l.espera(cvConsumidor, listo);
  else if (!l.esperaMs(cvConsumidor, ms, listo))
    return Toma::kEspera;
  if (abortado) return Toma::kAbortado;
  if (!llenos.empty()) {
    *i = llenos.front();
    llenos.pop_front();
    return Toma::kHueco;
  }
  if (finProductor) return falloProductor ? Toma::kAbortado : Toma::kAgotado;
  return Toma::kEspera;
}

void DataTransfer_impl::devuelve(int i) {
  {
    Cierre l(mAnillo);
    libres.push_back(i);
  }
  cvProductor.notify_one();
}

void DataTransfer_impl::terminaProductor(bool ok) {
  {
    Cierre l(mAnillo);
    finProductor = true;
    falloProductor = !ok;
  }
  cvConsumidor.notify_all();
}

// Disk thread, sender: fills each buffer with a group of whole blocks, read in runs of a
// few blocks and digested run by run while the bytes are still in the cache. A source that
// delivers less than it announced (it shrank) or fails ends the job; the group that came
// short is not forwarded.
void DataTransfer_impl::leeBloques() {
  XXH3_64bits_reset(estadoResumen);
  std::int64_t resto = total.load();
  const std::int64_t porRun = std::max<std::int64_t>(1, kRun / bloque) * bloque;
  bool ok = true;
  while (ok && resto > 0) {
    int i = -1;
    if (tomaLibre(-1, &i) != Toma::kHueco) {
      ok = false;
      break;
    }
    Hueco& h = huecos[static_cast<std::size_t>(i)];
    char* base = h.mem.get() + kCabeceraDatos;
    h.len = 0;
    while (resto > 0 && h.len < porHueco) {
      const std::int64_t n = std::min(std::min(porRun, resto), porHueco - h.len);
      if (datos->getNext_it(base + h.len, n) != n) {
        ok = false;
        break;
      }
      XXH3_64bits_update(estadoResumen, base + h.len, static_cast<std::size_t>(n));
      h.len += n;
      resto -= n;
      progreso();
    }
    if (ok)
      entrega(i);
    else
      devuelve(i);
  }
  if (ok) resumen = XXH3_64bits_digest(estadoResumen);
  terminaProductor(ok);
}

// Disk thread, receiver: stores each full buffer in one write.
void DataTransfer_impl::escribeBloques() {
  for (;;) {
    int i = -1;
    if (tomaLleno(-1, &i) != Toma::kHueco) break;
    Hueco& h = huecos[static_cast<std::size_t>(i)];
    if (!datos->set_it(h.mem.get(), h.len)) {
      Cierre l(mAnillo);
      falloConsumidor = true;
      abortado = true;   // the network thread stops filling and cancels
      libres.push_back(i);
      cvProductor.notify_all();
      break;
    }
    hechos.fetch_add(h.len);
    progreso();
    devuelve(i);
  }
}

// ---------------------------------------------------------------------------------------
// Network helpers (network thread only)

bool DataTransfer_impl::enviaTipo(char tipo) { return sock->envia_package(&tipo, 1, 0) == 1; }

bool DataTransfer_impl::enviaConNumero(char tipo, std::uint64_t v) {
  char p[kLargoNumero];
  p[0] = tipo;
  ponLe64(p + 1, v);
  return sock->envia_package(p, kLargoNumero, 0) == 1;
}

// One bounded wait for a package (cabeza >= 0: or for its first cabeza bytes, see
// Csock_cl::recibeInicioMs): 1 = one came; 0 = none within ms; -1 = the connection broke
// or the owner's stop flag is up.
int DataTransfer_impl::recibeRodaja(int ms, int cabeza) {
  if (cabeza >= 0 ? sock->recibeInicioMs(cabeza, ms) : sock->recibePackageMs(ms)) return 1;
  if (!sock->conectado() || leeFlag(sock->flag())) return -1;
  return 0;
}

bool DataTransfer_impl::estancado() const {
  return plat::relojMs() - ultimoProgreso.load(std::memory_order_relaxed) > limiteEstancado;
}

// After sending its terminal ('E' or 'A'), the sender waits for the receiver's.
Final DataTransfer_impl::esperaTerminal(bool enviadoFin) {
  progreso();
  for (;;) {
    const Final f = pasoTerminal(enviadoFin, kRodajaMotorMs);
    if (f != kPendiente) return f;
  }
}

// One bounded wait of esperaTerminal: kPendiente when the answer has not come yet.
Final DataTransfer_impl::pasoTerminal(bool enviadoFin, int ms) {
  int r = recibeRodaja(ms);
  if (r < 0) {
    C_log::log(kTag, "Conexion perdida en la transferencia");
    return kRoto;
  }
  if (r == 0) {
    if (estancado()) {
      C_log::log(kTag, "Transferencia estancada");
      return kRoto;
    }
    return kPendiente;
  }
  char tipo = sock->len() == 1 ? sock->buf()[0] : 0;
  if (tipo == kGuardado && enviadoFin) return kCompleto;
  if (tipo == kCancela) {
    if (enviadoFin) C_log::log(kTag, "Transferencia cancelada por el otro extremo");
    return kEnPaso;
  }
  C_log::log(kTag, "Mensaje inesperado en la transferencia");
  return kRoto;
}

// After an early 'C', the receiver discards what is still coming up to the sender's
// terminal. A conforming sender answers within a block; the whole wait is bounded by the
// stall limit.
Final DataTransfer_impl::drena() {
  const std::int64_t limite = plat::relojMs() + limiteEstancado;
  for (;;) {
    int r = recibeRodaja(kRodajaMotorMs);
    if (r < 0) return kRoto;
    if (r > 0) {
      char tipo = sock->len() > 0 ? sock->buf()[0] : 0;
      if (tipo == kFin || tipo == kAbandona) return kEnPaso;
    }
    if (plat::relojMs() > limite) {
      C_log::log(kTag, "Transferencia estancada");
      return kRoto;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Owner's interface

DataTransfer::DataTransfer() : impl_(new DataTransfer_impl) {}

DataTransfer::~DataTransfer() {
  cancel();
  while (!esperaFin(kRodajaMotorMs)) {
  }
  {
    Cierre l(impl_->mControl);
    impl_->salir = true;
    impl_->cvTrabajo.notify_all();
  }
  if (impl_->red.joinable()) impl_->red.join();
  {
    Cierre l(impl_->mAnillo);
    impl_->salirDisco = true;
    impl_->cvDisco.notify_all();
  }
  if (impl_->disco.joinable()) impl_->disco.join();
  if (impl_->estadoResumen) XXH3_freeState(impl_->estadoResumen);
  delete impl_;
}

bool DataTransfer::setData(Csock_cl* sock, IdataTransfer* datos) {
  Cierre l(impl_->mControl);
  if (impl_->corriendo || !sock || !datos) return false;
  impl_->sock = sock;
  impl_->datos = datos;
  return true;
}

bool DataTransfer::setMode(int dir, int bloque, int nbuf) {
  Cierre l(impl_->mControl);
  if (impl_->corriendo || (dir != 0 && dir != 1) || bloque < 1 || bloque > kMaxBloque || nbuf < 1 ||
      nbuf > kMaxBuffers)
    return false;
  impl_->dir = dir;
  impl_->bloque = bloque;
  impl_->nbuf = nbuf;
  return true;
}

bool DataTransfer::start() {
  Cierre l(impl_->mControl);
  if (impl_->corriendo || !impl_->sock || !impl_->datos) return false;
  impl_->cancelPedido.store(false);
  impl_->total.store(-1);
  impl_->hechos.store(0);
  impl_->cancelado = false;
  impl_->corriendo = true;
  l.unlock();

  // What needs no waiting is done here, on the owner's thread: a small file leaves with no
  // hand-over to the engine's thread, and a small stream that has already arrived is stored
  // and answered before start returns. The receiver's answer to a small file sent here is
  // awaited by the owner's own calls to esperaFin and currando; anything more goes to the
  // engine's thread.
  DataTransfer_impl& t = *impl_;
  Cierre g(t.mDueno);
  t.reiniciaTransferencia();
  const Final f = t.dir == 1 ? t.enviaEnLinea() : t.recibe(true);
  if (f == kPendiente)
    t.enDueno.store(true);
  else if (f == kSigue)
    t.pasaAlHilo();
  else
    t.acaba(f);
  return true;
}

bool DataTransfer::currando() {
  // A look at the socket at most once per millisecond: an owner that waits with esperaFin
  // pays nothing for it, one that only asks here still sees the end.
  if (impl_->enDueno.load() && plat::relojMs() != impl_->ultimoPaso.load()) impl_->conduce(0);
  Cierre l(impl_->mControl);
  return impl_->corriendo;
}

double DataTransfer::getStatus() {
  std::int64_t t = impl_->total.load();
  std::int64_t h = impl_->hechos.load();
  if (t == 0) {
    Cierre l(impl_->mControl);
    return !impl_->corriendo && !impl_->cancelado ? 100.0 : 0.0;
  }
  if (t < 0) return 0.0;
  double p = 100.0 * static_cast<double>(h) / static_cast<double>(t);
  return p > 100.0 ? 100.0 : p;
}

void DataTransfer::cancel() {
  impl_->cancelPedido.store(true);
  Cierre l(impl_->mAnillo);   // wakes the ring's waits at once
  impl_->cvProductor.notify_all();
  impl_->cvConsumidor.notify_all();
}

bool DataTransfer::isCanceled() {
  Cierre l(impl_->mControl);
  return impl_->cancelado;
}

bool DataTransfer::esperaFin(int ms) {
  // The owner's part of a transfer waits on the socket itself, up to ms; it is not waited
  // for a second time.
  if (impl_->enDueno.load() && impl_->conduce(ms > 0 ? ms : 0)) ms = 0;
  Cierre l(impl_->mControl);
  if (ms > 0)
    l.esperaMs(impl_->cvFin, ms, [&]() REQUIRES(impl_->mControl) { return !impl_->corriendo; });
  return !impl_->corriendo;
}

void DataTransfer::setEsperaEstancado(int ms) {
  impl_->estancadoMs.store(ms > 0 ? ms : kEsperaEstancadoDefecto);
}

std::int64_t DataTransfer::bytes() { return impl_->hechos.load(); }

std::int64_t DataTransfer::total() { return impl_->total.load(); }

void DataTransfer::setVelocidadMinima(int bytesPorSegundo, int ventanaMs) {
  proceso().velocidadMinima.store(bytesPorSegundo > 0 && ventanaMs > 0 ? bytesPorSegundo : 0);
  if (ventanaMs > 0) proceso().ventanaMs.store(ventanaMs);
}

void DataTransfer::setMemoriaAnillos(std::int64_t bytes, int esperaMs) {
  Proceso& p = proceso();
  {
    Cierre l(p.m);
    p.maximo = bytes > 0 ? bytes : kMemoriaAnillosDefecto;
    p.esperaMs = esperaMs >= 0 ? esperaMs : kEsperaMemoriaDefecto;
  }
  p.cv.notify_all();
}

// ---------------------------------------------------------------------------------------
// The least rate on a stream sent without an engine

struct DataTransfer::RitmoMinimo::Vigia {
  VigiaEnvio v;
};

DataTransfer::RitmoMinimo::RitmoMinimo() : vigia_(nullptr) {
  const int minima = proceso().velocidadMinima.load();
  if (minima <= 0) return;
  vigia_ = new Vigia;
  vigia_->v.empieza(minima, proceso().ventanaMs.load());
  plat::vigiaEnvio = &vigia_->v;
}

DataTransfer::RitmoMinimo::~RitmoMinimo() {
  if (!vigia_) return;
  plat::vigiaEnvio = nullptr;
  delete vigia_;
}

bool DataTransfer::RitmoMinimo::lenta() const { return vigia_ && vigia_->v.lento; }

// ---------------------------------------------------------------------------------------
// Memory held outside an engine

DataTransfer::Reserva::Reserva(std::int64_t bytes) : bytes_(0) {
  if (bytes < 1) bytes = 1;
  Proceso& p = proceso();
  Cierre l(p.m);
  if (p.usado == 0 || p.usado + bytes <= p.maximo) {
    p.usado += bytes;
    bytes_ = bytes;
  }
}

DataTransfer::Reserva::~Reserva() {
  if (bytes_ == 0) return;
  Proceso& p = proceso();
  {
    Cierre l(p.m);
    p.usado -= bytes_;
  }
  p.cv.notify_all();
}
