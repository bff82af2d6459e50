// The servers' certificates brondel trusts without an authority: the fingerprints pinned in
// known_hosts beside the configuration file, one "HOST PORT SHA256" line each (ssh's
// known_hosts in spirit). The first contact with an unknown certificate shows its
// fingerprint and asks on a terminal; without one it is refused unless --accept-new. A
// fingerprint that differs from the pinned one is always refused. A pinned host is never
// spoken to in clear.
#ifndef BRONDEL_CONFIANZA_H
#define BRONDEL_CONFIANZA_H

#include <functional>
#include <mutex>
#include <string>

#include "BrondelCliente.h"

class Confianza {
public:
  typedef std::function<void(const std::string&)> Avisa;
  // ruta: the known_hosts file; aceptaNuevo: pin an unknown certificate without asking.
  Confianza(std::string ruta, bool aceptaNuevo, Avisa avisa);
  // $XDG_CONFIG_HOME/brondel/known_hosts (beside Configuracion::ruta()); "" when unknown.
  static std::string rutaDefecto();
  // The fingerprint pinned for host and puerto; "" when none (or the file cannot be read).
  std::string fijada(const std::string& host, int puerto);
  // The judge of brondel::Opciones::confia. Safe from several connections' threads.
  bool juzga(const std::string& host, int puerto, const brondel::Tls& tls, std::string* porque);

private:
  bool fija(const std::string& host, int puerto, const std::string& huella, std::string* error);

  std::string ruta_;
  bool aceptaNuevo_;
  Avisa avisa_;
  std::mutex m_;
};

#endif
