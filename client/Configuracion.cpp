#include "Configuracion.h"

#include <cstdlib>
#include <utility>

#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Patron.h"

namespace {

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string recorta(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && blanco(s[a])) ++a;
  while (b > a && blanco(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A whole number from lo to hi; -1 otherwise.
int numero(const std::string& s, int lo, int hi) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v < lo || v > hi ? -1 : static_cast<int>(v);
}

const char* const kClaves[] = {"hostname",       "port",    "user", "keyfile", "retries",
                               "connecttimeout", "timeout", "tls",  "cafile"};

// The next line of texto from *ini (moved past it and its LF), without its comment and the
// blanks around what is left.
std::string siguienteLinea(const std::string& texto, std::size_t* ini) {
  std::size_t fin = texto.find('\n', *ini);
  if (fin == std::string::npos) fin = texto.size();
  std::string l = texto.substr(*ini, fin - *ini);
  *ini = fin + 1;
  std::size_t almohadilla = l.find('#');
  if (almohadilla != std::string::npos) l.erase(almohadilla);
  return recorta(l);
}

// A line's keyword as written, and its value without the "=" or the quotes around it.
struct Linea {
  std::string palabra;
  std::string valor;
};

Linea parteLinea(const std::string& l) {
  std::size_t k = 0;
  while (k < l.size() && !blanco(l[k]) && l[k] != '=') ++k;
  Linea r;
  r.palabra = l.substr(0, k);
  r.valor = recorta(l.substr(k));
  if (!r.valor.empty() && r.valor[0] == '=') r.valor = recorta(r.valor.substr(1));
  if (r.valor.size() >= 2 && r.valor.front() == '"' && r.valor.back() == '"')
    r.valor = r.valor.substr(1, r.valor.size() - 2);
  return r;
}

// The aliases of a Host line, separated by blanks.
std::vector<std::string> patronesDe(const std::string& valor) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i < valor.size()) {
    while (i < valor.size() && blanco(valor[i])) ++i;
    std::size_t j = i;
    while (j < valor.size() && !blanco(valor[j])) ++j;
    if (j > i) r.push_back(valor.substr(i, j - i));
    i = j;
  }
  return r;
}

// Why a setting (clave: its keyword in lower case) cannot be taken; "" when it can.
std::string rechazoDe(const std::string& clave, const Linea& d) {
  bool conocida = false;
  for (const char* c : kClaves) conocida = conocida || clave == c;
  if (!conocida) return "unknown keyword '" + d.palabra + "'";
  if (clave == "port" && numero(d.valor, 1, 65535) < 0)
    return "Port must be a number from 1 to 65535";
  if (clave == "retries" && numero(d.valor, 0, 100) < 0)
    return "Retries must be a number from 0 to 100";
  if ((clave == "connecttimeout" || clave == "timeout") && numero(d.valor, 1, 86400) < 0)
    return d.palabra + " must be a number of seconds from 1 to 86400";
  if (clave == "user" && d.valor.size() > 31) return "User is longer than 31 characters";
  if (clave == "tls" && d.valor != "require" && d.valor != "auto" && d.valor != "off")
    return "Tls must be require, auto or off";
  return "";
}

}   // namespace

bool Configuracion::lee(const std::string& texto, std::string* error) {
  std::vector<Bloque> bloques(1);
  bloques[0].patrones.push_back("*");   // what comes before the first Host line
  std::size_t ini = 0;
  for (int n = 1; ini <= texto.size(); ++n) {
    const std::string l = siguienteLinea(texto, &ini);
    if (l.empty()) continue;
    const Linea d = parteLinea(l);
    const std::string clave = minusculas(d.palabra);
    std::string porque;
    if (d.valor.empty())
      porque = "'" + d.palabra + "' has no value";
    else if (clave != "host")
      porque = rechazoDe(clave, d);
    if (!porque.empty()) {
      if (error) *error = "line " + std::to_string(n) + ": " + porque;
      return false;
    }
    if (clave == "host") {
      Bloque b;
      b.patrones = patronesDe(d.valor);
      bloques.push_back(std::move(b));
    } else {
      bloques.back().ajustes.emplace_back(clave, d.valor);
    }
  }
  bloques_ = std::move(bloques);
  return true;
}

AjustesHost Configuracion::para(const std::string& host) const {
  AjustesHost a;
  std::vector<std::string> vistos;
  for (const Bloque& b : bloques_) {
    bool aplica = false;
    for (const std::string& p : b.patrones)
      aplica = aplica || Patron(p, Patron::kNombre).coincide(host);
    if (!aplica) continue;
    for (const auto& kv : b.ajustes) {
      bool visto = false;
      for (const std::string& v : vistos) visto = visto || v == kv.first;
      if (visto) continue;
      vistos.push_back(kv.first);
      const std::string& v = kv.second;
      if (kv.first == "hostname") a.hostName = v;
      if (kv.first == "port") a.puerto = numero(v, 1, 65535);
      if (kv.first == "user") a.usuario = v;
      if (kv.first == "keyfile") a.ficheroClave = expande(v);
      if (kv.first == "retries") a.reintentos = numero(v, 0, 100);
      if (kv.first == "connecttimeout") a.esperaConexion = numero(v, 1, 86400);
      if (kv.first == "timeout") a.espera = numero(v, 1, 86400);
      if (kv.first == "tls") a.tls = v;
      if (kv.first == "cafile") a.caFile = expande(v);
    }
  }
  return a;
}

std::vector<std::string> Configuracion::alias() const {
  std::vector<std::string> r;
  for (const Bloque& b : bloques_)
    for (const std::string& p : b.patrones)
      if (p.find_first_of("*?") == std::string::npos) r.push_back(p);   // an alias, not a pattern
  return r;
}

int Configuracion::carga(const std::string& ruta, std::string* error) {
  const std::string r = "configuration file '" + ruta + "'";
  Cb_file f;
  C_error e;
  f.error = &e;
  if (ruta.empty() || !f.abreLectura(ruta.c_str())) return 0;
  // It holds no key: others may read it, not write it (ssh's rule for its own).
  int privado = Cdir_manager::soloDelDueno(ruta.c_str(), &e, true);
  if (privado <= 0) {
    *error = privado < 0 ? "cannot read " + r + ": " + e.texto()
                         : r +
                               " can be written by other users; make it theirs no more (chmod "
                               "go-w '" +
                               ruta + "')";
    return -1;
  }
  std::string texto;
  char buf[4096];
  for (;;) {
    if (!f.lee(buf, static_cast<int>(sizeof buf))) {
      *error = "cannot read " + r + ": " + e.texto();
      return -1;
    }
    if (f.count == 0) break;
    texto.append(buf, static_cast<std::size_t>(f.count));
    if (texto.size() > 64 * 1024) {
      *error = r + " is larger than 64 KiB";
      return -1;
    }
  }
  std::string porque;
  if (!lee(texto, &porque)) {
    *error = r + ", " + porque;
    return -1;
  }
  return 1;
}

std::string Configuracion::ruta() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/brondel/config";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/brondel/config";
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return std::string(appdata) + "/brondel/config";
  return "";
}

std::string Configuracion::expande(const std::string& ruta) {
  if (ruta != "~" && ruta.compare(0, 2, "~/") != 0) return ruta;
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return ruta;
  return std::string(home) + ruta.substr(1);
}
