#ifndef DESCARGADORFILES_H
#define DESCARGADORFILES_H

#include <atomic>

#include "BrondelClient.h"
#include "Cth.h"
#include "brondel_export.h"
#include "protocolo.h"

class StrArray;

// Downloads a list of files from one server into one directory on a thread of its own,
// over one connection and one login, and reports one overall percentage and one final
// finTransfer per batch to the caller's listener. It speaks the plain conversation (the
// plain probe): never encrypted, so its key and files cross the network in clear; a
// program that needs TLS uses brondel::Cliente (BrondelCliente.h).
class BRONDEL_API DescargadorFiles : public Cth, public BrondelClientLisener {
public:
  DescargadorFiles();
  ~DescargadorFiles() override;   // cancels and waits for a running batch

  // Texts longer than their fields (ip over 255 characters, key or user over 31) are not
  // cut: the next batch fails before it connects. Waits for a batch that is still ending.
  void setServer(const char* ip, int puerto, const char* key, const char* user);
  // files, the listener and this object must live until the thread has ended. true when
  // the thread started. Waits for a batch that is still ending; false when called from the
  // batch's own thread (a listener callback). A directory text over 255 characters fails
  // the batch before it connects. A directory text without a final separator gets one
  // (the platform's) before a file name is joined to it; an empty one names the working
  // directory.
  bool iniciaDescarga(StrArray* files, const char* dirDestino, BrondelClientLisener* lisener);
  void cancelaDesc();   // raises the cancel flag and waits for the thread
  void run() override;

  // Progress of the current file from the inner client, passed on as overall progress.
  void setStatus(double porcentaje) override;
  void finTransfer(bool ok) override;   // the end of one file is not passed on

private:
  void termina(bool ok);   // the batch's one finTransfer to the caller's listener
  bool textosCaben();      // false (after termina and a log line) on an overlong text

  int indice;        // position of the current file in the list, from 0
  int total;         // entries in the list
  StrArray* files;   // not owned
  char dirDestino[kLenPath];
  char ip[kLenPath];
  int port;
  char key[kLenTexto];
  char user[kLenTexto];
  bool ipLarga;   // a text given was too long for its field
  bool keyLarga;
  bool userLarga;
  bool dirLarga;
  std::atomic<bool> cancelado;
  BrondelClientLisener* lisener;   // not owned; may be null
  double ultimo;                   // last overall percent passed on; -1 before the first
};

#endif
