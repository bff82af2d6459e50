#ifndef C_TLS_H
#define C_TLS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mardek_export.h"

namespace plat {
struct ContextoTls;
}

// What the peer of an encrypted connection showed in its handshake (Csock_cl::parTls).
struct C_tlsPar {
  std::string huella;       // SHA-256 of its certificate: 32 bytes as "AB:CD:..."; "" = none
  bool confiable = false;   // an authority trusted vouches for it and its names match the host
  bool caducado = false;    // outside its validity period now
  bool reanudada = false;   // a session of an earlier connection was resumed
  std::string motivo;       // why it is not trusted ("" when it is)
  std::string version;      // "TLSv1.3"
};

// What every encrypted connection of one side shares: a server's certificate chain and key,
// or a client's trusted authorities (and the session a later connection to the same host
// resumes). One context may serve many connections on many threads at once.
// Csock_cl::iniciaTls runs a connection's handshake with it.
class MARDEK_API C_tls {
public:
  // Whether this build speaks TLS (a client's context), and whether it serves it (a
  // server's context, and the tools for a server's files: examina, creaCertificado,
  // huellaFichero). The Windows build speaks it through SChannel and serves none.
  static bool disponible();
  static bool sirve();
  // A server's context from a PEM certificate chain and its PEM key; null with *error set
  // (a file that cannot be read, a key that is not the certificate's, no TLS here).
  static std::unique_ptr<C_tls> servidor(const std::string& certificado, const std::string& clave,
                                         std::string* error);
  // A client's context trusting the system's authorities, or only the PEM certificates of
  // caFile when it is not empty. null with *error set.
  static std::unique_ptr<C_tls> cliente(const std::string& caFile, std::string* error);
  ~C_tls();
  bool servidor() const { return servidor_; }

  // For the tools that look after a server's files: "" when certificado and clave can be
  // read and belong together; otherwise why not. *caduca (may be null): seconds from now to
  // the end of the certificate's validity, negative once expired.
  static std::string examina(const std::string& certificado, const std::string& clave,
                             std::int64_t* caduca);
  // A new ECDSA P-256 key into clave (mode 600 from its creation) and a certificate it signs
  // for nombres (host names and IPv4/IPv6 addresses; the first one is also its subject)
  // valid for dias days into certificado. Neither file may exist. "" when both are written;
  // otherwise why not (neither file is left).
  static std::string creaCertificado(const std::string& certificado, const std::string& clave,
                                     const std::vector<std::string>& nombres, int dias);
  // The SHA-256 fingerprint of the first certificate in the PEM file, as in C_tlsPar; "" when
  // it cannot be read.
  static std::string huellaFichero(const std::string& certificado);
  // 32 bytes of a digest as "AB:CD:...".
  static std::string textoHuella(const unsigned char* h);

  plat::ContextoTls* contexto() const { return c_; }

private:
  C_tls(plat::ContextoTls* c, bool servidor) : c_(c), servidor_(servidor) {}
  plat::ContextoTls* c_;
  bool servidor_;
  C_tls(const C_tls&) = delete;
  C_tls& operator=(const C_tls&) = delete;
};

#endif
