#ifndef IDATATRANSFER_H
#define IDATATRANSFER_H

#include <cstdint>

// Data source and sink of the DataTransfer engine.
class IdataTransfer {
public:
  virtual std::int64_t getNB_it() = 0;                                // bytes the source holds
  virtual std::int64_t getNext_it(void* buffer, std::int64_t n) = 0;  // -1 on failure
  virtual bool setPosition_it(std::int64_t posicion) = 0;
  virtual bool set_it(void* buffer, std::int64_t n) = 0;
};

#endif
