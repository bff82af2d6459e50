// Bulk engine, internal to Mardek: the stream's format and the engine's shared state.
// The owner's interface, the threads and the ring are in DataTransfer.cpp; the sender in
// DataTransfer_emisor.cpp; the receiver in DataTransfer_receptor.cpp. Stream format, limits
// and time-outs: docs/PROTOCOL.md, section 2.
//
// Two threads per engine, created when first needed and parked between transfers:
//  - the network thread runs each transfer that the owner's thread does not, and is then
//    the only one that touches the socket;
//  - the disk thread reads (sender) or writes (receiver) for transfers longer than one
//    piece (kEnLineaMax), so that disk and network overlap. A transfer in one piece is done
//    on the owner's thread when it needs no waiting there (see start() in DataTransfer.cpp),
//    otherwise by the network thread alone.
// The two meet at a ring of nbuf buffers: the producer (disk when sending, network when
// receiving) fills free buffers and hands them on; the consumer empties them and gives them
// back. Each buffer holds a group of whole blocks, so that a hand-off (and the wake-up of a
// thread it may cost) comes once per group. The sender reads a group in a few long runs
// and sends it as one 'D' package; the receiver takes the data of each 'D' straight from
// the socket into the ring (no copy in between) and stores a group in one write. Both
// digest the data as it passes, while it is in the cache.
#ifndef MARDEK_DATATRANSFER_IMPL_H
#define MARDEK_DATATRANSFER_IMPL_H

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Csock_cl.h"
#include "DataTransfer.h"
#include "anotaciones.h"
#include "codigo_le.h"
#include "flujo.h"
#include "plataforma.h"
#include "vigia_envio.h"

class Cb_file;
class IdataTransfer;
struct VersionFichero;

namespace flujo {

extern const char* const kTag;

// The records, their sizes and framing (kTamano .. kCancela, kCabecera, kLargoNumero,
// kCabeceraDatos, ponPaquete) are flujo.h's.
static_assert(kCabecera == Csock_cl::kCabecera, "one package framing");
static_assert(kMaxDatos == DataTransfer::kMaxBloque, "one largest 'D'");

// A transfer in one piece leaves in a single write: framed packages 'S', a 'D' per block,
// 'E'. Everything but the data and the 'D' headers:
const int kExtraUnico = 2 * (kCabecera + kLargoNumero);

const int kMaxBuffers = 16;
// A source of up to one block, or up to this many bytes when the block is smaller, goes in
// one piece: one buffer, one 'D', one write for the whole stream, no disk thread (there is
// nothing to overlap), and the owner's thread may do all of it. This much a socket's send
// buffer takes at once, so the owner's thread is not held by a slow peer.
const int kEnLineaMax = 64 * 1024;
// Bytes a ring buffer aims at, in whole blocks; a sender's buffer leaves as one 'D'
// package, so it stays within DataTransfer::kMaxBloque.
const int kObjetivoGrupo = DataTransfer::kMaxBloque;
// Bytes read from the source or the socket at a time, digested while still in the cache.
const int kRun = 256 * 1024;
const int kRodajaMotorMs = 20;   // the engine's longest single wait: a cancel is seen within it

// How a transfer ends, or that it has not yet.
enum Final {
  kCompleto,    // the receiver stored every byte and said so
  kEnPaso,      // incomplete, but both ends saw each other's terminal: packages go on
  kRoto,        // incomplete and out of step, or the connection is gone
  kSigue,       // (started on the owner's thread) the engine's thread goes on with it
  kPendiente,   // not ended yet: the next package (a record handled), or the owner's
                // part of the transfer waits for the peer
};

// What a wait for a buffer of the ring (tomaLibre, tomaLleno) comes back with.
enum class Toma {
  kHueco,      // a buffer was taken: its index is in *i
  kAbortado,   // the ring was aborted; for tomaLleno also: the producer ended having failed
  kEspera,     // the wait ran out, or (a bounded wait) a cancel was asked for
  kAgotado,    // tomaLleno only: the producer ended well and every full buffer was taken
};

}   // namespace flujo

// Locks. Three, each guarding its own fields (GUARDED_BY below, checked by clang's
// -Wthread-safety):
//  - mDueno: held by whoever does a step of the owner's part of a transfer (start, conduce).
//    It guards no field by itself: while enDueno is up, the per-transfer state at the end
//    belongs to the thread that holds it, and the hand-over to the engine's thread (trabajo,
//    under mControl) passes it on.
//  - mControl: the control of the engine (running, cancelled, the network thread's job).
//  - mAnillo: the ring's lists and flags, and the disk thread's job.
// Acquire mDueno before mControl and before mAnillo; mControl and mAnillo are never held
// together. Condition variables: cvTrabajo and cvFin go with mControl; cvProductor,
// cvConsumidor and cvDisco with mAnillo. Notifications go out after the lock is released
// where the woken thread would only block on it.
struct DataTransfer_impl {
  using Final = flujo::Final;

  struct Hueco {
    // Receiver: data from [0]. Sender: the header of one 'D' package (length and type,
    // kCabeceraDatos bytes) followed by the data, so a whole buffer leaves as one package
    // in a single write.
    std::unique_ptr<char[]> mem;
    std::size_t tam = 0;    // bytes of mem
    std::int64_t len = 0;   // data bytes held
  };

  // ---- configuration: written only while idle ----
  Csock_cl* sock = nullptr;
  IdataTransfer* datos = nullptr;
  int dir = 1;
  int bloque = 51200;
  int nbuf = 2;
  std::atomic<int> estancadoMs{DataTransfer::kEsperaEstancadoDefecto};

  // ---- control, under mControl ----
  Cerrojo mControl;
  std::condition_variable cvTrabajo;   // the network thread waits for a start
  std::condition_variable cvFin;       // owners wait for the end
  bool corriendo GUARDED_BY(mControl) = false;
  bool trabajo GUARDED_BY(mControl) = false;
  bool salir GUARDED_BY(mControl) = false;
  bool cancelado GUARDED_BY(mControl) = false;
  std::thread red;   // created under mControl; joined by the destructor alone

  // ---- progress, read by any thread ----
  std::atomic<bool> cancelPedido{false};
  std::atomic<std::int64_t> total{-1};
  std::atomic<std::int64_t> hechos{0};
  std::atomic<std::int64_t> ultimoProgreso{0};   // relojMs of the last byte moved

  // ---- the ring, under mAnillo ----
  Cerrojo mAnillo;
  std::condition_variable cvProductor;    // a free buffer, or abort
  std::condition_variable cvConsumidor;   // a full buffer, the producer's end, or abort
  std::condition_variable cvDisco;        // a job for the disk thread, or its end
  std::vector<Hueco> huecos;
  std::int64_t porHueco = 0;   // data bytes a ring buffer holds: a whole number of blocks
  std::deque<int> libres GUARDED_BY(mAnillo);
  std::deque<int> llenos GUARDED_BY(mAnillo);
  bool finProductor GUARDED_BY(mAnillo) = false;
  bool falloProductor GUARDED_BY(mAnillo) = false;
  bool falloConsumidor GUARDED_BY(mAnillo) = false;
  bool abortado GUARDED_BY(mAnillo) = false;
  bool trabajoDisco GUARDED_BY(mAnillo) = false;
  bool discoOcupado GUARDED_BY(mAnillo) = false;
  bool salirDisco GUARDED_BY(mAnillo) = false;
  std::thread disco;   // created under mAnillo; joined by the destructor alone
  // Digest state, used by the thread that sees the data in order: the disk thread of a
  // sender, the network thread of a receiver.
  XXH3_state_t* estadoResumen = nullptr;
  std::uint64_t resumen = 0;   // digest of the sender's disk job

  // ---- the owner's part of a transfer ----
  // Set while what is left of the transfer is done by the owner's calls (start, then
  // esperaFin and currando); whoever holds mDueno does the step. Cleared when the transfer
  // ends there or goes on on the engine's thread.
  Cerrojo mDueno ACQUIRED_BEFORE(mControl, mAnillo);
  std::atomic<bool> enDueno{false};
  std::atomic<std::int64_t> ultimoPaso{-1};   // relojMs of the owner's last step

  // ---- per transfer, network thread only (or the owner's thread, see above) ----
  // The buffer of a transfer in one piece. Sender: its packages, each block behind its 'D'
  // header; receiver: the data from [0].
  std::vector<char> unico;
  // Receiver's progress, kept across the hand-over from the owner's thread to the engine's.
  flujo::Receptor rx;               // the stream's checks and digest
  std::int64_t tamAnunciado = -1;   // announced size; -1 until 'S' (as rx tells)
  std::int64_t recibidos = 0;       // data bytes received (as rx tells)
  bool porDisco = false;            // blocks go through the disk thread
  int huecoActual = -1;             // buffer being filled (disk thread path)
  std::int64_t enUnico = 0;         // bytes in the buffer of a transfer in one piece
  bool hayActual = false;           // the socket's current package is still to be handled
  // Sender: what the owner's thread already did. 0 nothing; 1 the whole stream sent ('E');
  // 2 the sender gave up ('A'). The engine's thread then only awaits the receiver's answer.
  int enviado = 0;
  mk_file_t ficheroFuente = MK_FILE_CERRADO;   // sender: a file source sent from the cache
  std::int64_t posEnvio = 0;                   // sender: position of the next buffer's data
  std::int64_t ultimaMirada = -1;              // sender: relojMs of the last look for the receiver
  int esperaEnvioDueno = 0;
  std::int64_t limiteEstancado = 0;
  VigiaEnvio vigia;             // sender: the least rate, on the network thread's sends
  std::int64_t reservado = 0;   // bytes of the process's ring budget this transfer holds

  std::int64_t unicoMax() const { return std::max(bloque, flujo::kEnLineaMax); }

  // Threads and the owner's start (DataTransfer.cpp).
  void hiloRed();
  void hiloDisco();
  void reiniciaTransferencia();
  void acaba(Final f);
  void pasaAlHilo();
  bool conduce(int ms);
  bool pasoDueno(int ms) REQUIRES(mDueno);

  // The ring (DataTransfer.cpp).
  bool reservaAnillo();
  void liberaReserva();
  bool preparaUnico();
  bool preparaAnillo();
  void liberaAnillo();
  bool lanzaDisco();
  void esperaDisco();
  void aborta();
  void paraDisco();
  flujo::Toma tomaLibre(int ms, int* i);
  void entrega(int i);
  flujo::Toma tomaLleno(int ms, int* i);
  void devuelve(int i);
  void terminaProductor(bool ok);
  void leeBloques();
  void escribeBloques();

  // Network helpers (DataTransfer.cpp).
  bool enviaTipo(char tipo);
  bool enviaConNumero(char tipo, std::uint64_t v);
  int recibeRodaja(int ms, int cabeza = -1);
  bool estancado() const;
  void progreso() { ultimoProgreso.store(plat::relojMs(), std::memory_order_relaxed); }
  Final esperaTerminal(bool enviadoFin);
  Final pasoTerminal(bool enviadoFin, int ms);
  Final drena();

  // Sender (DataTransfer_emisor.cpp).
  Final enviaEnLinea();
  Final envia();
  Final abandona();   // 'A' instead of the data, then the receiver's answer
  // The ring's blocks as the disk thread fills them, then 'E' and the answer. fichero: the
  // source when its version is known (version), whose digest is then kept; else null.
  Final enviaAnillo(const Cb_file* fichero, const VersionFichero& version);
  // The source read whole: 'E' with the digest, kept for fichero's version, then the answer.
  Final terminaAnillo(const Cb_file* fichero, const VersionFichero& version);
  int enviaUnico(std::int64_t n);
  bool entreBloques(Final* f);
  Final enviaHueco(int i);
  Final enviaConocido(mk_file_t f, std::int64_t n, std::uint64_t digest);

  // Receiver (DataTransfer_receptor.cpp).
  Final recibe(bool enLinea);
  bool leeRegistro(bool enLinea, Final* f);
  bool sencilloEnLinea(const char* p, int len) const;
  Final alTamano();
  Final alDatos();
  Final alFin(flujo::Receptor::Paso paso);
  Final llenaAnillo(const char* p, std::int64_t n);
  Final recibeResto();
  Final tomaHueco();
  bool guardaTodo();
  bool falloDisco();
  Final cancelaPronto(const char* motivo);
  Final contestaCancela(const char* motivo);
  Final rompe(const char* motivo);
};

#endif
