// What the systemd unit of the service says, as far as quenrig-admin check needs it: the
// account it runs as, its working directory (where its brondel.db is) and the places its
// sandbox keeps from it.
#ifndef UNIDADSERVICIO_H
#define UNIDADSERVICIO_H

#include <map>
#include <string>
#include <utility>
#include <vector>

struct UnidadServicio {
  std::string origen;       // the file read; "" for the copy of the unit this build installs
  std::string cuenta;       // User=; "root" when the unit sets none
  bool dinamica = false;    // DynamicUser=yes: the account exists only while the service runs
  std::string directorio;   // WorkingDirectory=; "/" when unset; "" when not a plain path ("~")
  // The places the service does not see (a path and everything below it), each with the
  // setting that hides it, in words. The server only reads (brondel.db and the roots), so
  // places it sees read-only (ProtectSystem=, ProtectHome=read-only) are not among them.
  std::vector<std::pair<std::string, std::string>> ocultos;

  // Why the service does not see path (an absolute path), or "" when it does.
  std::string porQueOculto(const std::string& path) const;
};

// Reads the unit into *u: the file fichero when it is not empty; else quenrig.service as
// systemd finds it (/etc/systemd/system, /run/systemd/system, then where this build installs
// it) with its drop-ins (quenrig.service.d/*.conf); else the copy of the unit this build
// installs. false with *error when fichero cannot be read, or without error when there is no
// unit at all (a build that installs none).
bool leeUnidad(const std::string& fichero, UnidadServicio* u, std::string* error);

// The settings of the [Service] section of unit text, applied in order on top of ajustes
// (name, value; a later one replaces an earlier one, an empty one clears it; lists such as
// InaccessiblePaths= add up).
void aplicaUnidad(const std::string& texto, std::map<std::string, std::string>* ajustes);

#endif
