#ifndef C_ERROR_H
#define C_ERROR_H

#include "mardek_export.h"

// Error sink: records the last OS error (errno / GetLastError) with the origin that saw it.
class MARDEK_API C_error {
public:
  C_error();
  // Records the calling thread's last OS error under the given origin (e.g. "Cb_file").
  void pon_win(const char* origen);
  int codigo() const { return codigo_; }
  const char* origen() const { return origen_; }
  const char* texto() const { return texto_; }   // the OS's text for codigo()
  int veces() const { return veces_; }           // how many errors were recorded

private:
  int codigo_;
  int veces_;
  char origen_[64];
  char texto_[256];
};

#endif
