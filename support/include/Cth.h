#ifndef CTH_H
#define CTH_H

#include "mardek_export.h"

struct Cth_impl;

// A thread that calls run() once per lanza(). The derived class must call join() in its own
// destructor when run() uses its members: the base destructor joins too, but by then the
// derived part is already gone.
class MARDEK_API Cth {
public:
  Cth();
  virtual ~Cth();   // returns only after a running run() has returned
  virtual void run() = 0;
  // Starts a thread that calls run() once. nombre is not used (the thread has no name); it
  // may be null. 1 = started, 0 = failed or a thread of this object is still running.
  int lanza(const char* nombre);
  // Waits for the thread started by lanza; returns at once when none runs. Not from run().
  void join();
  bool vivo() const;   // a thread was started and has not been joined

private:
  Cth_impl* impl_;
  Cth(const Cth&) = delete;
  Cth& operator=(const Cth&) = delete;
};

#endif
