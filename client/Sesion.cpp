#include "Sesion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "C_consola.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "IdataTransfer.h"
#include "Progreso.h"
#include "StrArray.h"
#include "textos.h"
#include "Traza.h"

namespace {

// Standard output as a download's sink: the bytes as they come, untranslated.
class SalidaEstandar : public IdataTransfer {
public:
  std::int64_t getNB_it() override { return 0; }
  std::int64_t getNext_it(void*, std::int64_t) override { return -1; }
  bool setPosition_it(std::int64_t) override { return true; }
  bool set_it(void* buffer, std::int64_t n) override {
    if (n < 0 ||
        !C_consola::escribe(static_cast<const char*>(buffer), static_cast<std::size_t>(n))) {
      error.pon_win("stdout");
      return false;
    }
    return true;
  }
  C_error error;
};

void lineaSalida(const std::string& l) {
  std::fputs(l.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string comillas(const std::string& s) { return "'" + s + "'"; }

// Whether something is at path (a file, a directory, a link).
bool existe(const std::string& path) {
  if (!Cb_file::sustituible(path.c_str()) || Cdir_manager::esDirectorio(path.c_str())) return true;
  Cb_file f;
  return f.abre(path.c_str(), 1, 0, 1) != 0;
}

}   // namespace

Sesion::Sesion(const Pedido& pedido, const char* clave)
    : pedido_(pedido), conectado_(false), progreso_(nullptr), fallosPlan_(0) {
  std::snprintf(clave_, sizeof clave_, "%s", clave ? clave : "");
  cliente_.setEsperaConexion(pedido_.esperaConexionMs);
  cliente_.setEsperaRespuesta(pedido_.esperaMs);
}

Sesion::~Sesion() {
  if (conectado_) cliente_.desconecta();
  C_consola::borra(clave_, sizeof clave_);
}

void Sesion::error(const std::string& texto) {
  if (progreso_) {
    progreso_->error(texto);
    return;
  }
  std::string l = "brondel: " + texto + "\n";
  C_consola::escribeError(l.data(), l.size());
}

std::string Sesion::servidor() const {
  std::string h =
      pedido_.host.find(':') != std::string::npos ? "[" + pedido_.host + "]" : pedido_.host;
  return h + ":" + std::to_string(pedido_.puerto);
}

int Sesion::abre() {
  conectado_ = false;
  traza::paso("connecting to " + servidor() + " (name resolution, connect, probe)");
  if (!cliente_.conecta(pedido_.host.c_str(), pedido_.puerto)) {
    if (cliente_.getFallo() == BrondelClient::kFalloConexion)
      error("cannot connect to " + servidor() + ": " + motivoConexion(cliente_.getFalloConexion()));
    else
      error(servidor() + " does not answer as a Brondel server");
    return kSalidaConexion;
  }
  traza::paso("connected to " + servidor() + "; the server answered the probe");
  traza::paso("login as " + comillas(pedido_.usuario));
  if (!cliente_.Presenta(pedido_.usuario.c_str(), clave_)) {
    if (cliente_.getFallo() == BrondelClient::kFalloRechazo)
      error("login refused for user " + comillas(pedido_.usuario) + " (wrong user or key)");
    else
      error("the server did not answer the login of " + comillas(pedido_.usuario));
    return kSalidaPresentacion;
  }
  traza::paso("login accepted");
  conectado_ = true;
  return kSalidaBien;
}

bool Sesion::reabre() {
  traza::paso("connecting again after a failure");
  return abre() == kSalidaBien;
}

std::string Sesion::porQue(const Trabajo& t) const {
  const std::string r = comillas(t.remoto);
  switch (cliente_.getFallo()) {
    case BrondelClient::kFalloRechazo:
      return "the server refused " + r + " (no such file, not a regular file, or outside the root)";
    case BrondelClient::kFalloLocal:
      return "cannot write " + comillas(t.local) + ": " + cliente_.getTextoLocal();
    case BrondelClient::kFalloCortada:
      return "the connection dropped while downloading " + r;
    case BrondelClient::kFalloEstancada:
      return "the download of " + r + " stalled; connection closed";
    case BrondelClient::kFalloSinRespuesta:
      return "no answer from the server to the request for " + r;
    case BrondelClient::kFalloArgumento:
      return "remote path " + r + " is longer than 255 characters";
    case BrondelClient::kFalloSinConexion:
      return "no connection to the server for " + r;
    default:
      return "the download of " + r +
             " did not complete (abandoned by the server, or the data did not match)";
  }
}

// The files of the remote tree below remoto, with their places below local, listing
// directory after directory (breadth first). esDir false: remoto is not a directory that
// the server lists (a file, or nothing; its download will tell). false: the connection is
// lost.
bool Sesion::arbol(const std::string& remoto, const std::string& local,
                   std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos, bool* esDir) {
  *esDir = false;
  std::deque<std::pair<std::string, std::string>> pendientes{{remoto, local}};
  StrArray ficheros, subdirs;
  bool primero = true;
  while (!pendientes.empty()) {
    std::pair<std::string, std::string> d = pendientes.front();
    pendientes.pop_front();
    if (!cliente_.listaDir(d.first.c_str(), &ficheros, &subdirs)) {
      int f = cliente_.getFallo();
      if (primero && f == BrondelClient::kFalloRechazo) return true;
      if (f == BrondelClient::kFalloRechazo || f == BrondelClient::kFalloArgumento) {
        error(f == BrondelClient::kFalloRechazo
                  ? "the server refused to list " + comillas(d.first)
                  : "remote path " + comillas(d.first) + " is longer than 255 characters");
        ++fallosPlan_;
        continue;
      }
      error("no answer from the server to the listing of " + comillas(d.first));
      conectado_ = false;
      return false;
    }
    primero = false;
    *esDir = true;
    dirs->push_back(d.second);
    for (int i = 0; i < ficheros.count(); ++i) {
      std::string n = ficheros.get(i);
      if (!nombreSeguro(n)) {
        error("skipped a name that is not a plain file name: " + comillas(n));
        ++fallosPlan_;
        continue;
      }
      trabajos->push_back(Trabajo{une(d.first, n), une(d.second, n), "", false});
    }
    for (int i = 0; i < subdirs.count(); ++i) {
      std::string n = subdirs.get(i);
      if (!nombreSeguro(n)) {
        error("skipped a name that is not a plain directory name: " + comillas(n));
        ++fallosPlan_;
        continue;
      }
      pendientes.emplace_back(une(d.first, n), une(d.second, n));
    }
  }
  return true;
}

// Where every operand goes: -o names the file of one source, the directory of several
// (created), the top of one tree; without -o each goes by its name into the current
// directory.
bool Sesion::planea(std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos) {
  const std::string& o = pedido_.destino;
  bool varios = pedido_.remotos.size() > 1;
  if (varios && !o.empty()) dirs->push_back(o);
  for (const std::string& operando : pedido_.remotos) {
    std::string r = rutaRemota(operando);
    std::string nombre = nombreDe(r);
    std::string fichero, cima;
    if (o == "-") {
      fichero = "-";
    } else if (varios) {
      fichero = cima = une(o, nombre.empty() ? "." : nombre);
    } else if (!o.empty()) {
      cima = o;
      bool esCarpeta = Cdir_manager::esDirectorio(o.c_str()) || o.back() == '/' || o.back() == '\\';
      fichero = esCarpeta ? une(o, nombre) : o;
    } else {
      fichero = nombre;
      cima = nombre.empty() ? "." : nombre;
    }
    if (!pedido_.recursivo && nombre.empty() && fichero != "-") {
      trabajos->push_back(Trabajo{r, ".", "the root is a directory: use -r to download it", false});
      continue;
    }
    if (pedido_.recursivo && fichero != "-") {
      bool esDir = false;
      if (!arbol(r, cima, dirs, trabajos, &esDir)) return false;
      if (esDir) continue;
    }
    trabajos->push_back(Trabajo{r, fichero, "", false});
  }
  return true;
}

// Directories first, parents before children (as the listing found them), so empty ones
// are kept; the files below one that failed fail with it.
void Sesion::creaDirectorios(const std::vector<std::string>& dirs, std::vector<Trabajo>* trabajos) {
  std::vector<std::pair<std::string, std::string>> malos;
  for (const std::string& d : dirs) {
    C_error e;
    if (Cdir_manager::creaDirectorio(d.c_str(), &e)) continue;
    std::string motivo = "cannot create directory " + comillas(d) + ": " + e.texto();
    error(motivo);
    ++fallosPlan_;
    malos.emplace_back(d + "/", motivo);
  }
  for (Trabajo& t : *trabajos)
    for (const auto& m : malos)
      if (t.local.compare(0, m.first.size(), m.first) == 0) {
        t.error = m.second;
        t.errorLocal = true;
      }
}

// One file: fetched into its destination or standard output, or failed without being
// fetched when planning already gave it its reason.
Sesion::Hecho Sesion::descarga(const Trabajo& t) {
  Hecho h;
  h.motivo = t.error;
  h.local = t.errorLocal;
  auto t0 = std::chrono::steady_clock::now();
  if (h.motivo.empty() && pedido_.noClobber && t.local != "-" && existe(t.local)) {
    traza::paso(comillas(t.local) + " exists: skipped (--no-clobber)");
    h.ok = true;
    h.saltado = true;
    return h;
  }
  if (h.motivo.empty()) traza::paso("request " + comillas(t.remoto) + " into " + comillas(t.local));
  if (h.motivo.empty() && t.local == "-") {
    SalidaEstandar salida;
    h.ok = cliente_.DescargaEn(t.remoto.c_str(), &salida);
    if (!h.ok && salida.error.veces() > 0) {
      h.motivo = std::string("cannot write to standard output: ") + salida.error.texto();
      h.local = true;
    }
  } else if (h.motivo.empty()) {
    h.ok = cliente_.DescargaFile(t.remoto.c_str(), t.local.c_str());
  }
  if (!h.ok && h.motivo.empty()) {
    h.motivo = porQue(t);
    h.local = cliente_.getFallo() == BrondelClient::kFalloLocal;
  }
  h.bytes = h.ok ? cliente_.getBytes() : 0;
  if (h.ok)
    traza::paso(comillas(t.remoto) + ": accepted; " + std::to_string(h.bytes) +
                " bytes, digest verified");
  else if (cliente_.getFallo() == BrondelClient::kFalloRechazo)
    traza::paso(comillas(t.remoto) + ": refused");
  h.ms = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  return h;
}

// After a failed file: a refusal leaves the conversation as it was; anything else may have
// ended it, which the probe tells.
void Sesion::compruebaConexion(const Trabajo& t) {
  if (t.error.empty() && cliente_.getFallo() != BrondelClient::kFalloRechazo && !cliente_.enviaOk())
    conectado_ = false;
}

// The file's JSON line on standard output, when asked for.
void Sesion::anotaJson(const Trabajo& t, const Hecho& h) {
  if (!pedido_.json) return;
  std::string l = "{\"path\":" + json(t.remoto) + ",\"destination\":" + json(t.local) +
                  ",\"bytes\":" + std::to_string(h.bytes) +
                  ",\"milliseconds\":" + std::to_string(h.ms) + ",\"result\":" +
                  json(h.saltado ? "skipped"
                       : h.ok    ? "ok"
                                 : "error");
  if (!h.ok) l += ",\"error\":" + json(h.motivo);
  lineaSalida(l + "}");
}

// Every file in turn over the one connection, made again after a failure took it down;
// when it cannot be made again, the files left are counted as failed.
Sesion::Cuenta Sesion::descargaTodos(const std::vector<Trabajo>& trabajos, Progreso* progreso) {
  Cuenta c;
  int n = static_cast<int>(trabajos.size());
  progreso->empieza(n);
  for (int i = 0; i < n; ++i) {
    const Trabajo& t = trabajos[static_cast<std::size_t>(i)];
    if (!conectado_ && !reabre()) {
      error(std::to_string(n - i) + " file" + (n - i == 1 ? "" : "s") +
            " not fetched: no connection to the server");
      c.mal += n - i;
      c.local = false;
      break;
    }
    progreso->fichero(i, t.remoto);
    Hecho h = descarga(t);
    progreso->terminaFichero(h.bytes);
    if (h.saltado) {
      ++c.saltados;
    } else if (h.ok) {
      ++c.bien;
    } else {
      ++c.mal;
      c.local = h.local;
      error(h.motivo);
      compruebaConexion(t);
    }
    anotaJson(t, h);
  }
  progreso->resumen(c.bien, c.mal, c.saltados);
  return c;
}

// 0 when everything was fetched; one file named on its own fails with its own kind of
// failure; anything else is a download failure.
int Sesion::codigoSalida(bool planeado, const Cuenta& c, std::size_t trabajos) const {
  if (!planeado) return kSalidaDescarga;
  if (c.mal == 0 && fallosPlan_ == 0) return kSalidaBien;
  bool unico = trabajos == 1 && pedido_.remotos.size() == 1 && fallosPlan_ == 0 && c.mal == 1;
  return unico && c.local ? kSalidaLocal : kSalidaDescarga;
}

int Sesion::get() {
  int r = abre();
  if (r != kSalidaBien) return r;
  bool activo = !pedido_.silencio && C_consola::esTerminal(C_consola::kError);
  Progreso progreso(activo, &cliente_);
  progreso_ = &progreso;
  cliente_.setLisener(&progreso);
  traza::desvia([&progreso](const std::string& l) { progreso.error(l); });

  std::vector<std::string> dirs;
  std::vector<Trabajo> trabajos;
  bool planeado = planea(&dirs, &trabajos);
  creaDirectorios(dirs, &trabajos);
  Cuenta cuenta = descargaTodos(trabajos, &progreso);

  traza::desvia(nullptr);
  progreso_ = nullptr;
  cliente_.setLisener(nullptr);
  return codigoSalida(planeado, cuenta, trabajos.size());
}

int Sesion::ls() {
  int r = abre();
  if (r != kSalidaBien) return r;
  std::string dir = rutaRemota(pedido_.remotos.empty() ? "" : pedido_.remotos[0]);
  StrArray ficheros, subdirs;
  traza::paso("listing " + comillas(dir.empty() ? "/" : dir));
  if (!cliente_.listaDir(dir.c_str(), &ficheros, &subdirs)) {
    int f = cliente_.getFallo();
    if (f == BrondelClient::kFalloRechazo)
      error("the server refused to list " + comillas(dir.empty() ? "/" : dir) +
            " (no such directory, or outside the root)");
    else if (f == BrondelClient::kFalloArgumento)
      error("remote path " + comillas(dir) + " is longer than 255 characters");
    else {
      error("no answer from the server to the listing of " + comillas(dir.empty() ? "/" : dir));
      conectado_ = false;
    }
    return kSalidaDescarga;
  }
  traza::paso("listed: " + std::to_string(ficheros.count()) + " files, " +
              std::to_string(subdirs.count()) + " directories");
  std::vector<std::pair<std::string, bool>> entradas;
  for (int i = 0; i < ficheros.count(); ++i) entradas.emplace_back(ficheros.get(i), false);
  for (int i = 0; i < subdirs.count(); ++i) entradas.emplace_back(subdirs.get(i), true);
  std::sort(entradas.begin(), entradas.end());
  for (const auto& e : entradas) {
    if (pedido_.json)
      lineaSalida("{\"name\":" + json(e.first) +
                  ",\"type\":" + json(e.second ? "directory" : "file") + "}");
    else
      lineaSalida(e.second ? e.first + "/" : e.first);
  }
  return kSalidaBien;
}
