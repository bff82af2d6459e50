#ifndef IDATATRANSFER_H
#define IDATATRANSFER_H

#include <cstdint>

// Data source (sender) and sink (receiver) of the DataTransfer engine.
//
// Threads: only the engine the object was given to (DataTransfer::setData) calls it, and
// only while a transfer runs, one call at a time. The calls may come from different threads
// in one transfer: from the owner's thread within DataTransfer::start (a transfer of one
// block), otherwise from the engine's network thread, or its disk thread for a transfer
// longer than one block. The implementation needs no lock of its own, but must not be used
// by anyone else while the engine runs.
//
// Failures: a negative size, -1 or fewer bytes than asked from getNext_it, or false from
// setPosition_it or set_it abandon the transfer: the engine logs it, tells the other end,
// and the transfer does not complete (DataTransfer::isCanceled is true). Nothing is retried.
class IdataTransfer {
public:
  // Bytes the source holds (sender, before the stream); < 0 on failure.
  virtual std::int64_t getNB_it() = 0;
  // Reads n bytes at the current position into buffer (sender); returns the bytes delivered,
  // n unless the source ends early, or -1 on failure.
  virtual std::int64_t getNext_it(void* buffer, std::int64_t n) = 0;
  // Moves to posicion from the start (the sender goes to 0 before the stream). false on failure.
  virtual bool setPosition_it(std::int64_t posicion) = 0;
  // Writes n bytes at the current position (receiver), block after block. false on failure.
  virtual bool set_it(void* buffer, std::int64_t n) = 0;
};

#endif
