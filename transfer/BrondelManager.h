#ifndef BRONDELMANAGER_H
#define BRONDELMANAGER_H

#include "C_proceso.h"
#include "brondel_export.h"
#include "protocolo.h"

class IDataUserProvider;

// Server side of one client connection. Created by the connection factory, which sets
// provider and disconnectFlag; the listening server attaches the socket and calls run().
class BRONDEL_API BrondelManager : public Cproceso_cliente {
public:
  BrondelManager();
  ~BrondelManager() override;
  // Speaks with the client until the conversation ends. Runs on the server's thread.
  void run() override;

  DataUser user;                  // the latest login
  IDataUserProvider* provider;    // shared, not owned; may be null
  char rootPath[kLenRoot];        // root of the latest login
  bool ended;
  int* disconnectFlag;            // raised when the connection dropped; may be null

private:
  bool envia(int valor);
  bool envia(const void* datos, int len);
};

#endif
