#ifndef C_APP_H
#define C_APP_H

#include "mardek_export.h"

class C_escucha_log;

// Application base. The most recently constructed C_app is the process's application
// (C_app::actual()); its destructor hands the role back to the one before it, so test
// fixtures can stack their own. There is normally one, a static object of the program.
class MARDEK_API C_app {
public:
  C_app();
  virtual ~C_app();
  virtual void on_inicia() {}
  virtual void on_cierra() {}
  virtual void cierra() {}

  // Log listener of the process; null = none. Not owned.
  C_escucha_log* escucha;
  // Byte switch: non-zero (the default) echoes log lines to stderr while no listener is
  // registered, so nothing is lost silently. One-shot client runs clear it.
  unsigned char eco;

  static C_app* actual();   // null before the first C_app is built

private:
  C_app* previa_;
  C_app(const C_app&) = delete;
  C_app& operator=(const C_app&) = delete;
};

#endif
