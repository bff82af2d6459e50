#include "AppClasSrv.h"

#include <cstdio>
#include <cstring>

#include "BrondelFiller.h"
#include "C_consola.h"
#include "Csock_svThread.h"

const char AppClasSrv::kHoraDesconocida[] = "---------- --:--:--";
static_assert(sizeof AppClasSrv::kHoraDesconocida == C_consola::kLenHora,
              "the placeholder is as wide as a time");

namespace {

// Copies src into dst (n bytes, always NUL-terminated) with control characters escaped.
// Stops before an escape that would not fit whole.
void copiaEscapado(char* dst, std::size_t n, const char* src) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  for (; *src; ++src) {
    unsigned char c = static_cast<unsigned char>(*src);
    char esc[4];
    std::size_t len = 0;
    if (c == '\r' || c == '\n' || c == '\t') {
      esc[len++] = '\\';
      esc[len++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
    } else if (c < 0x20 || c == 0x7f) {
      esc[len++] = '\\';
      esc[len++] = 'x';
      esc[len++] = kHex[c >> 4];
      esc[len++] = kHex[c & 0xf];
    } else {
      esc[len++] = static_cast<char>(c);
    }
    if (i + len >= n) break;
    std::memcpy(dst + i, esc, len);
    i += len;
  }
  dst[i] = '\0';
}

}   // namespace

AppClasSrv::AppClasSrv()
    : salir(false),
      plazoPresentacionMs(BrondelManager::kPlazoPresentacionMs),
      extensiones(-1),
      prefijoPorMinuto(BrondelManager::kPrefijoPorMinuto),
      usuarios(nullptr),
      tls(nullptr),
      tlsObligatorio(false) {
  escucha = this;
}

AppClasSrv::~AppClasSrv() { escucha = nullptr; }

std::size_t AppClasSrv::formateaLinea(std::int64_t tiempo, const char* tag, const char* texto,
                                      char* linea) {
  char hora[C_consola::kLenHora];
  if (!C_consola::hora(tiempo, hora)) std::memcpy(hora, kHoraDesconocida, sizeof hora);
  char tagLimpio[kLenLinea];
  char textoLimpio[kLenLinea];
  copiaEscapado(tagLimpio, sizeof tagLimpio, tag ? tag : "");
  copiaEscapado(textoLimpio, sizeof textoLimpio, texto ? texto : "");
  // The body leaves room for CR LF, so a cut line still ends like every other.
  const std::size_t kCuerpo = kLenLinea - 2;
  int n = std::snprintf(linea, kCuerpo, "%s   %-*s %s", hora, kAnchoTag, tagLimpio, textoLimpio);
  std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (len >= kCuerpo) len = kCuerpo - 1;
  linea[len++] = '\r';
  linea[len++] = '\n';
  linea[len] = '\0';
  return len;
}

void AppClasSrv::on_log(std::int64_t tiempo, const char* tag, const char* texto) {
  char linea[kLenLinea];
  std::size_t len = formateaLinea(tiempo, tag, texto, linea);
  C_consola::escribe(linea, len);
}

int AppClasSrv::respuestaRechazo(const char* paquete, int len, int motivo, char* respuesta, int n) {
  const std::uint32_t e = extensiones < 0    ? BrondelManager::extensionesDefecto()
                          : extensiones == 0 ? 0
                                             : kExtTodas;
  const std::int32_t limite =
      motivo == Csock_svThread::kRechazoPorDireccion ? kLimitePorDireccion : kLimiteTotal;
  return BrondelManager::respuestaLimite(paquete, len, limite, e, respuesta, n);
}

BrondelManager* AppClasSrv::crea_proceso(int* flag) {
  BrondelManager* proceso = new BrondelManager();
  proceso->provider = usuarios ? usuarios : getFiller();
  proceso->disconnectFlag = flag;
  proceso->setPlazoPresentacion(plazoPresentacionMs);
  if (extensiones >= 0) proceso->setExtensiones(extensiones ? kExtTodas : 0);
  proceso->setPrefijoPorMinuto(prefijoPorMinuto);
  proceso->setTls(tls, tlsObligatorio);
  return proceso;
}
