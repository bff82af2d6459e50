#ifndef DATATRANSFER_H
#define DATATRANSFER_H

#include <cstdint>

#include "mardek_export.h"

class Csock_cl;
class IdataTransfer;
struct DataTransfer_impl;

// Bulk engine: moves the bytes of an IdataTransfer over a Csock_cl as a stream of packages
// (docs/PROTOCOL.md, section 2), on threads of its own, with disk and network overlapping. The
// owner starts it and polls it; nothing else may use the socket while it runs.
//
// A transfer counts as complete only when the receiver has stored every byte and the digest
// of the stream matched. When both ends could still tell each other how it ended (a cancel,
// a failing source or sink, a digest mismatch), packages go on on the socket afterwards as
// before. A dropped connection, a stall or a peer out of step closes the socket instead
// (conectado() is then false). The two threads are created when first needed and parked
// between transfers. What needs no waiting is done within start() on the caller's thread:
// a sender writes a source of one block (or of up to 64 KiB) at once, and a receiver stores
// and answers such a stream that has already arrived (start then returns with the transfer
// ended).
// The receiver's answer to a source sent that way is then read by the owner's own calls to
// esperaFin and currando, with no other thread involved: an owner polls them until the
// transfer has ended (as every owner does), and the destructor does so itself.
// A longer transfer uses nbuf buffers of up to kMaxBloque each (whole
// blocks, no more than the transfer needs), released when it ends: a sender reads a buffer
// in a few long reads and sends it as one data package in one write; a receiver takes the
// data from the socket straight into a buffer and stores it in one write.
class MARDEK_API DataTransfer {
public:
  static const int kMaxBloque = 1024 * 1024;
  // Default time a stream may go without progress before it fails, in ms.
  static const int kEsperaEstancadoDefecto = 90000;

  DataTransfer();
  ~DataTransfer();   // cancels a running transfer and waits for it

  // Binds the socket and the data. false when running or either is null. Not owned.
  bool setData(Csock_cl* sock, IdataTransfer* datos);
  // setMode's dir by name.
  enum Sentido {
    kReceptor = 0,   // socket to data
    kEmisor = 1,     // data to socket
  };
  // dir 1 (kEmisor): data to socket (sender); 0 (kReceptor): socket to data (receiver).
  // bloque: 1..kMaxBloque bytes per block. nbuf: buffers (at least 1). false when running or
  // out of range.
  bool setMode(int dir, int bloque, int nbuf);
  // Starts a transfer and returns at once. false when not bound or already running. The
  // sender reads its source from the start (setPosition_it(0)); the receiver writes at the
  // sink's current position.
  bool start();
  bool currando();      // a transfer is running
  double getStatus();   // percent of the current or last transfer, 0 to 100
  void cancel();        // ends a running transfer; the peer learns it promptly
  bool isCanceled();    // the last transfer did not complete
  // Waits up to ms for the running transfer to end; true when none runs.
  bool esperaFin(int ms);
  // Longest time a stream may go without progress (applies from the next start); ms <= 0
  // restores kEsperaEstancadoDefecto.
  void setEsperaEstancado(int ms);
  std::int64_t bytes();   // bytes moved by the current or last transfer
  // Size of the current or last transfer as its stream announced it; -1 until it is known.
  std::int64_t total();

  // Settings of the whole process, for every engine in it (a server's), read at each start.
  // The least rate a stream sent by an engine must keep: a window of ventanaMs in which the
  // peer took fewer than bytesPorSegundo * ventanaMs / 1000 bytes cuts the transfer (the
  // connection is broken, the line "Transferencia demasiado lenta"). bytesPorSegundo <= 0
  // (the default): no minimum.
  static void setVelocidadMinima(int bytesPorSegundo, int ventanaMs);
  // Bytes the buffers of all running transfers together may hold (default
  // kMemoriaAnillosDefecto). A transfer whose buffers do not fit waits up to esperaMs
  // (kEsperaMemoriaDefecto) for others to end; then it is refused, with the line "Sin
  // memoria para la transferencia (limite de %lld MiB)": a sender gives up on its stream at
  // once, before the data, and the connection stays in step. One transfer alone always
  // fits. bytes <= 0 restores the default.
  static void setMemoriaAnillos(std::int64_t bytes, int esperaMs = kEsperaMemoriaDefecto);
  static const std::int64_t kMemoriaAnillosDefecto = 256LL * 1024 * 1024;
  static const int kEsperaMemoriaDefecto = 30000;

  // The least rate of setVelocidadMinima on what the calling thread sends while one lives,
  // for a stream that its owner sends itself, without an engine (the server's streams of the
  // protocol's extensions). A send that finds a window ended below the minimum fails and
  // leaves the connection broken; lenta() then tells it. Not to be nested on one thread.
  class MARDEK_API RitmoMinimo {
  public:
    RitmoMinimo();
    ~RitmoMinimo();
    bool lenta() const;

  private:
    struct Vigia;
    Vigia* vigia_;
    RitmoMinimo(const RitmoMinimo&) = delete;
    RitmoMinimo& operator=(const RitmoMinimo&) = delete;
  };

  // Bytes a connection holds outside an engine (a directory listing being sent), counted
  // in the budget of setMemoriaAnillos while one lives. Taken without waiting: ok() false
  // when they do not fit beside what running transfers and other holders hold. Bytes alone
  // always fit.
  class MARDEK_API Reserva {
  public:
    explicit Reserva(std::int64_t bytes);
    ~Reserva();
    bool ok() const { return bytes_ > 0; }

  private:
    std::int64_t bytes_;   // taken; 0 when none
    Reserva(const Reserva&) = delete;
    Reserva& operator=(const Reserva&) = delete;
  };

private:
  DataTransfer_impl* impl_;
  DataTransfer(const DataTransfer&) = delete;
  DataTransfer& operator=(const DataTransfer&) = delete;
};

#endif
