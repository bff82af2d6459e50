#ifndef BRONDELCLIENT_H
#define BRONDELCLIENT_H

#include <cstdint>

#include "Cb_file.h"
#include "DataTransfer.h"
#include "brondel_export.h"

class Csock_cl;

// Follows a download. Called on the thread that runs BrondelClient::DescargaFile.
class BRONDEL_API BrondelClientLisener {
public:
  virtual void setStatus(double porcentaje) { (void)porcentaje; }
  virtual void finTransfer(bool ok) { (void)ok; }
  virtual bool cancelTransfer() { return false; }
};

// Client end of the conversation: connect, log in, download files, say goodbye. Every
// operation is synchronous and returns true when it did its job. One thread uses a client.
class BRONDEL_API BrondelClient {
public:
  BrondelClient();
  ~BrondelClient();   // drops the connection without a goodbye

  bool conecta(const char* ip, int puerto);
  bool Presenta(const char* user, const char* key);     // at most 31 characters each
  bool DescargaFile(const char* origen, const char* destino);   // origen at most 255
  bool DescargaDir(const char* origen, const char* destino);    // always false
  bool desconecta();
  bool enviaOk();
  double getPorcen();
  void setLisener(BrondelClientLisener* lisener);

private:
  bool probe();
  bool fallaDescarga();

  Csock_cl* socket;                 // owned; null when there is none
  Cb_file file;
  DataTransfer transfer;
  unsigned char mensaje[344];       // id + 340 bytes of body
  double ultimoPorcentaje;
  BrondelClientLisener* lisener;    // not owned

  BrondelClient(const BrondelClient&) = delete;
  BrondelClient& operator=(const BrondelClient&) = delete;
};

#endif
