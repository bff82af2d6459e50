#include "C_tls.h"

#include "plataforma.h"

bool C_tls::disponible() { return plat::tlsDisponible(); }

bool C_tls::sirve() { return plat::tlsSirve(); }

std::unique_ptr<C_tls> C_tls::servidor(const std::string& certificado, const std::string& clave,
                                       std::string* error) {
  std::string e;
  plat::ContextoTls* c = plat::tlsServidor(certificado.c_str(), clave.c_str(), &e);
  if (!c) {
    if (error) *error = e;
    return nullptr;
  }
  return std::unique_ptr<C_tls>(new C_tls(c, true));
}

std::unique_ptr<C_tls> C_tls::cliente(const std::string& caFile, std::string* error) {
  std::string e;
  plat::ContextoTls* c = plat::tlsCliente(caFile.c_str(), &e);
  if (!c) {
    if (error) *error = e;
    return nullptr;
  }
  return std::unique_ptr<C_tls>(new C_tls(c, false));
}

C_tls::~C_tls() { plat::tlsLibera(c_); }

std::string C_tls::examina(const std::string& certificado, const std::string& clave,
                           std::int64_t* caduca) {
  return plat::tlsExamina(certificado.c_str(), clave.c_str(), caduca);
}

std::string C_tls::creaCertificado(const std::string& certificado, const std::string& clave,
                                   const std::vector<std::string>& nombres, int dias) {
  return plat::tlsCreaCertificado(certificado.c_str(), clave.c_str(), nombres, dias);
}

std::string C_tls::huellaFichero(const std::string& certificado) {
  unsigned char h[32];
  return plat::tlsHuellaFichero(certificado.c_str(), h) ? textoHuella(h) : std::string();
}

std::string C_tls::textoHuella(const unsigned char* h) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string t;
  for (int i = 0; i < 32; ++i) {
    if (i) t += ':';
    t += kHex[h[i] >> 4];
    t += kHex[h[i] & 15];
  }
  return t;
}
