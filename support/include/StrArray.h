#ifndef STRARRAY_H
#define STRARRAY_H

#include "mardek_export.h"

// A list of texts kept in one storage block: the texts one after another, each with its
// NUL terminator ("a\0bc\0"). The block is what a directory listing sends on the wire.
class MARDEK_API StrArray {
public:
  StrArray();
  ~StrArray();
  void add(const char* texto);    // appends a copy
  void clear();                   // count 0, length 0 (the room stays reserved)
  void libera();                  // as clear, and gives the room back
  long long reservado() const;    // bytes of room held
  const char* get(int i) const;   // i-th text; null when i is out of range
  int count() const { return count_; }
  const char* storage() const { return datos_; }   // never null
  int storageLen() const { return len_; }          // bytes in use

private:
  char* datos_;
  int len_;
  int cap_;
  int* offs_;
  int count_;
  int capOffs_;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
};

#endif
