#ifndef DESCARGADORFILES_H
#define DESCARGADORFILES_H

#include <atomic>

#include "BrondelClient.h"
#include "Cth.h"
#include "brondel_export.h"

class StrArray;

// Downloads a list of files from one server into one directory on a thread of its own,
// over one connection and one login, and reports one overall percentage and one final
// finTransfer per batch to the caller's listener.
class BRONDEL_API DescargadorFiles : public Cth, public BrondelClientLisener {
public:
  DescargadorFiles();
  ~DescargadorFiles() override;   // cancels and waits for a running batch

  void setServer(const char* ip, int puerto, const char* key, const char* user);
  // files, the listener and this object must live until the thread has ended. true when
  // the thread started.
  bool iniciaDescarga(StrArray* files, const char* dirDestino, BrondelClientLisener* lisener);
  void cancelaDesc();   // raises the cancel flag and waits for the thread
  void run() override;

  void setStatus(double porcentaje) override;
  void finTransfer(bool ok) override;

private:
  void termina(bool ok);

  double base;                // overall percent before the current file
  double escala;              // share of one file in the overall percent
  StrArray* files;            // not owned
  char dirDestino[256];
  char ip[256];
  int port;
  char key[32];
  char user[32];
  std::atomic<bool> cancelado;
  BrondelClientLisener* lisener;   // not owned; may be null
  double ultimo;              // last overall percent passed on
};

#endif
