#include "textos.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>

#include "C_consola.h"

bool separaServidor(const std::string& texto, std::string* host, int* puerto) {
  std::string resto;
  *puerto = kPuertoDefecto;
  if (!texto.empty() && texto[0] == '[') {
    std::size_t cierre = texto.find(']');
    // An index of 1 means "[]", an empty host.
    if (cierre == std::string::npos || cierre == 1) return false;
    *host = texto.substr(1, cierre - 1);
    resto = texto.substr(cierre + 1);
    if (resto.empty()) return true;
    if (resto[0] != ':') return false;
    resto = resto.substr(1);
  } else {
    std::size_t dos = texto.find(':');
    // A second colon rules out a port, so "::1" goes whole into host and keeps the default port.
    if (dos == std::string::npos || texto.find(':', dos + 1) != std::string::npos) {
      *host = texto;   // no port, or an IPv6 literal without brackets
      return !texto.empty();
    }
    *host = texto.substr(0, dos);
    resto = texto.substr(dos + 1);
    if (host->empty()) return false;
  }
  // Five digits at most keep p within 99999, so the sum cannot overflow before the range check;
  // "host:" fails here as empty.
  if (resto.empty() || resto.size() > 5) return false;
  long p = 0;
  for (char c : resto) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  *puerto = static_cast<int>(p);
  return true;
}

bool tienePuerto(const std::string& texto) {
  if (!texto.empty() && texto[0] == '[') return texto.find("]:") != std::string::npos;
  std::size_t dos = texto.find(':');
  return dos != std::string::npos && texto.find(':', dos + 1) == std::string::npos;
}

namespace {

bool esSeparador(char c) { return c == '/' || c == '\\'; }

}   // namespace

std::string rutaRemota(const std::string& texto) {
  std::string r = texto;
  while (r.size() > 1 && esSeparador(r.back())) r.pop_back();
  if (r == "." || r == "/" || r == "\\") return "";
  // A leading separator means the user's root, as "/" alone does.
  std::size_t i = 0;
  while (i < r.size() && esSeparador(r[i])) ++i;
  return r.substr(i);
}

std::string nombreDe(const std::string& ruta) {
  std::string r = ruta;
  while (!r.empty() && esSeparador(r.back())) r.pop_back();
  // With trailing separators gone, "a/b/" gives "b", and "/" is already empty.
  std::size_t k = r.find_last_of("/\\");
  return k == std::string::npos ? r : r.substr(k + 1);
}

std::string une(const std::string& dir, const std::string& nombre) {
  if (dir.empty()) return nombre;
  if (esSeparador(dir.back())) return dir + nombre;
  return dir + "/" + nombre;
}

bool nombreSeguro(const std::string& nombre) {
  return !nombre.empty() && nombre != "." && nombre != ".." &&
         nombre.find_first_of("/\\") == std::string::npos;
}

std::string enPlazo(int esperaMs) {
  const int s = esperaMs > 0 ? (esperaMs + 999) / 1000 : 30;
  return " within " + std::to_string(s) + " s (--timeout)";
}

std::string bytesLegibles(std::int64_t n) {
  static const char* const kUnidades[] = {"KiB", "MiB", "GiB", "TiB"};
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    return buf;
  }
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  // The bound on u keeps the index inside kUnidades, so 2048 TiB prints as "2048.0 TiB".
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnidades[u]);
  return buf;
}

std::string tiempoLegible(std::int64_t s) {
  char buf[32];
  // Negative times count as zero; 3725 gives "1:02:05".
  if (s < 0) s = 0;
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return buf;
}

std::string json(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test;
    // unsigned, UTF-8 text is copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      r += buf;
    } else {
      r += c;
    }
  }
  return r + "\"";
}

namespace {

// The length of the valid UTF-8 sequence at p[0..n) that encodes a character other than a
// C1 control; 0 when there is none there.
std::size_t secuenciaValida(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  std::size_t largo;
  unsigned char min = 0x80, max = 0xBF;   // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    largo = 2;
    if (c == 0xC2) min = 0xA0;   // U+0080..U+009F are the C1 controls
  } else if (c >= 0xE0 && c <= 0xEF) {
    largo = 3;
    if (c == 0xE0) min = 0xA0;   // no overlong forms
    if (c == 0xED) max = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    largo = 4;
    if (c == 0xF0) min = 0x90;
    if (c == 0xF4) max = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < largo || p[1] < min || p[1] > max) return 0;
  for (std::size_t i = 2; i < largo; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return largo;
}

}   // namespace

std::string visible(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string r;
  r.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      r += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t largo = c >= 0x80 ? secuenciaValida(p + i, n - i) : 0;
    if (largo > 0) {
      r.append(s, i, largo);
      i += largo;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    r += buf;
    ++i;
  }
  return r;
}

std::string modoLegible(bool directorio, std::uint32_t permisos) {
  std::string r = directorio ? "d" : "-";
  const char* const kLetras = "rwx";
  for (int quien = 0; quien < 3; ++quien)
    for (int b = 0; b < 3; ++b) r += (permisos & (0400u >> (quien * 3 + b))) ? kLetras[b] : '-';
  // set-user-id, set-group-id, sticky: on the execute letters of their class
  const struct {
    std::uint32_t bit;
    std::size_t pos;
    char con, sin;
  } kEspeciales[] = {{04000u, 3, 's', 'S'}, {02000u, 6, 's', 'S'}, {01000u, 9, 't', 'T'}};
  for (const auto& e : kEspeciales)
    if (permisos & e.bit) r[e.pos] = r[e.pos] == 'x' ? e.con : e.sin;
  return r;
}

std::string fechaLegible(std::int64_t tiempoNs) {
  std::int64_t s = tiempoNs / 1000000000;
  if (tiempoNs < 0 && tiempoNs % 1000000000 != 0) --s;
  char hora[C_consola::kLenHora];
  if (!C_consola::hora(s, hora)) return "?";
  return std::string(hora, 16);   // without the seconds
}

std::string modoOctal(std::uint32_t permisos) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(permisos & 07777u));
  return b;
}

std::vector<std::string> lineasLs(const std::vector<brondel::Entrada>& entradas, bool largo,
                                  bool enJson) {
  std::vector<std::string> r;
  std::size_t ancho = 0;
  if (largo)
    for (const brondel::Entrada& e : entradas)
      ancho = std::max(ancho, std::to_string(e.tamano).size());
  for (const brondel::Entrada& e : entradas) {
    const std::string nombre = e.directorio ? visible(e.nombre) + "/" : visible(e.nombre);
    if (enJson) {
      std::string l =
          "{\"name\":" + json(e.nombre) + ",\"type\":" + json(e.directorio ? "directory" : "file");
      if (e.conAtributos)
        l += ",\"size\":" + std::to_string(e.tamano) +
             ",\"mtime_ns\":" + std::to_string(e.tiempoNs) +
             ",\"mode\":" + json(modoOctal(e.permisos));
      r.push_back(l + "}");
    } else if (largo) {
      std::string t = std::to_string(e.tamano);
      r.push_back(modoLegible(e.directorio, e.permisos) + " " + std::string(ancho - t.size(), ' ') +
                  t + " " + fechaLegible(e.tiempoNs) + " " + nombre);
    } else {
      r.push_back(nombre);
    }
  }
  return r;
}

std::int64_t tasaDe(const std::string& texto) {
  std::size_t fin = 0;
  double v;
  try {
    v = std::stod(texto, &fin);
  } catch (...) {
    return -1;
  }
  std::string resto = texto.substr(fin);
  double por = 1;
  if (resto == "K" || resto == "k")
    por = 1024.0;
  else if (resto == "M" || resto == "m")
    por = 1024.0 * 1024;
  else if (resto == "G" || resto == "g")
    por = 1024.0 * 1024 * 1024;
  else if (!resto.empty())
    return -1;
  if (!(v > 0) || texto.empty() || !(texto[0] >= '0' && texto[0] <= '9')) return -1;
  const double b = v * por;
  return b >= 9.0e18 ? -1 : static_cast<std::int64_t>(b);
}
