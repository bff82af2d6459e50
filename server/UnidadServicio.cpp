#include "UnidadServicio.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "unidad.h"

namespace fs = std::filesystem;

namespace {

const char kNombre[] = "quenrig.service";

std::string recorta(const std::string& s) {
  const char* blancos = " \t";
  std::string::size_type i = s.find_first_not_of(blancos);
  if (i == std::string::npos) return "";
  return s.substr(i, s.find_last_not_of(blancos) - i + 1);
}

bool verdad(const std::string& v) {
  return v == "1" || v == "yes" || v == "y" || v == "true" || v == "t" || v == "on";
}

bool lee(const fs::path& p, std::string* texto) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  texto->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Where systemd looks for a system unit, the first one the most important.
std::vector<fs::path> directorios() {
  std::vector<fs::path> d = {"/etc/systemd/system", "/run/systemd/system"};
  if (*kDirUnidad) d.push_back(fs::u8path(kDirUnidad));
  return d;
}

// The settings of the installed unit and its drop-ins; false when no unit is installed.
bool leeInstalada(std::map<std::string, std::string>* a, std::string* origen) {
  std::error_code ec;
  bool hay = false;
  for (const fs::path& d : directorios()) {
    std::string texto;
    if (fs::is_regular_file(d / kNombre, ec) && lee(d / kNombre, &texto)) {
      aplicaUnidad(texto, a);
      *origen = (d / kNombre).u8string();
      hay = true;
      break;
    }
  }
  if (!hay) return false;
  // Drop-ins by name; a name in a more important directory masks the same name further on.
  std::map<std::string, fs::path> extras;
  for (const fs::path& d : directorios()) {
    for (fs::directory_iterator i(d / (std::string(kNombre) + ".d"), ec), fin; !ec && i != fin;
         i.increment(ec)) {
      const fs::path& p = i->path();
      if (p.extension() == ".conf") extras.emplace(p.filename().u8string(), p);
    }
    ec.clear();
  }
  for (const auto& e : extras) {
    std::string texto;
    if (lee(e.second, &texto)) aplicaUnidad(texto, a);
  }
  return true;
}

}   // namespace

void aplicaUnidad(const std::string& texto, std::map<std::string, std::string>* a) {
  std::istringstream in(texto);
  std::string linea;
  std::string seccion;
  std::string pendiente;
  while (std::getline(in, linea)) {
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    std::string t = recorta(linea);
    if (pendiente.empty() && (t.empty() || t[0] == '#' || t[0] == ';')) continue;
    if (!t.empty() && t.back() == '\\') {   // continued on the next line
      t.pop_back();
      pendiente += t + " ";
      continue;
    }
    t = pendiente + t;
    pendiente.clear();
    if (t.empty()) continue;
    if (t[0] == '[') {
      seccion = t;
      continue;
    }
    std::string::size_type igual = t.find('=');
    if (seccion != "[Service]" || igual == std::string::npos) continue;
    const std::string clave = recorta(t.substr(0, igual));
    const std::string valor = recorta(t.substr(igual + 1));
    std::string& v = (*a)[clave];
    if (clave == "InaccessiblePaths" && !valor.empty() && !v.empty())
      v += " " + valor;
    else
      v = valor;
  }
}

std::string UnidadServicio::porQueOculto(const std::string& path) const {
  std::error_code ec;
  std::vector<std::string> formas = {path};
  fs::path real = fs::weakly_canonical(fs::u8path(path), ec);
  if (!ec) formas.push_back(real.generic_u8string());
  for (const auto& o : ocultos) {
    for (const std::string& f : formas) {
      if (f == o.first || (f.size() > o.first.size() &&
                           f.compare(0, o.first.size(), o.first) == 0 && f[o.first.size()] == '/'))
        return o.second;
    }
  }
  return "";
}

bool leeUnidad(const std::string& fichero, UnidadServicio* u, std::string* error) {
  std::map<std::string, std::string> a;
  u->origen.clear();
  if (!fichero.empty()) {
    std::string texto;
    if (!lee(fs::u8path(fichero), &texto)) {
      *error = "cannot read the unit file '" + fichero + "'";
      return false;
    }
    aplicaUnidad(texto, &a);
    u->origen = fichero;
  } else if (!leeInstalada(&a, &u->origen)) {
    if (!*kUnidadPaquete) return false;
    aplicaUnidad(kUnidadPaquete, &a);
  }
  u->cuenta = a["User"].empty() ? "root" : a["User"];
  u->dinamica = verdad(a["DynamicUser"]);
  std::string d = a["WorkingDirectory"];
  if (!d.empty() && d[0] == '-') d.erase(0, 1);   // "-": a directory that may be missing
  u->directorio = d.empty() ? "/" : (d[0] == '/' ? d : "");
  u->ocultos.clear();
  if (verdad(a["PrivateTmp"])) {
    u->ocultos.emplace_back("/tmp",
                            "PrivateTmp=" + a["PrivateTmp"] + " gives it a /tmp of its own");
    u->ocultos.emplace_back("/var/tmp",
                            "PrivateTmp=" + a["PrivateTmp"] + " gives it a /var/tmp of its own");
  }
  const std::string casa = a["ProtectHome"];
  if (verdad(casa) || casa == "tmpfs") {
    for (const char* p : {"/home", "/root", "/run/user"})
      u->ocultos.emplace_back(p,
                              "ProtectHome=" + casa + " hides /home, /root and /run/user from it");
  }
  std::istringstream rutas(a["InaccessiblePaths"]);
  for (std::string p; rutas >> p;) {
    while (!p.empty() && (p[0] == '-' || p[0] == '+')) p.erase(0, 1);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty() && p[0] == '/')
      u->ocultos.emplace_back(p, "InaccessiblePaths= hides " + p + " from it");
  }
  return true;
}
