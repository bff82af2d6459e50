#ifndef DATATRANSFER_H
#define DATATRANSFER_H

#include <cstdint>

#include "mardek_export.h"

class Csock_cl;
class IdataTransfer;
struct DataTransfer_impl;

// Bulk engine: moves the bytes of an IdataTransfer over a Csock_cl as a stream of packages
// (docs/PROTOCOL.md), on threads of its own, with disk and network overlapping. The owner
// starts it and polls it; nothing else may use the socket while it runs.
class MARDEK_API DataTransfer {
public:
  static const int kMaxBloque = 1024 * 1024;
  // Default time a stream may go without progress before it fails, in ms.
  static const int kEsperaEstancadoDefecto = 90000;

  DataTransfer();
  ~DataTransfer();   // cancels a running transfer and waits for it

  // Binds the socket and the data. false when running or either is null. Not owned.
  bool setData(Csock_cl* sock, IdataTransfer* datos);
  // dir 1: data to socket (sender); 0: socket to data (receiver). bloque: 1..kMaxBloque
  // bytes per block. nbuf: buffers (at least 1). false when running or out of range.
  bool setMode(int dir, int bloque, int nbuf);
  // Starts a transfer and returns at once. false when not bound or already running.
  bool start();
  bool currando();                 // a transfer is running
  double getStatus();              // percent of the current or last transfer, 0 to 100
  void cancel();                   // ends a running transfer; the peer learns it promptly
  bool isCanceled();               // the last transfer did not complete
  // Waits up to ms for the running transfer to end; true when none runs.
  bool esperaFin(int ms);
  void setEsperaEstancado(int ms);
  std::int64_t bytes();            // bytes moved by the current or last transfer

private:
  DataTransfer_impl* impl_;
  DataTransfer(const DataTransfer&) = delete;
  DataTransfer& operator=(const DataTransfer&) = delete;
};

#endif
