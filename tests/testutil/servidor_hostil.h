// A hostile server for the client's tests: on 127.0.0.1, it answers the probe and the login
// with RESP_OK and every file request and listing with whatever bytes a table row (a
// function of the request) says, written in one go, so that what a lying server sends
// after an answer is already on its way when the client reads the answer. Builders for the
// bytes of a stream, a listing and a framed package. Header only; needs Brondel and
// xxhash_inline (the digest of a stream).
#ifndef SERVIDOR_HOSTIL_H
#define SERVIDOR_HOSTIL_H

#include <xxhash.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codigo_le.h"
#include "protocolo.h"
#include "servidor_guion.h"

namespace hostil {

// A 32-bit or 64-bit little-endian number.
inline std::string le(std::uint64_t v, int bytes) {
  std::string s(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
// One package as it travels: its 4-byte length, then its bytes.
inline std::string marco(const std::string& p) { return le(p.size(), 4) + p; }
inline std::string respuesta(std::int32_t v) { return marco(le(static_cast<std::uint32_t>(v), 4)); }
// RESP_OK and a correct stream of datos (size, one data record when there are data, end).
inline std::string flujo(const std::string& datos) {
  std::string r = respuesta(RESP_OK) + marco("S" + le(datos.size(), 8));
  if (!datos.empty()) r += marco("D" + datos);
  return r + marco("E" + le(XXH3_64bits(datos.data(), datos.size()), 8));
}
// A listing answer: RESP_OK, then count and block of the files, then of the directories.
inline std::string listado(const std::vector<std::string>& ficheros,
                           const std::vector<std::string>& dirs) {
  std::string r = respuesta(RESP_OK);
  for (const std::vector<std::string>* l : {&ficheros, &dirs}) {
    std::string bloque;
    for (const std::string& n : *l) bloque += n + std::string(1, '\0');
    r += marco(le(l->size(), 4)) + marco(bloque);
  }
  return r;
}

// The server. responde(id, path) gives the bytes written in answer to a file request
// (ID_PIDE_FILE) or a listing (ID_GET_FILES) of path; "" writes nothing. Every request is
// recorded, in order. Packages shorter than an id (the client's stream terminals) are
// read and ignored.
class Servidor {
public:
  typedef std::function<std::string(std::int32_t id, const std::string& path)> Responde;

  // concede: the extensions an extended probe is granted (those asked for among them); 0,
  // as a server that knows none, answers every probe with the plain RESP_OK. A tree request
  // (ID_GET_ARBOL) goes to responde as the others do.
  explicit Servidor(Responde r, std::uint32_t concede = 0)
      : responde_(std::move(r)), concede_(concede), sv_([this](Csock_cl* s) { guion(s); }) {}
  bool arranca() { return sv_.arranca(); }
  int puerto() const { return sv_.puerto(); }
  // "get PATH", "ls PATH" or "tree PATH" for every request so far, in order of arrival.
  std::vector<std::string> pedidos() const {
    std::lock_guard<std::mutex> l(m_);
    return pedidos_;
  }

private:
  void guion(Csock_cl* s) {
    while (esperaPaquete(s, 15000)) {
      if (s->len() < 4) continue;
      std::int32_t id = leeLeI32(s->buf());
      if (id == ID_DESCONECTA) return;
      std::string r;
      if (id == ID_OK && concede_ != 0 && s->len() == kLenProbeExtendido &&
          std::string(s->buf() + kLenId, kLenMarca) == "BRX1") {
        const std::uint32_t pide =
            static_cast<std::uint32_t>(leeLeI32(s->buf() + kLenId + kLenMarca));
        r = marco(le(RESP_OK, 4) + "BRX1" + le(pide & concede_, 4));
      } else if (id == ID_PIDE_FILE || id == ID_GET_FILES || id == ID_GET_ARBOL) {
        std::string path(s->buf() + 4, static_cast<std::size_t>(s->len() - 4));
        path = path.c_str();
        {
          std::lock_guard<std::mutex> l(m_);
          pedidos_.push_back((id == ID_PIDE_FILE   ? "get "
                              : id == ID_GET_FILES ? "ls "
                                                   : "tree ") +
                             path);
        }
        r = responde_(id, path);
      } else {
        r = respuesta(RESP_OK);
      }
      if (!r.empty() && s->enviaCrudo(r.data(), static_cast<int>(r.size())) != 1) return;
    }
  }

  Responde responde_;
  std::uint32_t concede_;
  mutable std::mutex m_;
  std::vector<std::string> pedidos_;
  ServidorGuion sv_;   // last: its scripts stop before the members above go
};

}   // namespace hostil

#endif
