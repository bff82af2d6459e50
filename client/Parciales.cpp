#include "Parciales.h"

#include <cstring>

#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "StrArray.h"

namespace {

const char kSufijoNota[] = ".parcial.origen";
const std::size_t kHex = 8;
const std::size_t kMaxNombre = 255;   // bytes of one path component
// What a partial's name adds to its destination's: ".<8 hex>.parcial"; its note's adds
// ".origen" more, kept free when the name is cut.
const std::size_t kMargenNota = 7;
const std::size_t kCabeNombre = kMaxNombre - 1 - kHex - std::strlen(".parcial") - kMargenNota;

void parte(const std::string& ruta, std::string* dir, std::string* nombre) {
  const std::size_t barra = ruta.find_last_of("/\\");
  *dir = barra == std::string::npos ? "." : ruta.substr(0, barra + 1);
  *nombre = barra == std::string::npos ? ruta : ruta.substr(barra + 1);
}

bool esHex(const std::string& s, std::size_t ini, std::size_t n) {
  for (std::size_t i = ini; i < ini + n; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// The name a note's name begins with ("<name>.<8 hex>.parcial.origen"); "" when it is none.
std::string raizDeNota(const std::string& n) {
  const std::size_t sufijo = std::strlen(kSufijoNota);
  if (n.size() < sufijo + kHex + 2 || n.compare(n.size() - sufijo, sufijo, kSufijoNota) != 0)
    return "";
  const std::size_t punto = n.size() - sufijo - kHex - 1;
  if (n[punto] != '.' || !esHex(n, punto + 1, kHex)) return "";
  return n.substr(0, punto);
}

// Whether the partials of a destination named nombre begin with raiz: its whole name, or
// that name cut to fit (never inside a UTF-8 sequence).
bool deNombre(const std::string& raiz, const std::string& nombre) {
  if (raiz == nombre) return true;
  return nombre.size() > kCabeNombre && raiz.size() + 4 > kCabeNombre &&
         raiz.size() <= kCabeNombre && nombre.compare(0, raiz.size(), raiz) == 0;
}

bool esFichero(const std::string& path) {
  Cb_file f;
  C_error e;
  f.error = &e;
  const bool r = f.abreLectura(path.c_str()) != 0;
  f.cierra();
  return r;
}

}   // namespace

std::string Parciales::leeNota(const std::string& path) {
  Cb_file f;
  C_error e;
  f.error = &e;
  char buf[4096];
  if (!f.abreLectura(path.c_str())) return "";
  std::string r;
  while (r.size() < sizeof buf) {
    if (!f.lee(buf, static_cast<int>(sizeof buf)) || f.count == 0) break;
    r.append(buf, static_cast<std::size_t>(f.count));
  }
  f.cierra();
  return r;
}

Parciales::Notas* Parciales::notasDe(const std::string& destino) {
  std::string dir, nombre;
  parte(destino, &dir, &nombre);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) {
    d = dirs_.emplace(dir, std::map<std::string, Notas>()).first;
    StrArray ficheros, dirs;
    C_error e;
    if (Cdir_manager::listar_elementos(dir.c_str(), &ficheros, &dirs, &e)) {
      for (int i = 0; i < ficheros.count(); ++i) {
        const std::string n = ficheros.get(i);
        const std::string raiz = raizDeNota(n);
        if (!raiz.empty()) d->second[raiz].push_back(dir == "." ? n : dir + n);
      }
    }
  }
  for (auto& x : d->second)
    if (deNombre(x.first, nombre)) return &x.second;
  return nullptr;
}

bool Parciales::hay(const std::string& destino) {
  std::lock_guard<std::mutex> l(m_);
  const Notas* n = notasDe(destino);
  return n && !n->empty();
}

std::string Parciales::toma(const std::string& destino, const std::string& origen) {
  std::lock_guard<std::mutex> l(m_);
  Notas* notas = notasDe(destino);
  std::string elegido;
  if (!notas) return elegido;
  Notas quedan;
  for (const std::string& n : *notas) {
    if (leeNota(n) != origen) {
      quedan.push_back(n);
      continue;
    }
    const std::string p = n.substr(0, n.size() - std::strlen(".origen"));
    if (elegido.empty() && esFichero(p)) {
      elegido = p;
      continue;
    }
    if (esFichero(p)) Cb_file::borra(p.c_str());
    Cb_file::borra(n.c_str());
  }
  *notas = quedan;
  return elegido;
}

bool Parciales::reserva(const std::string& destino, std::string* parcial, std::string* motivo) {
  const int kIntentos = 8;   // names whose note's name is taken, tried before giving up
  for (int i = 0; i < kIntentos; ++i) {
    Cb_file f;
    C_error e;
    f.error = &e;
    if (!f.abreTemporal(destino.c_str(), parcial, kMargenNota)) {
      *motivo = e.veces() > 0 ? e.texto()
                              : "not a file that can be replaced (a directory, a device or "
                                "read-only)";
      return false;
    }
    f.cierra();
    if (!Cb_file::ocupado(nota(*parcial).c_str())) return true;
    Cb_file::borra(parcial->c_str());   // that note's name is not ours: another name
  }
  *motivo = "no free name for its partial file";
  return false;
}

bool Parciales::anota(const std::string& parcial, const std::string& origen) {
  const std::string n = nota(parcial);
  if (Cb_file::ocupado(n.c_str())) return false;
  // Made with the partial's protection from the start: it names the server, the user, the path.
  Cb_file f;
  C_error e;
  f.error = &e;
  std::string texto = origen;
  const bool ok = f.abreParcial(parcial.c_str(), n.c_str(), true) &&
                  f.escribe(&texto[0], static_cast<int>(texto.size()));
  f.cierra();
  if (!ok) Cb_file::borra(n.c_str());
  return ok;
}

bool Parciales::crea(const std::string& destino, const std::string& origen, std::string* parcial,
                     std::string* motivo) {
  if (!reserva(destino, parcial, motivo)) return false;
  if (anota(*parcial, origen)) return true;
  Cb_file::borra(parcial->c_str());
  *motivo = "cannot write the note beside its partial file";
  return false;
}
