// brondel: downloads files and directory trees from a Quenrig server over a few connections,
// each with its own login, with progress on a terminal, a listing command, and exit codes that say
// what failed. The key never comes from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "C_app.h"
#include "C_consola.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "C_log.h"
#include "C_tls.h"
#include "Confianza.h"
#include "Configuracion.h"
#include "Espejo.h"
#include "Sesion.h"
#include "Sugerencia.h"
#include "Traza.h"
#include "protocolo.h"
#include "textos.h"

namespace {

// The least --limit-rate: far enough above the least rate a server keeps a reader to (1 KiB/s)
// that a paced transfer is never taken for a stalled one.
const std::int64_t kLimiteMinimo = 4096;

// The library's log lines (sockets, engine) reach standard error only with -vv.
class Aplicacion : public C_app, public C_escucha_log {
public:
  Aplicacion() { eco = 0; }
  void on_log(std::int64_t, const char* tag, const char* texto) override {
    std::string l = std::string(tag) + ": " + texto + "\n";
    C_consola::escribeError(l.data(), l.size());
  }
};

// Both the application object and its own log listener; main connects the listener only when -v is
// given twice.
Aplicacion app;

const char kCodigos[] =
    "Exit codes:\n"
    "  0  everything was downloaded or listed\n"
    "  1  usage: a bad command line, or credentials that cannot be used\n"
    "  2  connect: no connection to the server, it does not answer as one, it has too many\n"
    "     connections from this address, or it could not check the login now (try again\n"
    "     later); also a get cut short because no connection could be made again\n"
    "  3  login: the server refused the user or key, or did not answer\n"
    "  4  download: a file or listing failed (the code of any failure among several files)\n"
    "  5  local write: the one destination could not be written, or out of memory\n"
    "  130  interrupted (Ctrl+C); partial files are kept for -c where the server can resume\n"
    "\n"
    "Settings come from the command line, then the environment, then the configuration\n"
    "file ($XDG_CONFIG_HOME/brondel/config, by default ~/.config/brondel/config; see\n"
    "brondel(1)), then the built-in defaults. A HOST that names a Host block there takes its\n"
    "HostName, Port, User and KeyFile.\n"
    "\n"
    "The user comes from -u or BRONDEL_USER; the key from --key-file (its first line; the\n"
    "file must not be readable by others), from BRONDEL_KEY, or from a prompt when standard\n"
    "input is a terminal. It is never taken from the command line.";

void falla(const std::string& texto) {
  std::string l = "brondel: " + texto + "\n";
  C_consola::escribeError(l.data(), l.size());
}

// The first line of a key file that only its owner may read, into clave (kLenTexto bytes).
bool claveDeFichero(const std::string& path, char* clave) {
  C_error e;
  int privado = Cdir_manager::soloDelDueno(path.c_str(), &e);
  if (privado < 0) {
    falla("cannot read key file '" + path + "': " + e.texto());
    return false;
  }
  if (privado == 0) {
    falla("key file '" + path + "' can be read by other users; make it private (chmod 600 '" +
          path + "')");
    return false;
  }
  Cb_file f;
  f.error = &e;
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  if (!f.abreLectura(path.c_str()) || !f.lee(buf, static_cast<int>(sizeof buf - 1))) {
    falla("cannot read key file '" + path + "': " + e.texto());
    return false;
  }
  f.cierra();
  std::size_t n = std::strcspn(buf, "\r\n");
  bool bien = n > 0 && n < static_cast<std::size_t>(kLenTexto);
  if (bien) {
    std::memcpy(clave, buf, n);
    clave[n] = '\0';
  } else {
    falla(n == 0 ? "key file '" + path + "' holds no key on its first line"
                 : "the key in '" + path + "' is longer than 31 characters");
  }
  C_consola::borra(buf, sizeof buf);
  return bien;
}

// The key: --key-file, else BRONDEL_KEY, else a prompt on a terminal.
bool obtenClave(const std::string& fichero, const Pedido& p, char* clave) {
  if (!fichero.empty()) return claveDeFichero(fichero, clave);
  const char* entorno = std::getenv("BRONDEL_KEY");
  if (entorno) {
    // Measured first because snprintf would cut a long key silently, and the login would then be
    // tried with a different one.
    if (std::strlen(entorno) >= static_cast<std::size_t>(kLenTexto)) {
      falla("the key in BRONDEL_KEY is longer than 31 characters");
      return false;
    }
    std::snprintf(clave, static_cast<std::size_t>(kLenTexto), "%s", entorno);
    return true;
  }
  // With input from a pipe or a script nobody can answer a prompt, so this ends with advice
  // instead of reading the key from that input.
  if (!C_consola::esTerminal(C_consola::kEntrada)) {
    falla("no key: set BRONDEL_KEY, use --key-file FILE, or run on a terminal to be asked");
    return false;
  }
  std::string aviso = "Key for " + p.usuario + "@" + p.host + ": ";
  if (!C_consola::leeOculto(aviso.c_str(), clave, static_cast<std::size_t>(kLenTexto))) {
    falla("no key read (at most 31 characters)");
    return false;
  }
  return true;
}

// The long and short names of every option of these apps, with their dashes.
std::vector<std::string> nombresDeOpciones(const std::vector<const CLI::App*>& apps) {
  std::vector<std::string> r;
  for (const CLI::App* a : apps)
    for (const CLI::Option* o : a->get_options()) {
      for (const std::string& n : o->get_lnames()) r.push_back("--" + n);
      for (const std::string& n : o->get_snames()) r.push_back("-" + n);
    }
  return r;
}

// A word where the subcommand goes that is none: its closest subcommand, if any, told.
// Top-level options that take a value are stepped over. true when one was found and told.
bool subcomandoDesconocido(int argc, char** args) {
  static const char* const kConValor[] = {"-u",        "--user",    "--key-file",
                                          "--retries", "--timeout", "--connect-timeout"};
  for (int i = 1; i < argc; ++i) {
    std::string a = args[i];
    if (a == "--") return false;
    if (!a.empty() && a[0] == '-') {
      for (const char* v : kConValor)
        if (a == v) ++i;
      continue;
    }
    if (a == "get" || a == "ls" || a == "mirror") return false;
    std::string s = masCercano(a, {"get", "ls", "mirror"});
    falla("unknown subcommand '" + a + "'" + (s.empty() ? "" : "; did you mean '" + s + "'?") +
          " (brondel get|ls|mirror; see brondel --help)");
    return true;
  }
  return false;
}

// After a parse error: an option that no app knows, with the closest known one.
void sugiereOpcion(int argc, char** args, const std::vector<std::string>& conocidas) {
  for (int i = 1; i < argc; ++i) {
    std::string a = args[i];
    if (a == "--") return;
    if (a.size() < 2 || a[0] != '-' || a == "-") continue;
    std::string nombre = a.substr(0, a.find('='));
    if (std::find(conocidas.begin(), conocidas.end(), nombre) != conocidas.end()) continue;
    std::string s = masCercano(nombre, conocidas);
    std::string t = "unknown option '" + nombre + "'";
    if (!s.empty()) t += "; did you mean '" + s + "'?";
    // A remote name may begin with '-': after "--" it is an operand.
    t += " (a REMOTE that begins with '-' goes after --: brondel get HOST -- " + a + ")";
    falla(t);
    return;
  }
}

// HOST:PATH (the scp habit) where PATH is no port: the command as it should be written.
// Also HOST:PORT:PATH and brondel://[USER@]HOST[:PORT]/PATH.
bool formaScp(const std::string& servidor, const std::vector<std::string>& remotos,
              const char* sub) {
  std::string sv, resto;
  const std::string url = "brondel://";
  if (servidor.compare(0, url.size(), url) == 0) {
    const std::string s = servidor.substr(url.size());
    const std::size_t barra = s.find('/');
    sv = s.substr(0, barra);
    if (barra != std::string::npos) resto = s.substr(barra + 1);
  } else {
    if (servidor.empty() || servidor[0] == '[') return false;
    const std::size_t dos = servidor.find(':');
    if (dos == std::string::npos || dos == 0) return false;
    const std::size_t tres = servidor.find(':', dos + 1);
    if (tres == std::string::npos) {   // HOST:PATH, unless PATH is a port
      resto = servidor.substr(dos + 1);
      if (!resto.empty() && resto.find_first_not_of("0123456789") == std::string::npos)
        return false;
      sv = servidor.substr(0, dos);
    } else {
      // HOST:PORT:PATH; an IPv6 literal without brackets has hex digits, colons and dots only.
      const std::string puerto = servidor.substr(dos + 1, tres - dos - 1);
      resto = servidor.substr(tres + 1);
      if (puerto.empty() || puerto.find_first_not_of("0123456789") != std::string::npos ||
          resto.empty() || resto.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos)
        return false;
      sv = servidor.substr(0, tres);
    }
  }
  std::string orden = std::string("brondel ") + sub + " " + sv;
  if (!resto.empty()) orden += " " + resto;
  for (const std::string& r : remotos) orden += " " + r;
  falla("'" + servidor + "' is not HOST[:PORT]; use: " + orden);
  return true;
}

// The --exclude and --include rules of the command line into filtro, in the order they were
// written (the parser keeps each option's values apart).
void reglasEnOrden(int argc, char** args, const std::vector<std::string>& excluidos,
                   const std::vector<std::string>& incluidos, Filtro* filtro) {
  std::size_t e = 0, i = 0;
  for (int k = 1; k < argc; ++k) {
    const std::string a = args[k];
    if (a == "--") break;
    for (const char* nombre : {"--exclude", "--include"}) {
      const std::string n = nombre;
      const bool igual = a.compare(0, n.size() + 1, n + "=") == 0;
      if (a != n && !igual) continue;
      if (a == n) ++k;   // the value is the next word
      const bool incluye = n == "--include";
      if (incluye && i < incluidos.size())
        filtro->agrega(true, incluidos[i++]);
      else if (!incluye && e < excluidos.size())
        filtro->agrega(false, excluidos[e++]);
    }
  }
}

// A word as a shell takes it back: quoted when it holds anything but plain characters.
std::string palabra(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_./:@%+-=[]") == std::string::npos)
    return s;
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// The directory a get's -o needs to exist (made by nobody): the parent of -o, unless -o is
// a directory already; "" when it is there.
std::string faltaPadre(const std::string& o) {
  if (o.empty() || o == "-" || Cdir_manager::esDirectorio(o.c_str())) return "";
  std::string d = o;
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const std::size_t k = d.find_last_of("/\\");
  if (k == std::string::npos) return "";
  const std::string padre = k == 0 ? d.substr(0, 1) : d.substr(0, k);
  return Cdir_manager::esDirectorio(padre.c_str()) ? "" : padre;
}

// What the command line gave, kept for the checks and for the configuration file to fill in.
struct Orden {
  Pedido p;
  std::string servidor, ficheroClave, caFile, limite;
  int verbose = 0;
  int esperaConexion = 0, espera = 0;   // seconds; 0 = not given
  bool aceptaNuevo = false;
  OpcionesEspejo espejo;
  std::vector<std::string> excluidos, incluidos;
  std::string remotoEspejo, localEspejo;
  CLI::Option* reintentos = nullptr;
  CLI::App* get = nullptr;
  CLI::App* ls = nullptr;
  CLI::App* mirror = nullptr;
};

// The options of every command, in the order --help lists them.
void declaraGenerales(CLI::App& cli, Orden& o) {
  Pedido& p = o.p;
  cli.add_option("-u,--user", p.usuario, "user name (default: BRONDEL_USER)");
  cli.add_option("--key-file", o.ficheroClave, "read the key from the first line of FILE")
      ->type_name("FILE");
  cli.add_flag("-q,--quiet", p.silencio, "no progress and no summary; errors only");
  cli.add_flag("--json", p.json, "one JSON object per file (or entry) on standard output");
  cli.add_flag("-v,--verbose", o.verbose,
               "each step on standard error with its time; twice (-vv): also the library's "
               "log lines");
  cli.add_option("--connect-timeout", o.esperaConexion, "seconds a connect may take (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));
  cli.add_option("--timeout", o.espera, "seconds each answer of the server is awaited (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));
  cli.add_flag("--no-extensions", p.sinExtensiones,
               "speak only the plain conversation (no batches, no resume, no tree listings, no "
               "sizes or times in listings)");
  o.reintentos =
      cli.add_option("--retries", p.reintentos,
                     "tries again of a file or listing after a dropped connection, a stall or a "
                     "missing answer, or of a login the server could not check now, each over a "
                     "new connection (default 2)")
          ->type_name("N")
          ->check(CLI::Range(0, 100));
  cli.add_option("--tls", p.tls,
                 "encryption: require (the default, except for a server on a loopback "
                 "address), auto (when the server offers it; the default on loopback) or off")
      ->type_name("MODE")
      ->check(CLI::IsMember({"require", "auto", "off"}));
  cli.add_option("--ca-file", o.caFile,
                 "trust the authorities of this PEM file for the server's certificate, "
                 "instead of the system's")
      ->type_name("FILE");
  cli.add_flag("--accept-new", o.aceptaNuevo,
               "pin an unknown server certificate in known_hosts without asking (a changed "
               "one is still refused)");
}

CLI::App* declaraGet(CLI::App& cli, Orden& o) {
  Pedido& p = o.p;
  CLI::App* get = cli.add_subcommand("get", "download files, or with -r directory trees");
  get->add_option("server", o.servidor, "HOST[:PORT], port 7071 by default; [IPv6]:PORT")
      ->required()
      ->type_name("HOST[:PORT]");
  // Required, but checked after the parse: HOST:PATH alone then gets its own advice.
  get->add_option("remote", p.remotos, "paths below the user's root on the server (required)")
      ->type_name("REMOTE...");
  get->add_option("-o,--output", p.destino,
                  "destination: a file for one source, a directory for several or for a "
                  "tree; - writes the one file to standard output")
      ->type_name("PATH");
  get->add_flag("-r,--recursive", p.recursivo, "download directory trees, keeping them");
  get->add_flag("-n,--no-clobber", p.noClobber,
                "keep whatever is at a destination (a file, a link); the file is reported as "
                "skipped");
  get->add_flag("-c,--continue", p.continua,
                "continue the partial files that an interrupted get of the same files from "
                "the same server left (where the server can resume)");
  get->add_option("-j,--jobs", p.conexiones,
                  "connections that share out the files, each with its own login (default " +
                      std::to_string(kConexionesDefecto) + "); fewer when the server takes fewer")
      ->type_name("N")
      ->check(CLI::Range(1, kConexionesMax));
  get->add_option("--limit-rate", o.limite,
                  "at most RATE bytes per second over all the connections (500K, 10M; K, M, G "
                  "are 1024, 1024², 1024³)")
      ->type_name("RATE");
  get->add_option("--max-listing", p.limites.porListado,
                  "with -r, stop at a listing of more than N entries (default 100000)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  get->add_option("--max-depth", p.limites.profundidad,
                  "with -r, stop at a directory more than N levels down (default 64)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  get->add_option("--max-entries", p.limites.total,
                  "with -r, stop when the listings hold more than N entries in all (default "
                  "1000000)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  return get;
}

CLI::App* declaraLs(CLI::App& cli, Orden& o) {
  CLI::App* ls = cli.add_subcommand("ls", "list a remote directory, directories marked with /");
  ls->add_option("server", o.servidor, "HOST[:PORT], port 7071 by default; [IPv6]:PORT")
      ->required()
      ->type_name("HOST[:PORT]");
  ls->add_option("remote", o.p.remotos, "directory below the user's root (default: the root)")
      ->type_name("REMOTE-DIR")
      ->expected(0, 1);
  ls->add_flag("-l,--long", o.p.largo,
               "permissions, size, modification time and name of each entry, as ls -l");
  return ls;
}

CLI::App* declaraMirror(CLI::App& cli, Orden& o) {
  Pedido& p = o.p;
  OpcionesEspejo& espejo = o.espejo;
  CLI::App* mirror = cli.add_subcommand(
      "mirror", "bring a local copy of a remote tree up to date, fetching only what changed");
  mirror->add_option("server", o.servidor, "HOST[:PORT], port 7071 by default; [IPv6]:PORT")
      ->required()
      ->type_name("HOST[:PORT]");
  mirror->add_option("remote", o.remotoEspejo, "directory below the user's root on the server")
      ->required()
      ->type_name("REMOTE");
  mirror
      ->add_option("local", o.localEspejo, "the local copy (default: the last component of REMOTE)")
      ->type_name("LOCAL");
  mirror->add_flag("--delete", espejo.borra,
                   "remove what is below LOCAL and not on the server, once every fetch succeeded");
  mirror->add_flag("--checksum", espejo.resumen,
                   "compare the contents of files of the same size (the server's digests), not "
                   "their times");
  mirror->add_flag("--dry-run", espejo.simulacro,
                   "print what would be fetched and deleted; change nothing");
  mirror
      ->add_option("--exclude", o.excluidos,
                   "leave out paths that match PATTERN (repeatable; * within a name, ** "
                   "across, the first --exclude or --include that matches decides)")
      ->type_name("PATTERN");
  mirror->add_option("--include", o.incluidos, "keep paths that match PATTERN (repeatable)")
      ->type_name("PATTERN");
  mirror->add_flag("-c,--continue", p.continua,
                   "continue the partial files an interrupted run left (where the server can "
                   "resume)");
  mirror
      ->add_option("-j,--jobs", p.conexiones,
                   "connections that share out the files (default " +
                       std::to_string(kConexionesDefecto) + ")")
      ->type_name("N")
      ->check(CLI::Range(1, kConexionesMax));
  mirror
      ->add_option("--limit-rate", o.limite,
                   "at most RATE bytes per second over all the connections (500K, 10M)")
      ->type_name("RATE");
  mirror
      ->add_option("--max-listing", p.limites.porListado,
                   "stop at a listing of more than N entries (default 100000)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  mirror
      ->add_option("--max-depth", p.limites.profundidad,
                   "stop at a directory more than N levels down (default 64)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  mirror
      ->add_option("--max-entries", p.limites.total,
                   "stop when the listings hold more than N entries in all (default 1000000)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  return mirror;
}

// What the parse cannot check: mirror's paths and rules, the rate, the scp form, get's
// REMOTE, and USER@HOST. False when the command line is unusable (told already).
bool completaOrden(int argc, char** args, Orden& o) {
  Pedido& p = o.p;
  if (o.mirror->parsed()) {
    o.espejo.remoto = rutaRemota(o.remotoEspejo);
    o.espejo.local = o.localEspejo.empty() ? nombreDe(o.espejo.remoto) : o.localEspejo;
    if (o.espejo.local.empty()) {
      falla("mirror: the root has no name to take; name LOCAL (brondel mirror HOST / LOCAL)");
      return false;
    }
    p.remotos = {o.remotoEspejo};
    p.recursivo = true;
    // The rules in the order given, --exclude and --include among each other.
    reglasEnOrden(argc, args, o.excluidos, o.incluidos, &o.espejo.filtro);
  }
  if (!o.limite.empty()) {
    p.limite = tasaDe(o.limite);
    if (p.limite < kLimiteMinimo) {
      falla("--limit-rate: '" + o.limite + "' is not a rate of at least 4K (bytes per second, " +
            "as 500K or 10M)");
      return false;
    }
  }
  if (formaScp(o.servidor, p.remotos,
               o.get->parsed()      ? "get"
               : o.mirror->parsed() ? "mirror"
                                    : "ls"))
    return false;
  if (o.get->parsed() && p.remotos.empty()) {
    falla("get: REMOTE is required (brondel get HOST[:PORT] REMOTE...)");
    return false;
  }
  // The server and credentials as given, for the commands that messages suggest.
  if (!p.usuario.empty()) p.repite = "-u " + palabra(p.usuario) + " ";
  if (!o.ficheroClave.empty()) p.repite += "--key-file " + palabra(o.ficheroClave) + " ";
  p.repite += palabra(o.servidor);
  // USER@HOST[:PORT] gives the user, unless -u does.
  std::size_t arroba = o.servidor.rfind('@');
  if (arroba != std::string::npos) {
    if (p.usuario.empty()) p.usuario = o.servidor.substr(0, arroba);
    o.servidor = o.servidor.substr(arroba + 1);
  }
  return true;
}

// The server's address, and a Host block of the configuration file: its address, port, user
// and key file, each unless the command line or the environment gave one. False on a bad
// server (told already).
bool aplicaAjustes(const Configuracion& conf, Orden& o) {
  Pedido& p = o.p;
  if (!separaServidor(o.servidor, &p.host, &p.puerto)) {
    falla("bad server '" + o.servidor + "': HOST, HOST:PORT or [IPv6]:PORT, port 1 to 65535");
    return false;
  }
  AjustesHost ajustes = conf.para(p.host);
  {
    const std::vector<std::string> alias = conf.alias();
    if (std::find(alias.begin(), alias.end(), p.host) == alias.end())
      p.aliasCercano = masCercano(p.host, alias);
  }
  if (!ajustes.hostName.empty()) p.host = ajustes.hostName;
  if (!tienePuerto(o.servidor) && ajustes.puerto > 0) p.puerto = ajustes.puerto;
  if (p.usuario.empty()) {
    const char* u = std::getenv("BRONDEL_USER");
    if (u) p.usuario = u;
  }
  if (p.usuario.empty()) p.usuario = ajustes.usuario;
  if (o.ficheroClave.empty() && !std::getenv("BRONDEL_KEY")) o.ficheroClave = ajustes.ficheroClave;
  if (!o.reintentos->count() && ajustes.reintentos >= 0) p.reintentos = ajustes.reintentos;
  if (o.esperaConexion == 0 && ajustes.esperaConexion > 0)
    o.esperaConexion = ajustes.esperaConexion;
  if (o.espera == 0 && ajustes.espera > 0) o.espera = ajustes.espera;
  p.esperaConexionMs = o.esperaConexion * 1000;
  p.esperaMs = o.espera * 1000;
  if (p.tls.empty()) p.tls = ajustes.tls;
  if (o.caFile.empty()) o.caFile = ajustes.caFile;
  return true;
}

// The TLS mode against the pinned certificates, and the context for it. False when TLS is
// needed and cannot be had (told already).
bool preparaTls(Confianza& confianza, Orden& o) {
  Pedido& p = o.p;
  if (!confianza.fijada(p.host, p.puerto).empty()) {
    // Pinned with TLS: stripping it from the probe must not bring the key out in clear.
    if (p.tls == "off") {
      falla(p.host + " port " + std::to_string(p.puerto) + " is pinned with TLS in " +
            Confianza::rutaDefecto() +
            " and is never spoken to in clear; remove its line "
            "there to do so");
      return false;
    }
    p.tls = "require";
  }
  p.confianza = &confianza;
  if (p.tls != "off") {
    std::string error;
    p.contextoTls = C_tls::cliente(o.caFile, &error);
    if (!p.contextoTls && (p.tls == "require" || !o.caFile.empty())) {
      falla("cannot use TLS: " + error);
      return false;
    }
  }
  return true;
}

// The user and -o - as the request can take them. False when not (told already).
bool revisaPedido(const Pedido& p) {
  if (p.usuario.empty()) {
    falla("no user: use -u USER, set BRONDEL_USER, or name it (User) in the configuration file");
    return false;
  }
  if (p.usuario.size() >= static_cast<std::size_t>(kLenTexto)) {
    falla("the user name is longer than 31 characters");
    return false;
  }
  if (p.destino == "-" && (p.remotos.size() != 1 || p.recursivo || p.json)) {
    falla("-o - writes one file to standard output: one REMOTE, without -r or --json");
    return false;
  }
  return true;
}

// Asks for the key and runs the command; its exit code.
int ejecuta(Orden& o) {
  Pedido& p = o.p;
  char clave[kLenTexto];
  std::memset(clave, 0, sizeof clave);
  if (!obtenClave(o.ficheroClave, p, clave)) return kSalidaUso;
  int r;
  try {
    Sesion sesion(p, clave);
    C_consola::borra(clave, sizeof clave);
    // Ctrl+C stops a get or a mirror, told and tidy
    if (o.get->parsed() || o.mirror->parsed()) C_consola::atiendeParada();
    if (o.mirror->parsed())
      r = Espejo(sesion, p, o.espejo).corre();
    else
      r = o.get->parsed() ? sesion.get() : sesion.ls();
  } catch (const std::bad_alloc&) {
    // get stops its own walk on this; anything else that runs out ends here, not in a crash.
    C_consola::borra(clave, sizeof clave);
    falla("out of memory");
    r = kSalidaLocal;
  }
  return r;
}

}   // namespace

int main(int argc, char** argv) {
  C_consola::protegeSalida();   // a reader that went away makes writes fail, not the process
  char** args = C_consola::argumentos(argc, argv);

  CLI::App cli{"Downloads files and directory trees from a Quenrig server.", "brondel"};
  cli.set_version_flag("--version", "brondel " BRONDEL_VERSION);
  cli.footer(kCodigos);
  cli.require_subcommand(1);
  // A remote path "/docs" is a path on every platform, never an option written the DOS way.
  cli.allow_windows_style_options(false);
  cli.fallthrough();

  Orden o;
  declaraGenerales(cli, o);
  o.get = declaraGet(cli, o);
  o.ls = declaraLs(cli, o);
  o.mirror = declaraMirror(cli, o);

  if (subcomandoDesconocido(argc, args)) return kSalidaUso;
  try {
    cli.parse(argc, args);
  } catch (const CLI::ParseError& e) {
    int r = cli.exit(e);
    if (r != 0) sugiereOpcion(argc, args, nombresDeOpciones({&cli, o.get, o.ls, o.mirror}));
    return r == 0 ? kSalidaBien : kSalidaUso;
  }
  if (!completaOrden(argc, args, o)) return kSalidaUso;
  traza::setNivel(o.verbose);
  if (o.verbose > 1) app.escucha = &app;

  Configuracion conf;
  {
    std::string error;
    if (conf.carga(Configuracion::ruta(), &error) < 0) {
      falla(error);
      return kSalidaUso;
    }
  }
  if (!aplicaAjustes(conf, o)) return kSalidaUso;
  Confianza confianza(Confianza::rutaDefecto(), o.aceptaNuevo, falla);
  if (!preparaTls(confianza, o) || !revisaPedido(o.p)) return kSalidaUso;

  // A destination whose directory is missing is told before the key is asked for.
  const std::string padre = o.get->parsed() ? faltaPadre(o.p.destino) : "";
  if (!padre.empty()) {
    falla("cannot write '" + o.p.destino + "': no such directory '" + padre +
          "' (make it first: mkdir -p " + palabra(padre) + ")");
    return kSalidaLocal;
  }
  return ejecuta(o);
}
