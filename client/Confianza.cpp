#include "Confianza.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include "C_consola.h"
#include "C_error.h"
#include "Cdir_manager.h"
#include "Configuracion.h"

namespace {

std::string directorioDe(const std::string& ruta) {
  std::size_t i = ruta.find_last_of("/\\");
  return i == std::string::npos ? std::string() : ruta.substr(0, i);
}

std::string nombre(const std::string& host, int puerto) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(puerto);
}

}   // namespace

Confianza::Confianza(std::string ruta, bool aceptaNuevo, Avisa avisa)
    : ruta_(std::move(ruta)), aceptaNuevo_(aceptaNuevo), avisa_(std::move(avisa)) {}

std::string Confianza::rutaDefecto() {
  const std::string conf = Configuracion::ruta();
  if (conf.empty()) return "";
  return directorioDe(conf) + "/known_hosts";
}

std::string Confianza::fijada(const std::string& host, int puerto) {
  std::ifstream f(ruta_);
  std::string linea, encontrada;
  while (std::getline(f, linea)) {
    if (linea.empty() || linea[0] == '#') continue;
    std::istringstream campos(linea);
    std::string h, huella;
    int p = 0;
    if (campos >> h >> p >> huella && h == host && p == puerto) encontrada = huella;
  }
  return encontrada;   // the last line of a host wins, as it was written last
}

bool Confianza::fija(const std::string& host, int puerto, const std::string& huella,
                     std::string* error) {
  C_error e;
  const std::string dir = directorioDe(ruta_);
  if (!dir.empty()) {   // its parent (~/.config) first, as mkdir -p would
    const std::string arriba = directorioDe(dir);
    if (!arriba.empty()) Cdir_manager::creaDirectorio(arriba.c_str(), &e);
    Cdir_manager::creaDirectorio(dir.c_str(), &e);
  }
  std::ofstream f(ruta_, std::ios::app);
  f << host << " " << puerto << " " << huella << "\n";
  f.close();
  if (!f) {
    *error = "cannot write " + ruta_;
    return false;
  }
  return true;
}

bool Confianza::juzga(const std::string& host, int puerto, const brondel::Tls& tls,
                      std::string* porque) {
  std::lock_guard<std::mutex> l(m_);
  const std::string donde = nombre(host, puerto);
  const std::string pin = fijada(host, puerto);
  if (!pin.empty()) {
    if (pin == tls.huella) return true;
    *porque = "WARNING: the certificate of " + donde + " is not the one pinned in " + ruta_ +
              "; someone may be intercepting the connection (or the server's certificate "
              "was replaced). Its SHA-256 fingerprint is now " +
              tls.huella + ", pinned was " + pin +
              ". Nothing was sent. If the server's administrator confirms the new "
              "fingerprint, remove the line of " +
              donde + " from " + ruta_ + " and connect again";
    return false;
  }
  if (tls.confiable) return true;   // an authority vouches for it and its names match
  const std::string que = "the certificate of " + donde +
                          " is not vouched for by a trusted "
                          "authority (" +
                          tls.motivo + "); its SHA-256 fingerprint is " + tls.huella;
  bool acepta = aceptaNuevo_;
  if (!acepta && C_consola::esTerminal(C_consola::kEntrada) &&
      C_consola::esTerminal(C_consola::kError)) {
    std::cerr << que
              << ".\nCompare it with the one the server's administrator gave you "
                 "(quenrig-admin tls-init prints it).\nTrust it and remember it for "
              << donde << "? (yes/no) " << std::flush;
    std::string respuesta;
    std::getline(std::cin, respuesta);
    acepta = respuesta == "yes" || respuesta == "y";
    if (!acepta) {
      *porque = "certificate not accepted; nothing was sent";
      return false;
    }
  } else if (!acepta) {
    *porque = que +
              ". Nothing was sent. Check it with the server's administrator, then "
              "run again on a terminal to be asked, or with --accept-new (or give the "
              "authority's certificate with --ca-file)";
    return false;
  }
  std::string error;
  if (!fija(host, puerto, tls.huella, &error)) {
    *porque = "the certificate could not be remembered: " + error;
    return false;
  }
  avisa_("pinned the certificate of " + donde + " (SHA-256 " + tls.huella + ") in " + ruta_);
  return true;
}
