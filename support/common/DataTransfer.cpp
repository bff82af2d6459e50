// Bulk engine. Stream format, limits and time-outs: docs/PROTOCOL.md, section 2.
//
// Two threads per engine, created on first use and parked between transfers:
//  - the network thread runs each transfer and is the only one that touches the socket;
//  - the disk thread reads (sender) or writes (receiver) blocks for transfers longer than
//    one block, so that disk and network overlap. A transfer that fits in one block is done
//    by the network thread alone.
// The two meet at a ring of nbuf buffers: the producer (disk when sending, network when
// receiving) fills free buffers and hands them on; the consumer empties them and gives them
// back. Each buffer holds a group of whole blocks, so that a hand-off (and the wake-up of a
// thread it may cost) comes once per group; the stream and every read or write of the data
// still go in single blocks.
#include "DataTransfer.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "C_log.h"
#include "Csock_cl.h"
#include "IdataTransfer.h"
#include "codigo_le.h"
#include "plataforma.h"

const int DataTransfer::kMaxBloque;
const int DataTransfer::kEsperaEstancadoDefecto;

namespace {

const char* const kTag = "DataTransfer";

// Message types (first byte of each stream package).
const char kTamano = 'S';     // sender: int64 size
const char kDatos = 'D';      // sender: data bytes
const char kFin = 'E';        // sender: uint64 digest, all data sent
const char kAbandona = 'A';   // sender: gives up
const char kGuardado = 'K';   // receiver: everything stored, digest right
const char kCancela = 'C';    // receiver: cancelled or failed

const int kMaxBuffers = 16;
// A transfer of one block leaves in a single write: three framed packages, 'S', 'D', 'E'.
const int kCabecera = Csock_cl::kCabecera;   // the package length in front of each
const int kLenRegistro = 1 + kLenLe64;   // type and a 64-bit value: 'S' and 'E' packages
const int kPosDatosUnico = 2 * kCabecera + kLenRegistro + 1;   // 'S', then the 'D' header
const int kExtraUnico = 3 * kCabecera + 2 * kLenRegistro + 1;  // everything but the data
const int kCabeceraDatos = kCabecera + 1;   // length and 'D' in front of each block
const int kObjetivoGrupo = 1024 * 1024;   // bytes a ring buffer aims at, in whole blocks
const int kRodajaMotorMs = 20;   // the engine's longest single wait: a cancel is seen within it

// Writes one framed package (length, type, body) at p; returns the byte after it.
char* ponPaquete(char* p, char tipo, const char* cuerpo, std::int64_t n) {
  ponLe32(p, static_cast<std::uint32_t>(n + 1));
  p[kCabecera] = tipo;
  if (cuerpo && n > 0) std::memmove(p + kCabecera + 1, cuerpo, static_cast<std::size_t>(n));
  return p + kCabecera + 1 + n;
}

// How a transfer ends.
enum Final {
  kCompleto,    // the receiver stored every byte and said so
  kEnPaso,      // incomplete, but both ends saw each other's terminal: packages go on
  kRoto,        // incomplete and out of step, or the connection is gone
  kSigue,       // (started on the owner's thread) the engine's thread goes on with it
};

}  // namespace

struct DataTransfer_impl {
  struct Hueco {
    // Receiver: data from [0]. Sender: one slot per block, each a package header (length
    // and type, kCabeceraDatos bytes) followed by the block, so a whole buffer leaves as
    // one run of 'D' packages in a single write.
    std::unique_ptr<char[]> mem;
    std::size_t tam = 0;     // bytes of mem
    std::int64_t len = 0;    // data bytes held
  };

  // ---- configuration: written only while idle ----
  Csock_cl* sock = nullptr;
  IdataTransfer* datos = nullptr;
  int dir = 1;
  int bloque = 51200;
  int nbuf = 2;
  std::atomic<int> estancadoMs{DataTransfer::kEsperaEstancadoDefecto};

  // ---- control, under m ----
  std::mutex m;
  std::condition_variable cvTrabajo;   // the network thread waits for a start
  std::condition_variable cvFin;       // owners wait for the end
  bool corriendo = false;
  bool trabajo = false;
  bool salir = false;
  bool cancelado = false;
  std::thread red;

  // ---- progress, read by any thread ----
  std::atomic<bool> cancelPedido{false};
  std::atomic<std::int64_t> total{-1};
  std::atomic<std::int64_t> hechos{0};
  std::atomic<std::int64_t> ultimoProgreso{0};   // relojMs of the last byte moved

  // ---- the ring, under mt ----
  std::mutex mt;
  std::condition_variable cvProductor;   // a free buffer, or abort
  std::condition_variable cvConsumidor;  // a full buffer, the producer's end, or abort
  std::condition_variable cvDisco;       // a job for the disk thread, or its end
  std::vector<Hueco> huecos;
  std::int64_t porHueco = 0;   // data bytes a ring buffer holds: a whole number of blocks
  std::deque<int> libres;
  std::deque<int> llenos;
  bool finProductor = false;
  bool falloProductor = false;
  bool falloConsumidor = false;
  bool abortado = false;
  bool trabajoDisco = false;
  bool discoOcupado = false;
  bool salirDisco = false;
  std::thread disco;
  // Digest state, used by the thread that sees the data in order: the disk thread of a
  // sender, the network thread of a receiver.
  XXH3_state_t* xx = nullptr;
  std::uint64_t resumen = 0;    // digest of the sender's disk job

  // ---- per transfer, network thread only ----
  // The buffer of a transfer of one block. Sender: the three packages, data at
  // kPosDatosUnico; receiver: the data from [0].
  std::vector<char> unico;
  // Receiver's progress, kept across the hand-over from the owner's thread to the engine's.
  std::int64_t rTam = -1;        // announced size; -1 until 'S'
  std::int64_t rRecibidos = 0;   // data bytes received
  bool rEnDisco = false;         // blocks go through the disk thread
  int rActual = -1;              // buffer being filled (disk thread path)
  std::int64_t rEnUnico = 0;     // bytes in the buffer of a transfer of one block
  bool hayActual = false;        // the socket's current package is still to be handled
  // Sender: what the owner's thread already did. 0 nothing; 1 the whole stream sent ('E');
  // 2 the sender gave up ('A'). The engine's thread then only awaits the receiver's answer.
  int enviado = 0;
  int esperaEnvioDueno = 0;
  std::int64_t limiteEstancado = 0;

  void hiloRed();
  void hiloDisco();
  Final envia();
  Final recibe(bool enLinea);
  Final enviaEnLinea();

  bool preparaUnico();
  bool preparaAnillo();
  void liberaAnillo();
  bool lanzaDisco();
  void esperaDisco();
  void aborta();
  int tomaLibre(int ms);
  void entrega(int i);
  int tomaLleno(int ms);
  void devuelve(int i);
  void terminaProductor(bool ok);
  void leeBloques();
  void escribeBloques();

  bool enviaTipo(char tipo);
  bool enviaConNumero(char tipo, std::uint64_t v);
  int recibeRodaja(int ms);
  bool estancado() const;
  void progreso() { ultimoProgreso.store(plat::relojMs(), std::memory_order_relaxed); }
  Final esperaTerminal(bool enviadoFin);
  Final drena();
};

// ---------------------------------------------------------------------------------------
// Threads

void DataTransfer_impl::hiloRed() {
  std::unique_lock<std::mutex> l(m);
  for (;;) {
    cvTrabajo.wait(l, [&] { return trabajo || salir; });
    if (!trabajo) return;
    trabajo = false;
    l.unlock();

    esperaEnvioDueno = sock->esperaEnvio();
    int lim = estancadoMs.load();
    limiteEstancado = lim;
    sock->setEsperaEnvio(lim);   // a peer that reads nothing fails the send within the limit
    progreso();
    Final f = dir == 1 ? (enviado ? esperaTerminal(enviado == 1) : envia()) : recibe(false);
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

void DataTransfer_impl::hiloDisco() {
  std::unique_lock<std::mutex> l(mt);
  for (;;) {
    cvDisco.wait(l, [&] { return trabajoDisco || salirDisco; });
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
    unico.resize(static_cast<std::size_t>(bloque) + kExtraUnico);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!xx) xx = XXH3_createState();
  return xx != nullptr;
}

// Sized for the transfer (never beyond what the stream announced, nor beyond the group
// aimed at) and released when it ends, so an idle connection keeps no buffers.
bool DataTransfer_impl::preparaAnillo() {
  const std::int64_t t = std::max<std::int64_t>(total.load(), 1);
  const std::int64_t bloques =
      std::min<std::int64_t>(std::max(1, kObjetivoGrupo / bloque), (t + bloque - 1) / bloque);
  porHueco = bloques * bloque;
  const std::size_t tam = static_cast<std::size_t>(bloques * (bloque + kCabeceraDatos));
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
    return false;
  }
  return true;
}

void DataTransfer_impl::liberaAnillo() {
  esperaDisco();
  std::lock_guard<std::mutex> l(mt);
  huecos.clear();
}

bool DataTransfer_impl::lanzaDisco() {
  if (!preparaAnillo()) return false;
  std::lock_guard<std::mutex> l(mt);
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
  std::unique_lock<std::mutex> l(mt);
  cvDisco.wait(l, [&] { return !discoOcupado; });
}

void DataTransfer_impl::aborta() {
  std::lock_guard<std::mutex> l(mt);
  abortado = true;
  cvProductor.notify_all();
  cvConsumidor.notify_all();
}

// Waits up to ms (< 0: without limit) for a free buffer. The index; -1 aborted; -2 the wait
// ran out or a cancel was asked for.
int DataTransfer_impl::tomaLibre(int ms) {
  std::unique_lock<std::mutex> l(mt);
  auto listo = [&] { return abortado || !libres.empty() || (ms >= 0 && cancelPedido.load()); };
  if (ms < 0)
    cvProductor.wait(l, listo);
  else if (!cvProductor.wait_for(l, std::chrono::milliseconds(ms), listo))
    return -2;
  if (abortado) return -1;
  if (libres.empty()) return -2;
  int i = libres.front();
  libres.pop_front();
  return i;
}

// Notifications go out after the lock is released, so the woken thread does not block on it.
void DataTransfer_impl::entrega(int i) {
  {
    std::lock_guard<std::mutex> l(mt);
    llenos.push_back(i);
  }
  cvConsumidor.notify_one();
}

// Waits up to ms (< 0: without limit) for a full buffer. The index; -1 aborted (or the
// producer failed); -2 the wait ran out or a cancel was asked for; -3 all data consumed.
int DataTransfer_impl::tomaLleno(int ms) {
  std::unique_lock<std::mutex> l(mt);
  auto listo = [&] {
    return abortado || !llenos.empty() || finProductor || (ms >= 0 && cancelPedido.load());
  };
  if (ms < 0)
    cvConsumidor.wait(l, listo);
  else if (!cvConsumidor.wait_for(l, std::chrono::milliseconds(ms), listo))
    return -2;
  if (abortado) return -1;
  if (!llenos.empty()) {
    int i = llenos.front();
    llenos.pop_front();
    return i;
  }
  if (finProductor) return falloProductor ? -1 : -3;
  return -2;
}

void DataTransfer_impl::devuelve(int i) {
  {
    std::lock_guard<std::mutex> l(mt);
    libres.push_back(i);
  }
  cvProductor.notify_one();
}

void DataTransfer_impl::terminaProductor(bool ok) {
  {
    std::lock_guard<std::mutex> l(mt);
    finProductor = true;
    falloProductor = !ok;
  }
  cvConsumidor.notify_all();
}

// Disk thread, sender: reads the source block by block, a group into each buffer, and
// digests what it delivered. A source that delivers less than it announced (it shrank) or
// fails ends the job; the blocks of that group are not forwarded.
void DataTransfer_impl::leeBloques() {
  XXH3_64bits_reset(xx);
  std::int64_t resto = total.load();
  bool ok = true;
  while (ok && resto > 0) {
    int i = tomaLibre(-1);
    if (i < 0) {
      ok = false;
      break;
    }
    Hueco& h = huecos[static_cast<std::size_t>(i)];
    h.len = 0;
    while (resto > 0 && h.len < porHueco) {
      std::int64_t n = std::min<std::int64_t>(bloque, resto);
      char* p = h.mem.get() + (h.len / bloque) * (bloque + kCabeceraDatos) + kCabeceraDatos;
      if (datos->getNext_it(p, n) != n) {
        ok = false;
        break;
      }
      XXH3_64bits_update(xx, p, static_cast<std::size_t>(n));
      h.len += n;
      resto -= n;
      progreso();
    }
    if (ok)
      entrega(i);
    else
      devuelve(i);
  }
  if (ok) resumen = XXH3_64bits_digest(xx);
  terminaProductor(ok);
}

// Disk thread, receiver: stores each full buffer, block by block.
void DataTransfer_impl::escribeBloques() {
  for (;;) {
    int i = tomaLleno(-1);
    if (i < 0) break;
    Hueco& h = huecos[static_cast<std::size_t>(i)];
    bool ok = true;
    for (std::int64_t hecho = 0; ok && hecho < h.len;) {
      std::int64_t n = std::min<std::int64_t>(bloque, h.len - hecho);
      ok = datos->set_it(h.mem.get() + hecho, n);
      if (ok) {
        hecho += n;
        hechos.fetch_add(n);
        progreso();
      }
    }
    if (!ok) {
      std::lock_guard<std::mutex> l(mt);
      falloConsumidor = true;
      abortado = true;   // the network thread stops filling and cancels
      libres.push_back(i);
      cvProductor.notify_all();
      break;
    }
    devuelve(i);
  }
}

// ---------------------------------------------------------------------------------------
// Network helpers (network thread only)

bool DataTransfer_impl::enviaTipo(char tipo) { return sock->envia_package(&tipo, 1, 0) == 1; }

bool DataTransfer_impl::enviaConNumero(char tipo, std::uint64_t v) {
  char p[kLenRegistro];
  p[0] = tipo;
  ponLe64(p + 1, v);
  return sock->envia_package(p, kLenRegistro, 0) == 1;
}

// One bounded wait for a package: 1 = one came; 0 = none within ms; -1 = the connection
// broke or the owner's stop flag is up.
int DataTransfer_impl::recibeRodaja(int ms) {
  if (sock->recibe_package_ms(ms)) return 1;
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
    int r = recibeRodaja(kRodajaMotorMs);
    if (r < 0) {
      C_log::log(kTag, "Conexion perdida en la transferencia");
      return kRoto;
    }
    if (r == 0) {
      if (estancado()) {
        C_log::log(kTag, "Transferencia estancada");
        return kRoto;
      }
      continue;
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
// Sender

// On the owner's thread, within start(): a source of one block or none leaves at once, in
// the single write of its three packages, with no hand-over before it. The engine's thread
// then only awaits the receiver's answer. kSigue: nothing was sent (a larger source, or one
// that cannot be read: the engine's thread does all of it); kRoto: the write failed.
Final DataTransfer_impl::enviaEnLinea() {
  enviado = 0;
  const std::int64_t n = datos->getNB_it();
  if (n < 0 || n > bloque || !preparaUnico() || !datos->setPosition_it(0)) return kSigue;
  total.store(n);
  char* datosUnico = unico.data() + kPosDatosUnico;
  std::int64_t leidos = n > 0 ? datos->getNext_it(datosUnico, n) : 0;
  if (leidos != n) {
    C_log::log(kTag, "Fallo al leer los datos");
    if (!enviaTipo(kAbandona)) return kRoto;
    enviado = 2;
    return kSigue;
  }
  char num[kLenLe64];
  ponLe64(num, static_cast<std::uint64_t>(n));
  char* p = ponPaquete(unico.data(), kTamano, num, kLenLe64);
  if (n > 0) p = ponPaquete(p, kDatos, nullptr, n);   // the data stand in place already
  ponLe64(num, XXH3_64bits(datosUnico, static_cast<std::size_t>(n)));
  p = ponPaquete(p, kFin, num, kLenLe64);
  if (sock->envia_crudo(unico.data(), static_cast<int>(p - unico.data())) != 1) return kRoto;
  hechos.store(n);
  enviado = 1;
  return kSigue;
}

Final DataTransfer_impl::envia() {
  const std::int64_t n = datos->getNB_it();
  if (n < 0 || !datos->setPosition_it(0) || !preparaUnico()) {
    C_log::log(kTag, "Fallo al leer los datos");
    if (!enviaTipo(kAbandona)) return kRoto;
    return esperaTerminal(false);
  }
  total.store(n);

  if (n <= bloque) {   // one block or none: no hand-off, and one write for the whole stream
    char* datosUnico = unico.data() + kPosDatosUnico;
    std::int64_t leidos = n > 0 ? datos->getNext_it(datosUnico, n) : 0;
    if (leidos != n) {
      C_log::log(kTag, "Fallo al leer los datos");
      if (!enviaTipo(kAbandona)) return kRoto;
      return esperaTerminal(false);
    }
    char num[kLenLe64];
    ponLe64(num, static_cast<std::uint64_t>(n));
    char* p = ponPaquete(unico.data(), kTamano, num, kLenLe64);
    if (n > 0) p = ponPaquete(p, kDatos, nullptr, n);   // the data stand in place already
    ponLe64(num, XXH3_64bits(datosUnico, static_cast<std::size_t>(n)));
    p = ponPaquete(p, kFin, num, kLenLe64);
    if (sock->envia_crudo(unico.data(), static_cast<int>(p - unico.data())) != 1) return kRoto;
    hechos.store(n);
    return esperaTerminal(true);
  }

  if (!enviaConNumero(kTamano, static_cast<std::uint64_t>(n))) return kRoto;
  progreso();

  if (!lanzaDisco()) {
    C_log::log(kTag, "Fallo al leer los datos");
    if (!enviaTipo(kAbandona)) return kRoto;
    return esperaTerminal(false);
  }
  // Stops the disk thread; afterwards nothing but this thread touches the data.
  auto para = [&] {
    aborta();
    esperaDisco();
  };
  // Between blocks: has the receiver given up, has the connection gone, or was a cancel
  // asked for? false with the outcome in *f when the stream must end. The socket is asked
  // once per millisecond at most: a 'C' is seen as promptly, at a fraction of the calls.
  std::int64_t ultimaMirada = -1;
  auto entreBloques = [&](Final* f) {
    const std::int64_t ahora = plat::relojMs();
    const bool mira = ahora != ultimaMirada;
    if (mira) ultimaMirada = ahora;
    if (mira && sock->recibe_package_ms(0)) {
      para();
      if (sock->len() == 1 && sock->buf()[0] == kCancela) {
        C_log::log(kTag, "Transferencia cancelada por el otro extremo");
        *f = enviaTipo(kAbandona) ? kEnPaso : kRoto;
      } else {
        C_log::log(kTag, "Mensaje inesperado en la transferencia");
        *f = kRoto;
      }
      return false;
    }
    if (!sock->conectado() || leeFlag(sock->flag())) {
      C_log::log(kTag, "Conexion perdida en la transferencia");
      para();
      *f = kRoto;
      return false;
    }
    if (cancelPedido.load()) {
      C_log::log(kTag, "Transferencia cancelada");
      para();
      *f = enviaTipo(kAbandona) ? esperaTerminal(false) : kRoto;
      return false;
    }
    return true;
  };

  for (;;) {
    Final f = kRoto;
    if (!entreBloques(&f)) return f;
    int i = tomaLleno(kRodajaMotorMs);
    if (i == -2) {
      if (estancado()) {
        C_log::log(kTag, "Transferencia estancada");
        para();
        return kRoto;
      }
      continue;
    }
    if (i == -1) {   // the source failed or shrank
      C_log::log(kTag, "Fallo al leer los datos");
      esperaDisco();
      if (!enviaTipo(kAbandona)) return kRoto;
      return esperaTerminal(false);
    }
    if (i == -3) {
      esperaDisco();
      if (!enviaConNumero(kFin, resumen)) return kRoto;
      return esperaTerminal(true);
    }
    // Frame every block of the buffer in its slot; the slots are back to back, and only the
    // last block of the stream may be short, so the packages leave in one write.
    Hueco& h = huecos[static_cast<std::size_t>(i)];
    char* p = h.mem.get();
    for (std::int64_t hecho = 0; hecho < h.len;) {
      const std::int64_t k = std::min<std::int64_t>(bloque, h.len - hecho);
      p = ponPaquete(p, kDatos, nullptr, k);
      hecho += k;
    }
    if (sock->envia_crudo(h.mem.get(), static_cast<int>(p - h.mem.get())) != 1) {
      // A receiver that reads nothing fails the send once the stall limit has passed.
      C_log::log(kTag, "%s", estancado() ? "Transferencia estancada"
                                         : "Conexion perdida en la transferencia");
      para();
      return kRoto;
    }
    hechos.fetch_add(h.len);
    progreso();
    devuelve(i);
  }
}

// ---------------------------------------------------------------------------------------
// Receiver

// enLinea: on the owner's thread, within start(). Only what has already arrived is taken,
// and only the plain course of a stream of one block is handled there; at the first package
// that is missing or needs more, the result is kSigue and the engine's thread goes on from
// the same point (a package taken but not handled stays current on the socket).
Final DataTransfer_impl::recibe(bool enLinea) {
  if (!preparaUnico()) {
    if (enLinea) return kSigue;
    C_log::log(kTag, "Fallo al guardar los datos");
    if (!enviaTipo(kCancela)) return kRoto;
    return drena();
  }
  std::int64_t& tam = rTam;
  std::int64_t& recibidos = rRecibidos;
  bool& enDisco = rEnDisco;
  int& actual = rActual;
  std::int64_t& enUnico = rEnUnico;

  // Ends the transfer early: 'C', then what the sender still has in flight is discarded.
  auto cancela = [&](const char* motivo) -> Final {
    if (motivo) C_log::log(kTag, "%s", motivo);
    if (enDisco) {
      aborta();
      esperaDisco();
    }
    if (!enviaTipo(kCancela)) return kRoto;
    return drena();
  };
  auto falloDisco = [&] {
    std::lock_guard<std::mutex> l(mt);
    return falloConsumidor;
  };

  for (;;) {
    if (enLinea && cancelPedido.load()) return kSigue;
    if (cancelPedido.load()) return cancela("Transferencia cancelada");
    int r;
    if (hayActual) {
      hayActual = false;
      r = 1;
    } else {
      r = recibeRodaja(enLinea ? 0 : kRodajaMotorMs);
    }
    if (enLinea && r <= 0) return kSigue;
    if (r < 0) {
      C_log::log(kTag, "Conexion perdida en la transferencia");
      if (enDisco) {
        aborta();
        esperaDisco();
      }
      return kRoto;
    }
    if (r == 0) {
      if (estancado()) {
        C_log::log(kTag, "Transferencia estancada");
        if (enDisco) {
          aborta();
          esperaDisco();
        }
        return kRoto;
      }
      if (enDisco && falloDisco()) return cancela("Fallo al guardar los datos");
      continue;
    }
    progreso();
    const char* p = sock->buf();
    const int len = sock->len();
    const char tipo = len > 0 ? p[0] : 0;
    if (enLinea) {
      const bool sencillo =
          (tipo == kTamano && tam < 0 && len == kLenRegistro &&
           static_cast<std::int64_t>(leeLe64(p + 1)) >= 0 &&
           static_cast<std::int64_t>(leeLe64(p + 1)) <= bloque) ||
          (tipo == kDatos && tam >= 0 && !enDisco && len > 1 && len - 1 <= tam - recibidos) ||
          (tipo == kFin && tam >= 0 && len == kLenRegistro && !enDisco);
      if (!sencillo) {
        hayActual = true;
        return kSigue;
      }
    }

    if (tipo == kTamano && tam < 0 && len == kLenRegistro) {
      std::int64_t v = static_cast<std::int64_t>(leeLe64(p + 1));
      if (v < 0) return cancela("Mensaje inesperado en la transferencia");
      tam = v;
      total.store(tam);
      if (tam > bloque) {
        if (!lanzaDisco()) return cancela("Fallo al guardar los datos");
        enDisco = true;
        XXH3_64bits_reset(xx);
      }
      continue;
    }

    if (tipo == kDatos && tam >= 0 && len > 1 && len - 1 <= DataTransfer::kMaxBloque) {
      std::int64_t resta = len - 1;
      if (resta > tam - recibidos) return cancela("Mensaje inesperado en la transferencia");
      const char* datosPkt = p + 1;
      recibidos += resta;
      if (!enDisco) {
        std::memcpy(unico.data() + enUnico, datosPkt, static_cast<std::size_t>(resta));
        enUnico += resta;
        continue;
      }
      XXH3_64bits_update(xx, datosPkt, static_cast<std::size_t>(resta));
      // Fill the ring; a full buffer goes to the disk thread.
      while (resta > 0) {
        if (actual < 0) {
          for (;;) {
            actual = tomaLibre(kRodajaMotorMs);
            if (actual >= 0) break;
            if (actual == -1) return cancela(falloDisco() ? "Fallo al guardar los datos" : nullptr);
            if (cancelPedido.load()) return cancela("Transferencia cancelada");
            if (estancado()) {
              C_log::log(kTag, "Transferencia estancada");
              aborta();
              esperaDisco();
              return kRoto;
            }
          }
          huecos[static_cast<std::size_t>(actual)].len = 0;
        }
        Hueco& h = huecos[static_cast<std::size_t>(actual)];
        std::int64_t k = std::min<std::int64_t>(resta, porHueco - h.len);
        std::memcpy(h.mem.get() + h.len, datosPkt, static_cast<std::size_t>(k));
        h.len += k;
        datosPkt += k;
        resta -= k;
        if (h.len == porHueco) {
          entrega(actual);
          actual = -1;
        }
      }
      continue;
    }

    if (tipo == kFin && tam >= 0 && len == kLenRegistro) {
      const std::uint64_t esperado = leeLe64(p + 1);
      std::uint64_t obtenido = 0;
      bool guardado;
      if (!enDisco) {
        guardado = enUnico == 0 || datos->set_it(unico.data(), enUnico);
        if (guardado) hechos.store(enUnico);
        obtenido = XXH3_64bits(unico.data(), static_cast<std::size_t>(enUnico));
      } else {
        if (actual >= 0) {
          entrega(actual);
          actual = -1;
        }
        terminaProductor(true);
        // Every byte must be stored before the answer; the wait is bounded like any other.
        std::unique_lock<std::mutex> l(mt);
        while (discoOcupado) {
          if (cvDisco.wait_for(l, std::chrono::milliseconds(kRodajaMotorMs),
                               [&] { return !discoOcupado; }))
            break;
          if (cancelPedido.load() || estancado()) {
            abortado = true;
            cvConsumidor.notify_all();
            cvDisco.wait(l, [&] { return !discoOcupado; });
          }
        }
        guardado = !falloConsumidor && !abortado;
        obtenido = XXH3_64bits_digest(xx);
      }
      const char* motivo = nullptr;
      if (!guardado)
        motivo = cancelPedido.load() ? "Transferencia cancelada" : "Fallo al guardar los datos";
      else if (recibidos != tam)
        motivo = "Mensaje inesperado en la transferencia";
      else if (obtenido != esperado)
        motivo = "Resumen distinto, datos descartados";
      if (motivo) {
        C_log::log(kTag, "%s", motivo);
        return enviaTipo(kCancela) ? kEnPaso : kRoto;
      }
      return enviaTipo(kGuardado) ? kCompleto : kRoto;
    }

    if (tipo == kFin) {
      // A malformed terminal still ends the sender's part: answer it and stay in step.
      C_log::log(kTag, "Mensaje inesperado en la transferencia");
      if (enDisco) {
        aborta();
        esperaDisco();
      }
      return enviaTipo(kCancela) ? kEnPaso : kRoto;
    }

    if (tipo == kAbandona) {
      C_log::log(kTag, "Transferencia abandonada por el otro extremo");
      if (enDisco) {
        aborta();
        esperaDisco();
      }
      return enviaTipo(kCancela) ? kEnPaso : kRoto;
    }

    return cancela("Mensaje inesperado en la transferencia");
  }
}

// ---------------------------------------------------------------------------------------
// Owner's interface

DataTransfer::DataTransfer() : impl_(new DataTransfer_impl) {}

DataTransfer::~DataTransfer() {
  cancel();
  {
    std::unique_lock<std::mutex> l(impl_->m);
    impl_->cvFin.wait(l, [&] { return !impl_->corriendo; });
    impl_->salir = true;
    impl_->cvTrabajo.notify_all();
  }
  if (impl_->red.joinable()) impl_->red.join();
  {
    std::lock_guard<std::mutex> l(impl_->mt);
    impl_->salirDisco = true;
    impl_->cvDisco.notify_all();
  }
  if (impl_->disco.joinable()) impl_->disco.join();
  if (impl_->xx) XXH3_freeState(impl_->xx);
  delete impl_;
}

bool DataTransfer::setData(Csock_cl* sock, IdataTransfer* datos) {
  std::lock_guard<std::mutex> l(impl_->m);
  if (impl_->corriendo || !sock || !datos) return false;
  impl_->sock = sock;
  impl_->datos = datos;
  return true;
}

bool DataTransfer::setMode(int dir, int bloque, int nbuf) {
  std::lock_guard<std::mutex> l(impl_->m);
  if (impl_->corriendo || (dir != 0 && dir != 1) || bloque < 1 || bloque > kMaxBloque ||
      nbuf < 1 || nbuf > kMaxBuffers)
    return false;
  impl_->dir = dir;
  impl_->bloque = bloque;
  impl_->nbuf = nbuf;
  return true;
}

bool DataTransfer::start() {
  std::unique_lock<std::mutex> l(impl_->m);
  if (impl_->corriendo || !impl_->sock || !impl_->datos) return false;
  if (!impl_->red.joinable()) {
    try {
      impl_->red = std::thread([this] { impl_->hiloRed(); });
    } catch (...) {
      return false;
    }
  }
  impl_->cancelPedido.store(false);
  impl_->total.store(-1);
  impl_->hechos.store(0);
  impl_->cancelado = false;
  impl_->corriendo = true;
  l.unlock();

  // What needs no waiting is done here, on the owner's thread: a small file costs no
  // hand-over to the engine's thread on the way out, and a small stream that has already
  // arrived is stored and answered before start returns.
  DataTransfer_impl& t = *impl_;
  t.enviado = 0;
  t.rTam = -1;
  t.rRecibidos = 0;
  t.rEnDisco = false;
  t.rActual = -1;
  t.rEnUnico = 0;
  t.hayActual = false;
  t.limiteEstancado = t.estancadoMs.load();
  t.progreso();
  Final f = t.dir == 1 ? t.enviaEnLinea() : t.recibe(true);
  if (f != kSigue) {
    if (f == kRoto) t.sock->cierra();
    l.lock();
    t.cancelado = f != kCompleto;
    t.corriendo = false;
    l.unlock();
    t.cvFin.notify_all();
    return true;
  }
  l.lock();
  t.trabajo = true;
  l.unlock();
  t.cvTrabajo.notify_one();
  return true;
}

bool DataTransfer::currando() {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->corriendo;
}

double DataTransfer::getStatus() {
  std::int64_t t = impl_->total.load();
  std::int64_t h = impl_->hechos.load();
  if (t == 0) {
    std::lock_guard<std::mutex> l(impl_->m);
    return !impl_->corriendo && !impl_->cancelado ? 100.0 : 0.0;
  }
  if (t < 0) return 0.0;
  double p = 100.0 * static_cast<double>(h) / static_cast<double>(t);
  return p > 100.0 ? 100.0 : p;
}

void DataTransfer::cancel() {
  impl_->cancelPedido.store(true);
  std::lock_guard<std::mutex> l(impl_->mt);   // wakes the ring's waits at once
  impl_->cvProductor.notify_all();
  impl_->cvConsumidor.notify_all();
}

bool DataTransfer::isCanceled() {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->cancelado;
}

bool DataTransfer::esperaFin(int ms) {
  std::unique_lock<std::mutex> l(impl_->m);
  if (ms > 0)
    impl_->cvFin.wait_for(l, std::chrono::milliseconds(ms), [&] { return !impl_->corriendo; });
  return !impl_->corriendo;
}

void DataTransfer::setEsperaEstancado(int ms) {
  impl_->estancadoMs.store(ms > 0 ? ms : kEsperaEstancadoDefecto);
}

std::int64_t DataTransfer::bytes() { return impl_->hechos.load(); }
