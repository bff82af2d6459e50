// POSIX side of TLS: OpenSSL's libssl over the non-blocking sockets of red.cpp.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "plataforma.h"

namespace plat {

struct ContextoTls {
  SSL_CTX* ctx = nullptr;
  bool servidor = false;
  // Client: the latest session a server handed out, for the next connection to that host.
  std::mutex m;
  SSL_SESSION* sesion = nullptr;
  std::string hostSesion;
};

struct SesionTls {
  SSL* ssl = nullptr;
  mk_sock_t s = MK_SOCK_INVALIDO;
  ContextoTls* c = nullptr;
  std::string host;
};

namespace {

// The reason of the last failure in the thread's OpenSSL error queue, or otro.
std::string razon(const char* otro) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return otro;
  char b[256];
  ERR_error_string_n(e, b, sizeof b);
  return b;
}

bool esDireccion(const char* host) {
  ASN1_OCTET_STRING* a = host ? a2i_IPADDRESS(host) : nullptr;
  ERR_clear_error();
  if (!a) return false;
  ASN1_OCTET_STRING_free(a);
  return true;
}

// The client's session callback: keeps the newest session of the host it was made for.
int nuevaSesion(SSL* ssl, SSL_SESSION* sesion) {
  SesionTls* t = static_cast<SesionTls*>(SSL_get_app_data(ssl));
  if (!t || !t->c) return 0;
  std::lock_guard<std::mutex> l(t->c->m);
  if (t->c->sesion) SSL_SESSION_free(t->c->sesion);
  t->c->sesion = sesion;
  t->c->hostSesion = t->host;
  return 1;   // the reference is ours now
}

// The connection's bytes go through send and recv with MSG_NOSIGNAL: OpenSSL's own socket
// BIO writes with write(), which raises SIGPIPE towards a peer that has gone, and a library
// cannot decide for its program whether that signal is ignored.
int fdDe(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int escribeBio(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(fdDe(b), p, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int leeBio(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(fdDe(b), p, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

long controlBio(BIO*, int orden, long, void*) { return orden == BIO_CTRL_FLUSH ? 1 : 0; }

int creaBio(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* metodoBio() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brondel");
    if (b) {
      BIO_meth_set_write(b, escribeBio);
      BIO_meth_set_read(b, leeBio);
      BIO_meth_set_ctrl(b, controlBio);
      BIO_meth_set_create(b, creaBio);
    }
    return b;
  }();
  return m;
}

SSL_CTX* nuevoCtx(bool servidor) {
  SSL_CTX* ctx = SSL_CTX_new(servidor ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// After a call that could not go on: waits for what it needs. 0 try again (*esperaMs is
// then 0), or kEspera / kError to return.
int esperaTls(SesionTls* t, int e, int* esperaMs) {
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kError;
  if (*esperaMs <= 0) return kEspera;
  int w = esperaSocket(t->s, e == SSL_ERROR_WANT_WRITE, *esperaMs);
  if (w == 0) return kEspera;
  if (w < 0) return kError;
  *esperaMs = 0;
  return 0;
}

X509* leeCertificado(const char* ruta) {
  FILE* f = std::fopen(ruta, "rb");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

}   // namespace

bool tlsDisponible() { return true; }
bool tlsSirve() { return true; }

ContextoTls* tlsServidor(const char* certificado, const char* clave, std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = nuevoCtx(true);
  if (!ctx) {
    *error = razon("sin memoria");
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certificado) != 1) {
    *error = std::string("certificado ") + certificado + ": " + razon("no se puede leer");
  } else if (SSL_CTX_use_PrivateKey_file(ctx, clave, SSL_FILETYPE_PEM) != 1) {
    *error = std::string("clave ") + clave + ": " + razon("no se puede leer");
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "la clave no es la del certificado";
  } else {
    static const unsigned char kId[] = "brondel";
    SSL_CTX_set_session_id_context(ctx, kId, sizeof kId - 1);
    ContextoTls* c = new ContextoTls;
    c->ctx = ctx;
    c->servidor = true;
    return c;
  }
  SSL_CTX_free(ctx);
  return nullptr;
}

ContextoTls* tlsCliente(const char* caFile, std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = nuevoCtx(false);
  if (!ctx) {
    *error = razon("sin memoria");
    return nullptr;
  }
  const bool propio = caFile && *caFile;
  if (propio ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1
             : SSL_CTX_set_default_verify_paths(ctx) != 1) {
    *error = propio ? std::string(caFile) + ": " + razon("cannot be read")
                    : razon("no system authorities");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The handshake does not stop at an untrusted certificate: the caller judges it (an
  // authority, or a fingerprint pinned before) before anything of its own goes out.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A client takes the streams: records are read as many at once as have arrived (up to
  // 256 KiB a recv), not header and body apart. (A server reads little, and keeps the
  // smaller buffer for each of its many connections.)
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, nuevaSesion);
  ContextoTls* c = new ContextoTls;
  c->ctx = ctx;
  return c;
}

void tlsLibera(ContextoTls* c) {
  if (!c) return;
  if (c->sesion) SSL_SESSION_free(c->sesion);
  SSL_CTX_free(c->ctx);
  delete c;
}

SesionTls* tlsSesion(ContextoTls* c, mk_sock_t s, const char* host, std::string* error) {
  ERR_clear_error();
  SSL* ssl = c ? SSL_new(c->ctx) : nullptr;
  BIO* bio = ssl && metodoBio() ? BIO_new(metodoBio()) : nullptr;
  if (!bio) {
    *error = razon("sin memoria");
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(s)));
  SSL_set_bio(ssl, bio, bio);
  SesionTls* t = new SesionTls;
  t->ssl = ssl;
  t->s = s;
  t->c = c;
  t->host = host ? host : "";
  SSL_set_app_data(ssl, t);
  if (c->servidor) {
    SSL_set_accept_state(ssl);
    return t;
  }
  SSL_set_connect_state(ssl);
  if (!t->host.empty()) {
    if (esDireccion(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
      SSL_set_tlsext_host_name(ssl, host);
      SSL_set1_host(ssl, host);
    }
  }
  std::lock_guard<std::mutex> l(c->m);
  if (c->sesion && c->hostSesion == t->host) SSL_set_session(ssl, c->sesion);
  return t;
}

int tlsSaluda(SesionTls* t, int esperaMs, std::string* error) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    if (r == 1) return 1;
    int e = SSL_get_error(t->ssl, r);
    int w = esperaTls(t, e, &esperaMs);
    if (w == 0) continue;
    if (w == kError)
      *error = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN ? razon("conexion cerrada")
                                                                    : razon("negociacion fallida");
    return w;
  }
}

int tlsEnvia(SesionTls* t, const void* p, int n, int esperaMs) {
  if (n <= 0) return 0;
  for (;;) {
    ERR_clear_error();
    int r = SSL_write(t->ssl, p, n);
    if (r > 0) return r;
    int w = esperaTls(t, SSL_get_error(t->ssl, r), &esperaMs);
    if (w != 0) return w;
  }
}

int tlsRecibe(SesionTls* t, void* p, int n, int esperaMs) {
  if (n <= 0) return 0;
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(t->ssl, p, n);
    if (r > 0) return r;
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    int w = esperaTls(t, e, &esperaMs);
    if (w != 0) return w;
  }
}

void tlsCierra(SesionTls* t) {
  if (!t) return;
  ERR_clear_error();
  if (SSL_is_init_finished(t->ssl)) SSL_shutdown(t->ssl);   // one try: the socket is non-blocking
  ERR_clear_error();
  SSL_free(t->ssl);
  delete t;
}

bool tlsPar(SesionTls* t, ParTls* par) {
  if (!t || !par) return false;
  *par = ParTls();
  par->version = SSL_get_version(t->ssl);
  par->reanudada = SSL_session_reused(t->ssl) == 1;
  X509* x = SSL_get1_peer_certificate(t->ssl);
  if (!x) {
    par->motivo = "no certificate";
    return true;
  }
  unsigned int n = 0;
  par->conHuella = X509_digest(x, EVP_sha256(), par->huella, &n) == 1 && n == 32;
  par->caducado = X509_cmp_current_time(X509_get0_notAfter(x)) < 0 ||
                  X509_cmp_current_time(X509_get0_notBefore(x)) > 0;
  X509_free(x);
  const long v = SSL_get_verify_result(t->ssl);
  par->confiable = v == X509_V_OK && par->conHuella;
  if (!par->confiable) par->motivo = X509_verify_cert_error_string(v);
  return true;
}

std::string tlsExamina(const char* certificado, const char* clave, std::int64_t* caduca) {
  ERR_clear_error();
  X509* x = leeCertificado(certificado);
  if (!x) return std::string(certificado) + ": " + razon("no certificate can be read");
  std::string motivo;
  FILE* f = std::fopen(clave, "rb");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!k) {
    motivo = std::string(clave) + ": " + (f ? razon("no key can be read") : std::strerror(errno));
  } else if (X509_check_private_key(x, k) != 1) {
    motivo = std::string(clave) + ": the key does not match the certificate";
  }
  int dias = 0, segundos = 0;
  if (caduca && ASN1_TIME_diff(&dias, &segundos, nullptr, X509_get0_notAfter(x)) == 1)
    *caduca = static_cast<std::int64_t>(dias) * 86400 + segundos;
  EVP_PKEY_free(k);
  X509_free(x);
  ERR_clear_error();
  return motivo;
}

namespace {

// Writes with PEM into a new file beside ruta (mode 600 from its creation), then moves it
// over ruta. false: nothing under ruta.
template <typename Escribe>
bool escribePem(const std::string& ruta, Escribe escribe) {
  std::string tmp = ruta + ".nuevo";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  bool ok = escribe(f) == 1;
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), ruta.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool ponExtension(X509* x, int nid, const std::string& valor) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, valor.c_str());
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// The subjectAltName value for nombres ("DNS:a,IP:b"): "" when it holds them all, else why not.
std::string nombresAlternativos(const std::vector<std::string>& nombres, std::string* alt) {
  for (const std::string& n : nombres) {
    if (n.empty() || n.find_first_of(",\n") != std::string::npos)
      return "not a host name or address: " + n;
    if (!alt->empty()) *alt += ",";
    *alt += (esDireccion(n.c_str()) ? "IP:" : "DNS:") + n;
  }
  return "";
}

// Fills x as a certificate of key k for cn and the names alt, valid for dias, signed by k
// itself; serie: 16 random bytes, its serial number.
bool firmaCertificado(X509* x, EVP_PKEY* k, unsigned char serie[16], const std::string& cn,
                      const std::string& alt, int dias) {
  serie[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serie, 16, nullptr);
  X509_NAME* nombre = X509_get_subject_name(x);
  bool ok = bn && X509_set_version(x, 2) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x), -300) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), dias, 0, nullptr) != nullptr &&
            X509_NAME_add_entry_by_txt(nombre, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, nombre) == 1 && X509_set_pubkey(x, k) == 1 &&
            ponExtension(x, NID_subject_alt_name, alt) &&
            ponExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
            ponExtension(x, NID_subject_key_identifier, "hash") &&
            X509_sign(x, k, EVP_sha256()) > 0;
  BN_free(bn);
  return ok;
}

// Writes the key, then the certificate (the key removed again if that fails): "" when both
// were written, else why not.
std::string guardaPar(const char* certificado, const char* clave, X509* x, EVP_PKEY* k) {
  if (!escribePem(clave, [k](FILE* f) {
        return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
      }))
    return std::string(clave) + ": " + std::strerror(errno);
  if (!escribePem(certificado, [x](FILE* f) { return PEM_write_X509(f, x); })) {
    std::string motivo = std::string(certificado) + ": " + std::strerror(errno);
    ::unlink(clave);
    return motivo;
  }
  return "";
}

}   // namespace

std::string tlsCreaCertificado(const char* certificado, const char* clave,
                               const std::vector<std::string>& nombres, int dias) {
  if (nombres.empty() || dias < 1) return "no names, or no days";
  struct stat st;
  if (::stat(certificado, &st) == 0) return std::string(certificado) + ": already exists";
  if (::stat(clave, &st) == 0) return std::string(clave) + ": already exists";
  ERR_clear_error();
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  std::string nombresAlt;
  std::string motivo = nombresAlternativos(nombres, &nombresAlt);
  unsigned char serie[16];
  if (!motivo.empty()) {
  } else if (!k || !x || RAND_bytes(serie, sizeof serie) != 1) {
    motivo = razon("no key could be made");
  } else if (!firmaCertificado(x, k, serie, nombres[0], nombresAlt, dias)) {
    motivo = razon("the certificate could not be made");
  } else {
    motivo = guardaPar(certificado, clave, x, k);
  }
  X509_free(x);
  EVP_PKEY_free(k);
  ERR_clear_error();
  return motivo;
}

bool tlsHuellaFichero(const char* certificado, unsigned char huella[32]) {
  X509* x = leeCertificado(certificado);
  if (!x) {
    ERR_clear_error();
    return false;
  }
  unsigned int n = 0;
  bool ok = X509_digest(x, EVP_sha256(), huella, &n) == 1 && n == 32;
  X509_free(x);
  return ok;
}

}   // namespace plat
