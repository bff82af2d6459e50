/*
 * Stamps each step with the seconds since start and hands it to the current sink, or to standard
 * error when there is none. One mutex covers both the sink and the writing, so lines from several
 * threads stay whole and desvia cannot swap the sink in mid-call.
 */
#include "Traza.h"

#include <chrono>
#include <mutex>
#include <cstdio>
#include <utility>

#include "C_consola.h"

namespace traza {

namespace {

int nivel_ = 0;
const std::chrono::steady_clock::time_point kInicio = std::chrono::steady_clock::now();
std::function<void(const std::string&)> sumidero_;
std::mutex m_;   // steps come from every connection's thread

}   // namespace

void setNivel(int n) { nivel_ = n; }
int nivel() { return nivel_; }

void paso(const std::string& texto) {
  // Tested before any formatting, so a silent run pays almost nothing for a step.
  if (nivel_ < 1) return;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - kInicio).count();
  char t[32];
  std::snprintf(t, sizeof t, "[%8.3f s] ", s);
  std::string l = t + texto;
  // Held while the sink runs: a sink that called paso or desvia would deadlock.
  std::lock_guard<std::mutex> g(m_);
  if (sumidero_) {
    sumidero_(l);
    return;
  }
  l = "brondel: " + l + "\n";
  C_consola::escribeError(l.data(), l.size());
}

void desvia(std::function<void(const std::string&)> sumidero) {
  std::lock_guard<std::mutex> g(m_);
  sumidero_ = std::move(sumidero);
}

}   // namespace traza

std::string motivoConexion(brondel::Conexion por) {
  switch (por) {
    case brondel::Conexion::kRechazada:
      return "connection refused (is the server running on that port?)";
    case brondel::Conexion::kTiempo:
      return "timed out (no answer; a firewall, or the wrong address? see --connect-timeout)";
    case brondel::Conexion::kNombre:
      return "host name not resolved (check its spelling, or use an IP address)";
    case brondel::Conexion::kInalcanzable:
      return "network unreachable (no route to that host)";
    default:
      return "connection failed";
  }
}
