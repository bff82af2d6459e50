// Win32 side of TLS: the system's SChannel through SSPI, the client side only (TLS 1.2, the
// version SChannel speaks on every Windows this build runs on, and under Wine). A server's
// context fails with one reason, so the Windows server refuses its TLS settings; the tools
// that make or examine a server's files are not here either.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plataforma.h"

namespace plat {

struct ContextoTls {
  CredHandle cred;
  HCERTSTORE autoridades = nullptr;   // those of the caFile; null: the system's
};

struct SesionTls {
  ContextoTls* c = nullptr;
  mk_sock_t s = MK_SOCK_INVALIDO;
  std::wstring host;
  std::string hostA;   // as given (UTF-8)
  CtxtHandle ctx;
  bool conCtx = false;    // ctx holds a context
  bool hecho = false;     // the handshake ended
  bool cerrado = false;   // the peer's close_notify came
  bool falta = false;     // entrada holds less than one whole record
  SecPkgContext_StreamSizes tam{};
  std::vector<char> entrada;   // bytes received and not yet decrypted
  std::vector<char> claro;     // bytes decrypted and not yet handed out, from claroIni
  std::size_t claroIni = 0;
  std::vector<char> salida;   // bytes to send, from salidaIni
  std::size_t salidaIni = 0;
  int pendiente = 0;   // the caller's bytes the record in salida carries (tlsEnvia)
};

namespace {

const char kSinServidor[] = "the Windows build serves no TLS";
const char kSinHerramientas[] = "not available in the Windows build";
const DWORD kPeticion = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

std::string textoEstado(const char* que, long r) {
  char b[96];
  std::snprintf(b, sizeof b, "%s (SChannel 0x%08lx)", que, static_cast<unsigned long>(r));
  return b;
}

std::wstring ancho(const char* s) {
  if (!s || !*s) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

bool sha256(const unsigned char* p, DWORD n, unsigned char* h) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, h, 32, 0));
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

// The PEM certificates of ruta into a new memory store; null when none can be read.
HCERTSTORE leeAutoridades(const char* ruta, std::string* error) {
  std::wstring w = ancho(ruta);
  std::ifstream f(w.c_str(), std::ios::binary);
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f && texto.empty()) {
    *error = std::string(ruta) + ": cannot be read";
    return nullptr;
  }
  HCERTSTORE almacen = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!almacen) {
    *error = "no memory";
    return nullptr;
  }
  const std::string ini = "-----BEGIN CERTIFICATE-----", fin = "-----END CERTIFICATE-----";
  int leidos = 0;
  for (std::size_t i = texto.find(ini); i != std::string::npos; i = texto.find(ini, i + 1)) {
    std::size_t j = texto.find(fin, i);
    if (j == std::string::npos) break;
    const std::string bloque = texto.substr(i, j + fin.size() - i);
    DWORD n = 0;
    if (!CryptStringToBinaryA(bloque.c_str(), static_cast<DWORD>(bloque.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(n);
    if (CryptStringToBinaryA(bloque.c_str(), static_cast<DWORD>(bloque.size()),
                             CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(almacen, X509_ASN_ENCODING, der.data(), n,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++leidos;
  }
  if (leidos == 0) {
    CertCloseStore(almacen, 0);
    *error = std::string(ruta) + ": no PEM certificate in it";
    return nullptr;
  }
  return almacen;
}

// Sends what salida holds, waiting up to esperaMs for room each time. 1 all sent; kEspera
// some is left; kError the connection failed.
int vacia(SesionTls* t, int esperaMs) {
  while (t->salidaIni < t->salida.size()) {
    int r = envia(t->s, t->salida.data() + t->salidaIni,
                  static_cast<int>(t->salida.size() - t->salidaIni), esperaMs);
    if (r <= 0) return r == kEspera ? kEspera : kError;
    t->salidaIni += static_cast<std::size_t>(r);
  }
  t->salida.clear();
  t->salidaIni = 0;
  return 1;
}

// One call of the handshake with what entrada holds (conEntrada) or, the first time,
// nothing. Its token goes to salida; what it did not use stays in entrada.
SECURITY_STATUS paso(SesionTls* t, bool conEntrada) {
  SecBuffer in[2];
  in[0].cbBuffer = static_cast<unsigned long>(t->entrada.size());
  in[0].BufferType = SECBUFFER_TOKEN;
  in[0].pvBuffer = t->entrada.data();
  in[1].cbBuffer = 0;
  in[1].BufferType = SECBUFFER_EMPTY;
  in[1].pvBuffer = nullptr;
  SecBufferDesc inD = {SECBUFFER_VERSION, 2, in};
  SecBuffer out[1];
  out[0].cbBuffer = 0;
  out[0].BufferType = SECBUFFER_TOKEN;
  out[0].pvBuffer = nullptr;
  SecBufferDesc outD = {SECBUFFER_VERSION, 1, out};
  unsigned long atributos = 0;
  SECURITY_STATUS r = InitializeSecurityContextW(
      &t->c->cred, t->conCtx ? &t->ctx : nullptr,
      t->host.empty() ? nullptr : const_cast<SEC_WCHAR*>(t->host.c_str()), kPeticion, 0, 0,
      conEntrada ? &inD : nullptr, 0, t->conCtx ? nullptr : &t->ctx, &outD, &atributos, nullptr);
  if (!t->conCtx && (r == SEC_E_OK || r == SEC_I_CONTINUE_NEEDED)) t->conCtx = true;
  if (out[0].pvBuffer) {
    const char* p = static_cast<const char*>(out[0].pvBuffer);
    t->salida.insert(t->salida.end(), p, p + out[0].cbBuffer);
    FreeContextBuffer(out[0].pvBuffer);
  }
  if (r == SEC_E_INCOMPLETE_MESSAGE) return r;
  if (conEntrada && (r == SEC_E_OK || r == SEC_I_CONTINUE_NEEDED)) {
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
      t->entrada.erase(t->entrada.begin(), t->entrada.end() - in[1].cbBuffer);
    else
      t->entrada.clear();
  }
  if (r == SEC_E_OK) {
    t->hecho = QueryContextAttributesW(&t->ctx, SECPKG_ATTR_STREAM_SIZES, &t->tam) == SEC_E_OK;
    if (!t->hecho) return SEC_E_INTERNAL_ERROR;
  }
  return r;
}

// The address literal host as its bytes (4 or 16) into ip; 0 when it is a name.
int direccionIp(const std::string& host, unsigned char* ip) {
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) return 4;
  if (inet_pton(AF_INET6, host.c_str(), ip) == 1) return 16;
  return 0;
}

// Whether the certificate's subject alternative names hold the address ip (n bytes).
bool nombraDireccion(PCCERT_CONTEXT cert, const unsigned char* ip, int n) {
  PCERT_EXTENSION e = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                        cert->pCertInfo->rgExtension);
  if (!e) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD len = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, e->Value.pbData, e->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &len))
    return false;
  bool hay = false;
  for (DWORD i = 0; i < info->cAltEntry && !hay; ++i) {
    const CERT_ALT_NAME_ENTRY& a = info->rgAltEntry[i];
    hay = a.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
          a.IPAddress.cbData == static_cast<DWORD>(n) &&
          std::memcmp(a.IPAddress.pbData, ip, n) == 0;
  }
  LocalFree(info);
  return hay;
}

// Whether an authority the context trusts vouches for cert and its names hold the host (a
// DNS name as the system's policy matches it; an address against the certificate's IP
// entries, which the policy does not match everywhere).
bool verificaCadena(SesionTls* t, PCCERT_CONTEXT cert, std::string* motivo) {
  HCERTSTORE extra = cert->hCertStore;
  HCERTSTORE coleccion = nullptr;
  if (t->c->autoridades) {
    coleccion = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (coleccion) {
      CertAddStoreToCollection(coleccion, cert->hCertStore, 0, 0);
      CertAddStoreToCollection(coleccion, t->c->autoridades, 0, 0);
      extra = coleccion;
    }
  }
  CERT_CHAIN_PARA para;
  std::memset(&para, 0, sizeof para);
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT cadena = nullptr;
  bool ok = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &cadena) != 0;
  if (ok) {
    HTTPSPolicyCallbackData https;
    std::memset(&https, 0, sizeof https);
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    unsigned char ip[16];
    const int lenIp = direccionIp(t->hostA, ip);
    https.pwszServerName = lenIp ? nullptr : const_cast<wchar_t*>(t->host.c_str());
    CERT_CHAIN_POLICY_PARA pp;
    std::memset(&pp, 0, sizeof pp);
    pp.cbSize = sizeof pp;
    pp.pvExtraPolicyPara = &https;
    // With authorities of its own, a root unknown to the system is judged below.
    if (t->c->autoridades) pp.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    CERT_CHAIN_POLICY_STATUS st;
    std::memset(&st, 0, sizeof st);
    st.cbSize = sizeof st;
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, cadena, &pp, &st) &&
         st.dwError == 0;
    if (!ok) *motivo = textoEstado("certificate not trusted", static_cast<long>(st.dwError));
    // The chain's own verdict as well: not every SChannel (Wine's) refuses in its policy a
    // chain that ends at no trusted root. Revocation that cannot be looked up is let pass.
    DWORD falla = cadena->TrustStatus.dwErrorStatus &
                  ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                      CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (t->c->autoridades) falla &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (ok && falla != 0) {
      ok = false;
      *motivo = textoEstado("certificate not trusted, its chain", static_cast<long>(falla));
    }
    if (ok && lenIp && !nombraDireccion(cert, ip, lenIp)) {
      ok = false;
      *motivo = "the certificate does not name the address " + t->hostA;
    }
    if (ok && t->c->autoridades) {
      ok = false;
      if (cadena->cChain > 0 && cadena->rgpChain[0]->cElement > 0) {
        PCCERT_CONTEXT raiz =
            cadena->rgpChain[0]->rgpElement[cadena->rgpChain[0]->cElement - 1]->pCertContext;
        PCCERT_CONTEXT hallado = CertFindCertificateInStore(t->c->autoridades, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, raiz, nullptr);
        ok = hallado != nullptr;
        if (hallado) CertFreeCertificateContext(hallado);
      }
      if (!ok) *motivo = "no authority of the CA file vouches for it";
    }
    CertFreeCertificateChain(cadena);
  } else {
    *motivo = "its chain cannot be built";
  }
  if (coleccion) CertCloseStore(coleccion, 0);
  return ok;
}

}   // namespace

bool tlsDisponible() { return true; }
bool tlsSirve() { return false; }

ContextoTls* tlsServidor(const char*, const char*, std::string* error) {
  *error = kSinServidor;
  return nullptr;
}

ContextoTls* tlsCliente(const char* caFile, std::string* error) {
  ContextoTls* c = new ContextoTls;
  if (caFile && *caFile) {
    c->autoridades = leeAutoridades(caFile, error);
    if (!c->autoridades) {
      delete c;
      return nullptr;
    }
  }
  SCHANNEL_CRED sc;
  std::memset(&sc, 0, sizeof sc);
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // The certificate is judged after the handshake (an authority, or a pinned fingerprint).
  sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS r =
      AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &sc, nullptr, nullptr, &c->cred, nullptr);
  if (r != SEC_E_OK) {
    *error = textoEstado("TLS cannot be used", r);
    if (c->autoridades) CertCloseStore(c->autoridades, 0);
    delete c;
    return nullptr;
  }
  return c;
}

void tlsLibera(ContextoTls* c) {
  if (!c) return;
  FreeCredentialsHandle(&c->cred);
  if (c->autoridades) CertCloseStore(c->autoridades, 0);
  delete c;
}

SesionTls* tlsSesion(ContextoTls* c, mk_sock_t s, const char* host, std::string* error) {
  if (!c) {
    *error = kSinServidor;
    return nullptr;
  }
  SesionTls* t = new SesionTls;
  t->c = c;
  t->s = s;
  t->host = ancho(host);
  t->hostA = host ? host : "";
  return t;
}

int tlsSaluda(SesionTls* t, int esperaMs, std::string* error) {
  for (;;) {
    int v = vacia(t, esperaMs);
    if (v == kError) *error = "the connection failed during the handshake";
    if (v != 1) return v;
    if (t->hecho) return 1;
    SECURITY_STATUS r;
    if (!t->conCtx) {
      r = paso(t, false);
    } else {
      if (t->entrada.empty() || t->falta) {
        char b[16 * 1024];
        int n = recibe(t->s, b, sizeof b, esperaMs);
        if (n == kEspera) return kEspera;
        if (n <= 0) {
          *error = "the connection closed during the handshake";
          return kError;
        }
        t->entrada.insert(t->entrada.end(), b, b + n);
        esperaMs = 0;
      }
      r = paso(t, true);
    }
    t->falta = r == SEC_E_INCOMPLETE_MESSAGE;
    if (r == SEC_E_OK || r == SEC_I_CONTINUE_NEEDED || t->falta) continue;
    *error = textoEstado("handshake failed", r);
    return kError;
  }
}

int tlsEnvia(SesionTls* t, const void* p, int n, int esperaMs) {
  if (n <= 0) return 0;
  if (t->pendiente > 0) {   // the caller's same bytes again: the record still leaving
    int v = vacia(t, esperaMs);
    if (v != 1) return v;
    int k = t->pendiente;
    t->pendiente = 0;
    return k;
  }
  const unsigned long k = std::min(static_cast<unsigned long>(n), t->tam.cbMaximumMessage);
  const unsigned long cab = t->tam.cbHeader, cola = t->tam.cbTrailer;
  t->salida.assign(cab + k + cola, 0);
  t->salidaIni = 0;
  std::memcpy(t->salida.data() + cab, p, k);
  SecBuffer b[4];
  b[0] = {cab, SECBUFFER_STREAM_HEADER, t->salida.data()};
  b[1] = {k, SECBUFFER_DATA, t->salida.data() + cab};
  b[2] = {cola, SECBUFFER_STREAM_TRAILER, t->salida.data() + cab + k};
  b[3] = {0, SECBUFFER_EMPTY, nullptr};
  SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
  if (EncryptMessage(&t->ctx, 0, &d, 0) != SEC_E_OK) {
    t->salida.clear();
    return kError;
  }
  t->salida.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
  t->pendiente = static_cast<int>(k);
  int v = vacia(t, esperaMs);
  if (v != 1) return v;   // kEspera: the caller comes back with the same bytes
  t->pendiente = 0;
  return static_cast<int>(k);
}

int tlsRecibe(SesionTls* t, void* p, int n, int esperaMs) {
  if (n <= 0) return 0;
  for (;;) {
    if (t->claroIni < t->claro.size()) {
      std::size_t k = std::min(static_cast<std::size_t>(n), t->claro.size() - t->claroIni);
      std::memcpy(p, t->claro.data() + t->claroIni, k);
      t->claroIni += k;
      if (t->claroIni == t->claro.size()) {
        t->claro.clear();
        t->claroIni = 0;
      }
      return static_cast<int>(k);
    }
    if (t->cerrado) return 0;
    if (!t->entrada.empty() && !t->falta) {
      SecBuffer b[4];
      b[0] = {static_cast<unsigned long>(t->entrada.size()), SECBUFFER_DATA, t->entrada.data()};
      for (int i = 1; i < 4; ++i) b[i] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS r = DecryptMessage(&t->ctx, &d, 0, nullptr);
      if (r == SEC_E_INCOMPLETE_MESSAGE) {
        t->falta = true;
        continue;
      }
      if (r == SEC_I_CONTEXT_EXPIRED) {   // close_notify
        t->cerrado = true;
        return 0;
      }
      if (r != SEC_E_OK) return kError;   // a renegotiation included: none is taken
      std::vector<char> resto;
      for (const SecBuffer& x : b) {
        const char* q = static_cast<const char*>(x.pvBuffer);
        if (x.BufferType == SECBUFFER_DATA && q) t->claro.assign(q, q + x.cbBuffer);
        if (x.BufferType == SECBUFFER_EXTRA && q) resto.assign(q, q + x.cbBuffer);
      }
      t->claroIni = 0;
      t->entrada.swap(resto);
      continue;
    }
    char b[16 * 1024 + 512];
    int r = recibe(t->s, b, sizeof b, esperaMs);
    if (r > 0) {
      t->entrada.insert(t->entrada.end(), b, b + r);
      t->falta = false;
      esperaMs = 0;
      continue;
    }
    return r;   // 0 the peer closed; kEspera; kError
  }
}

void tlsCierra(SesionTls* t) {
  if (!t) return;
  if (t->conCtx) DeleteSecurityContext(&t->ctx);
  delete t;
}

bool tlsPar(SesionTls* t, ParTls* par) {
  if (!t || !par || !t->hecho) return false;
  *par = ParTls();
  SecPkgContext_ConnectionInfo info;
  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
    par->version = (info.dwProtocol & SP_PROT_TLS1_3)   ? "TLSv1.3"
                   : (info.dwProtocol & SP_PROT_TLS1_2) ? "TLSv1.2"
                                                        : "TLS";
  SecPkgContext_SessionInfo sesion;
  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_SESSION_INFO, &sesion) == SEC_E_OK)
    par->reanudada = (sesion.dwFlags & SSL_SESSION_RECONNECT) != 0;
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&t->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
      !cert) {
    par->motivo = "no certificate";
    return true;
  }
  par->conHuella = sha256(cert->pbCertEncoded, cert->cbCertEncoded, par->huella);
  par->caducado = CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0;
  par->confiable = par->conHuella && verificaCadena(t, cert, &par->motivo);
  CertFreeCertificateContext(cert);
  return true;
}

std::string tlsExamina(const char*, const char*, std::int64_t*) { return kSinHerramientas; }

std::string tlsCreaCertificado(const char*, const char*, const std::vector<std::string>&, int) {
  return kSinHerramientas;
}

bool tlsHuellaFichero(const char*, unsigned char*) { return false; }

}   // namespace plat
