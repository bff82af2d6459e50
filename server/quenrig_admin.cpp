// quenrig-admin: prepares and checks the server's brondel.db (users, keys, roots, listen
// address) without SQL. Reads through the server's own user lookup (BrondelFiller); writes
// with SQLite. Exit codes: 0 done, 1 check found problems, 2 usage, 3 the request was
// refused (its message says why), 4 no database or a database error.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "BrondelFiller.h"
#include "C_app.h"
#include "C_clave.h"
#include "C_consola.h"
#include "C_cuentas.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Csock_svThread.h"
#include "IDataUserProvider.h"
#include "UnidadServicio.h"
#include "cabecera_proxy.h"
#include "esquema.h"
#include "mardek_port.h"
#include "C_red.h"
#include "C_tls.h"
#include "protocolo.h"

namespace fs = std::filesystem;

namespace {

const int kBien = 0;
const int kProblemas = 1;
const int kUso = 2;
const int kRechazo = 3;
const int kBaseDatos = 4;

// A relative name, so it is looked for in the current directory. main handles -C before it runs a
// command, which makes the commands and the server's lookup code work on the same file.
const char kDb[] = "brondel.db";
// kLenTexto counts the final zero byte, hence one less. Some messages of check write this limit
// out as 31, so they have to follow any change of it.
const std::size_t kMaxNombre = kLenTexto - 1;   // the login record's fields
const std::size_t kMaxClave = kLenTexto - 1;
// The connection process refuses a root whose length, with its final separator, reaches
// kLenPath - 1: what it joins to it must fit after it.
const std::size_t kMaxRaiz = kLenPath - 2;

const char kTextoUso[] =
    "usage: quenrig-admin [-C DIR] COMMAND [ARGUMENTS]\n"
    "  init ADDRESS PORT          create brondel.db (mode 600) listening on ADDRESS:PORT\n"
    "  add [--key-file FILE] USER ROOT\n"
    "                             add a user with root directory ROOT (an absolute path)\n"
    "  passwd [--key-file FILE] USER\n"
    "                             set a new key for USER\n"
    "  root USER ROOT             move USER's root directory\n"
    "  del USER                   remove USER\n"
    "  list                       list the users (never their keys)\n"
    "  check [--as ACCOUNT] [--unit FILE]\n"
    "                             check brondel.db and the users' roots as the service meets\n"
    "                             them; one line per problem, then one line of what was found\n"
    "  hash [--key-file FILE]     print the hash text of a key, for users kept in PostgreSQL\n"
    "  tls-init [--days N] NAME...\n"
    "                             make a key and a self-signed certificate for the host names\n"
    "                             and addresses NAME (valid N days, default 3650), set them as\n"
    "                             the server's, and print the certificate's fingerprint\n"
    "Works on brondel.db in the current directory, or in DIR with -C. Keys are read from\n"
    "the terminal without echo, or from the first line of FILE (which only its owner may\n"
    "read, named from the directory the command is started in); never from the command line.\n";

// The server's lookup logs in Spanish for the server's console; here every failure is told
// once, in English, by the command that met it. Without a listener and with the echo off,
// the library's lines are dropped.
struct Silencio : C_app {
  Silencio() { eco = 0; }
} silencio;

// Where brondel.db is looked for, as the messages say it: "here", or "in DIR" after -C DIR.
std::string lugar = "here";
// The working directory the program was started in: relative key files are read from it.
fs::path inicial;

// Returns the code it was given, so that a command can print its message and leave in one
// statement: return falla(kRechazo, "...").
int falla(int codigo, const std::string& texto) {
  std::fprintf(stderr, "quenrig-admin: %s\n", texto.c_str());
  return codigo;
}

// An empty texto prints the usage alone, as when no command is given. The usage goes to stderr
// here; help that was asked for goes to stdout from main.
int uso(const std::string& texto) {
  if (!texto.empty()) std::fprintf(stderr, "quenrig-admin: %s\n", texto.c_str());
  std::fputs(kTextoUso, stderr);
  return kUso;
}

// s as it can be shown on one line: control bytes as \xNN.
std::string visible(const std::string& s) {
  std::string r;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char h[8];
      std::snprintf(h, sizeof h, "\\x%02x", static_cast<unsigned>(u));
      r += h;
    } else {
      r += c;
    }
  }
  return r;
}

std::string entreComillas(const std::string& s) { return "'" + visible(s) + "'"; }

bool esSeparador(char c) { return c == '/' || c == '\\'; }

// The rule of the connection process for a root it may serve: it begins with a separator
// (also a UNC name) or, where names are Windows names, with a drive letter, a colon and a
// separator.
bool rutaAbsoluta(const std::string& r) {
  if (r.empty()) return false;
  if (esSeparador(r[0])) return true;
  // "C:\datos" passes and "C:datos" does not, because the latter is relative to the drive's
  // current directory. The cast keeps isalpha defined for bytes above 127, which may be negative
  // as plain char.
  return kNombresWindows && r.size() >= 3 && std::isalpha(static_cast<unsigned char>(r[0])) &&
         r[1] == ':' && esSeparador(r[2]);
}

// ---- the database, written with SQLite ----

class Conexion {
public:
  // SQLite usually hands out a handle even when opening fails, so the handle is closed whatever
  // abre returned. Each object owns one handle; functions take a Conexion by reference so that it
  // is closed once.
  ~Conexion() {
    if (db_) sqlite3_close(db_);
  }
  // Opens an existing file for writing; never creates one.
  bool abre(const char* fichero) {
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new empty database.
    int rc = sqlite3_open_v2(fichero, &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // The handle is null when SQLite could not allocate it; the message then has to come from
      // the result code alone.
      error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return false;
    }
    // Another process, such as the running server, may hold a lock. SQLite retries for up to 10
    // seconds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 10000);
    return true;
  }
  // Runs sql with the texts bound to its parameters in order; fila gets each row.
  template <class Fila>
  bool ejecuta(const char* sql, const std::vector<std::string>& textos, Fila fila) {
    sqlite3_stmt* st = nullptr;
    // Only the first statement of sql is compiled, so a text with several statements goes through
    // script instead.
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
    // SQLite numbers parameters from 1. Every value is bound as text, numbers too, and the
    // column's declared type decides how it is stored. SQLITE_TRANSIENT makes SQLite keep its own
    // copy.
    int i = 1;
    for (const std::string& t : textos)
      sqlite3_bind_text(st, i++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) fila(st);
    // The loop ends at SQLITE_DONE or at an error. Rows read before an error have already gone to
    // fila, so a caller must check the result before it relies on what fila gathered.
    bool ok = rc == SQLITE_DONE;
    if (!ok) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return ok;
  }
  bool ejecuta(const char* sql, const std::vector<std::string>& textos = {}) {
    return ejecuta(sql, textos, [](sqlite3_stmt*) {});
  }
  // Runs every statement in sql, in order, up to the first that fails. The message belongs to
  // SQLite: it is copied into error_ and then freed, and freeing a null one does nothing.
  bool script(const char* sql) {
    char* e = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &e) == SQLITE_OK) return true;
    error_ = e ? e : sqlite3_errmsg(db_);
    sqlite3_free(e);
    return false;
  }
  // Rows touched by the latest INSERT, UPDATE or DELETE on this connection, so it must be read
  // right after that statement. An UPDATE that writes the value already there still counts its
  // row.
  int cambios() const { return sqlite3_changes(db_); }
  const std::string& error() const { return error_; }

private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// A NULL column comes out as an empty string, the same as a stored empty text. The copy is needed
// because SQLite's pointer is valid only until the next step or finalize.
std::string texto(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// The error_code form does not throw; a failed query counts as no file. Anything of that name
// counts as present, a directory included, which check reports separately.
bool hayDb() {
  std::error_code ec;
  return std::filesystem::exists(kDb, ec);
}

int sinDb() {
  return falla(kBaseDatos, "no database brondel.db " + lugar +
                               " (create it with: quenrig-admin init ADDRESS PORT)");
}

int errorDb(const Conexion& c) { return falla(kBaseDatos, "database error: " + c.error()); }

// The result says whether the query ran, and *hay whether the column is there. A table that does
// not exist gives no rows, hence true with *hay false. Names are compared with their exact case.
bool tieneColumna(Conexion& c, const char* tabla, const char* columna, bool* hay) {
  *hay = false;
  return c.ejecuta(("PRAGMA table_info(" + std::string(tabla) + ")").c_str(), {},
                   [&](sqlite3_stmt* st) { *hay = *hay || texto(st, 1) == columna; });
}

// Opens brondel.db for writing, with the column of password hashes added when missing.
int abreParaEscribir(Conexion& c) {
  // From here on each failure prints its own message and returns its exit code, so callers just
  // pass a result other than kBien on.
  if (!hayDb()) return sinDb();
  if (!c.abre(kDb)) return errorDb(c);
  bool hay = false;
  bool tabla = false;
  if (!c.ejecuta("SELECT name FROM sqlite_master WHERE type = 'table' AND name = "
                 "'clients_brondel'",
                 {}, [&](sqlite3_stmt*) { tabla = true; }))
    return errorDb(c);
  // Checked apart because a missing table looks like a missing column to tieneColumna, and the
  // ALTER TABLE below would then fail with a less helpful message.
  if (!tabla) return falla(kBaseDatos, "brondel.db has no table clients_brondel");
  if (!tieneColumna(c, "clients_brondel", "clave_hash", &hay)) return errorDb(c);
  // Rows already there get NULL in the new column, which filas counts as having no hash.
  if (!hay && !c.script("ALTER TABLE clients_brondel ADD COLUMN clave_hash TEXT"))
    return errorDb(c);
  return kBien;
}

// ---- what the commands take ----

bool compruebaNombre(const std::string& n, std::string* error) {
  if (n.empty()) {
    *error = "empty user name";
    return false;
  }
  // Bytes are counted, not characters: in UTF-8 an "ñ" takes two. The limit also matters to busca,
  // which copies at most kMaxNombre bytes and would look a longer name up cut short, perhaps
  // finding another user.
  if (n.size() > kMaxNombre) {
    *error = "user name too long: " + std::to_string(n.size()) + " bytes (at most " +
             std::to_string(kMaxNombre) + ")";
    return false;
  }
  return true;
}

// What a new name may hold besides its length: no space and no control byte, which would
// make it look like something else in a list, a log line or a command typed after it.
bool nombreLegible(const std::string& n, std::string* error) {
  for (char c : n) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      *error = "user name holds a control byte: " + entreComillas(n);
      return false;
    }
    if (c == ' ') {
      *error = "user name holds a space: " + entreComillas(n);
      return false;
    }
  }
  return true;
}

// The root as stored: absolute, ending in a separator.
bool compruebaRaiz(std::string r, std::string* raiz, std::string* error) {
  // *raiz is written only when the root passes; on a refusal only *error is. check uses that to
  // tell a refused root from one that merely lacks its separator.
  if (!rutaAbsoluta(r)) {
    *error = "root is not an absolute path: " + entreComillas(r);
    return false;
  }
  // "/srv/ana" becomes "/srv/ana/" where kSeparadorRuta is '/', while "/srv/ana/" stays as it is.
  // Either kind of separator at the end is accepted.
  if (r.back() != '/' && r.back() != '\\') r += kSeparadorRuta;
  // Measured after the separator is added: a path of exactly kMaxRaiz bytes passes if it already
  // ends in one, and is refused if one had to be appended.
  if (r.size() > kMaxRaiz) {
    *error = "root too long: " + std::to_string(r.size()) +
             " bytes with its final separator (at "
             "most " +
             std::to_string(kMaxRaiz) + ")";
    return false;
  }
  *raiz = r;
  return true;
}

bool compruebaClave(const std::string& k, std::string* error) {
  if (k.empty()) {
    *error = "empty key";
    return false;
  }
  if (k.size() > kMaxClave) {
    *error = "key too long: " + std::to_string(k.size()) + " bytes (at most " +
             std::to_string(kMaxClave) + ")";
    return false;
  }
  // A key file can hold a zero byte, but a command-line argument ends at one, so the download
  // client could never be given such a key.
  if (k.find('\0') != std::string::npos) {
    *error = "the key holds a NUL byte";
    return false;
  }
  return true;
}

void borra(std::string* s) {
  // clear() only sets the length to zero and leaves the characters in memory, so the bytes are
  // wiped first, while size() still covers them.
  if (!s->empty()) C_consola::borra(&(*s)[0], s->size());
  s->clear();
}

// The key from the first line of a file, or typed twice at the terminal.
bool leeClave(const std::string& fichero, const std::string& usuario, std::string* clave,
              std::string* error) {
  if (!fichero.empty()) {
    // Named from where the program was started, also after -C.
    const fs::path ruta = inicial / fs::u8path(fichero);
    if (Cdir_manager::soloDelDueno(ruta.u8string().c_str(), nullptr) == 0) {
      *error = "key file " + entreComillas(fichero) +
               " can be read by other users; make it private (chmod 600 " + entreComillas(fichero) +
               ")";
      return false;
    }
    std::ifstream f(ruta, std::ios::binary);
    if (!f) {
      *error = "cannot read the key file " + entreComillas(fichero) + ": " + std::strerror(errno);
      return false;
    }
    std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string::size_type fin = todo.find('\n');
    *clave = todo.substr(0, fin);
    if (!clave->empty() && clave->back() == '\r') clave->pop_back();
    borra(&todo);
  } else {
    if (!C_consola::esTerminal(C_consola::kEntrada))
      return *error = "no terminal to read the key from: give it with --key-file FILE", false;
    char a[256];
    char b[256];
    bool ok = C_consola::leeOculto(("Key for " + usuario + ": ").c_str(), a, sizeof a) &&
              C_consola::leeOculto("Same key again: ", b, sizeof b);
    bool igual = ok && std::strcmp(a, b) == 0;
    if (igual) *clave = a;
    C_consola::borra(a, sizeof a);
    C_consola::borra(b, sizeof b);
    if (!ok) return *error = "no key read", false;
    if (!igual) return *error = "the two keys differ", false;
  }
  if (!compruebaClave(*clave, error)) {
    borra(clave);
    return false;
  }
  return true;
}

// A value for the clave column that nobody knows, for users whose key is a hash: a server
// that does not know clave_hash lets none of them in.
bool claveDesconocida(std::string* s) {
  static const char kAlfabeto[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // As long as the longest key allowed, so the text made from it fits wherever a key stored as
  // given would.
  unsigned char b[kMaxClave];
  if (!C_clave::azar(b, sizeof b)) return false;
  s->assign(sizeof b, ' ');
  // The alphabet has 64 characters and & 63 keeps the low six bits, so each character stands for
  // exactly 4 of the 256 byte values and all are equally likely. Byte 200 gives index 8, "I".
  for (std::size_t i = 0; i < sizeof b; ++i) (*s)[i] = kAlfabeto[b[i] & 63];
  return true;
}

// The stored forms of a key: the hash and the unknown clave.
bool guardaClave(const std::string& clave, std::string* hash, std::string* desconocida) {
  char h[C_clave::kLenHash];
  // On false the outputs may be partly filled; add and passwd then store neither of them.
  if (!C_clave::calcula(clave.data(), clave.size(), C_clave::kIteraciones, h, sizeof h))
    return false;
  *hash = h;
  return claveDesconocida(desconocida);
}

std::string porQueIlegible();

// Looks name up as the server does; a table the server refuses every login from (none, a
// file that is no database) is noDisponible here too.
Busqueda busca(const std::string& nombre, std::string* guardada, std::string* raiz) {
  static BrondelFiller* filler = nullptr;
  if (!filler) {
    filler = new BrondelFiller();
    filler->inicializaDb();
  }
  DataUser u;
  std::memset(&u, 0, sizeof u);
  std::memcpy(u.name, nombre.data(), nombre.size() < kMaxNombre ? nombre.size() : kMaxNombre);
  char g[kLenClaveGuardada] = {};
  char r[kLenRoot] = {};
  Busqueda b = filler->buscaUsuario(&u, g, r);
  if (b == Busqueda::desconocido && !porQueIlegible().empty()) b = Busqueda::noDisponible;
  if (guardada) *guardada = g;
  if (raiz) *raiz = r;
  C_consola::borra(g, sizeof g);
  return b;
}

// Why SQLite cannot read brondel.db's users; "" when it can.
std::string porQueIlegible() {
  Conexion c;
  if (c.abre(kDb) && c.ejecuta("SELECT count(*) FROM clients_brondel")) return "";
  return c.error();
}

int noDisponible() {
  const std::string porque = porQueIlegible();
  return falla(kBaseDatos,
               "brondel.db cannot be read as the server reads it" +
                   (porque.empty() ? std::string(" (see: quenrig-admin check)") : ": " + porque));
}

// A listen address the server can be given: an IPv4 or IPv6 literal (an IPv6 one may name its
// zone, fe80::1%eth0) or a host name (labels of letters, digits and hyphens, the last one not
// all digits, so that 999.1.1.1 is no name).
bool compruebaDireccion(const std::string& ip, std::string* error) {
  if (ip.empty()) return *error = "empty listen address", false;
  if (ip.size() >= static_cast<std::size_t>(kLenIpServer))
    return *error =
               "listen address too long (at most " + std::to_string(kLenIpServer - 1) + " bytes)",
           false;
  char n[CabeceraProxy::kLenDireccion];
  std::string::size_type zona = ip.find('%');
  if (normalizaDireccion(ip.substr(0, zona).c_str(), n, sizeof n) &&
      (zona == std::string::npos ||
       (zona + 1 < ip.size() && ip.find(':') != std::string::npos &&
        std::all_of(ip.begin() + static_cast<long>(zona) + 1, ip.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        }))))
    return true;
  std::string nombre = ip;
  if (nombre.back() == '.') nombre.pop_back();   // a fully qualified name
  bool bien = !nombre.empty() && nombre.size() <= 253;
  std::string ultima;
  for (std::string::size_type ini = 0; bien && ini <= nombre.size();) {
    std::string::size_type fin = nombre.find('.', ini);
    if (fin == std::string::npos) fin = nombre.size();
    ultima = nombre.substr(ini, fin - ini);
    bien = !ultima.empty() && ultima.size() <= 63 && ultima.front() != '-' &&
           ultima.back() != '-' && std::all_of(ultima.begin(), ultima.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
           });
    ini = fin + 1;
  }
  if (bien && std::all_of(ultima.begin(), ultima.end(),
                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    bien = false;
  if (!bien)
    *error =
        "the listen address is not an IPv4 or IPv6 address or a host name: " + entreComillas(ip);
  return bien;
}

// Whether the server could listen on ip now (a free port of it): the address is this
// machine's, or the name resolves to one.
bool puedeEscuchar(const std::string& ip) {
  Csock_svThread prueba;
  return prueba.liseningThread(0, ip.c_str(), Csock_svThread::kReusa, 1) != 0;
}

// ---- commands ----

// The service's settings, when brondel.db here is the service's (the directory its unit runs
// in); false otherwise. fichero: the unit file of --unit, or "" for the installed one.
bool delServicio(const std::string& fichero, UnidadServicio* u, std::string* error) {
  if (!leeUnidad(fichero, u, error) || u->directorio.empty()) return false;
  std::error_code ec;
  return fs::equivalent(fs::current_path(ec), fs::u8path(u->directorio), ec);
}

int init(const std::vector<std::string>& a) {
  if (a.size() != 2) return uso("init takes ADDRESS PORT");
  const std::string& ip = a[0];
  char* fin = nullptr;
  errno = 0;
  long puerto = std::strtol(a[1].c_str(), &fin, 10);
  std::string error;
  if (!compruebaDireccion(ip, &error)) return falla(kRechazo, error);
  if (a[1].empty() || *fin || errno || puerto < 1 || puerto > kPuertoMax)
    return falla(kRechazo, "port must be a number from 1 to 65535: " + entreComillas(a[1]));
  if (hayDb()) return falla(kRechazo, "brondel.db exists already; nothing changed");
  // Made complete under another name, private from its creation, then put in its place.
  const std::string tmp = std::string(kDb) + ".nuevo";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  C_error e;
  if (C_cuentas::creaPrivado(tmp.c_str(), &e) != C_cuentas::kCreado)
    return falla(kBaseDatos, "cannot create " + tmp + ": " + e.texto());
  bool ok;
  {
    Conexion c;
    ok = c.abre(tmp.c_str()) && c.script(kEsquema) &&
         c.ejecuta("INSERT INTO conf_brondel(ip, port) VALUES(?, ?)", {ip, std::to_string(puerto)});
    if (!ok) error = c.error();
  }
  if (ok && hayDb()) {
    Cb_file::borra(tmp.c_str());
    return falla(kRechazo, "brondel.db exists already; nothing changed");
  }
  if (!ok || std::rename(tmp.c_str(), kDb) != 0) {
    Cb_file::borra(tmp.c_str());
    return falla(kBaseDatos, "cannot create brondel.db: " + (ok ? std::strerror(errno) : error));
  }
  std::printf("created brondel.db listening on %s:%ld\n", ip.c_str(), puerto);
  if (!puedeEscuchar(ip))
    std::fprintf(stderr,
                 "quenrig-admin: warning: %s is no address of this machine now; the server "
                 "will not start until it is\n",
                 ip.c_str());
  // Made here, in the service's directory, by an account that is not the service's.
  UnidadServicio unidad;
  std::string dueno;
  std::uint32_t modo = 0;
  if (delServicio("", &unidad, &error) && C_cuentas::dueno(kDb, &dueno, &modo) &&
      dueno != unidad.cuenta &&
      C_cuentas::puedeListar("/", unidad.cuenta.c_str()) != C_cuentas::kSinCuenta)
    std::fprintf(stderr,
                 "quenrig-admin: warning: brondel.db belongs to %s, but the service runs as %s "
                 "and cannot open it: chown %s: brondel.db\n",
                 dueno.c_str(), unidad.cuenta.c_str(), unidad.cuenta.c_str());
  return kBien;
}

// ---- TLS ----

const char kCertificado[] = "quenrig-cert.pem";
const char kClaveTls[] = "quenrig-key.pem";
const int kDiasDefecto = 3650;
const std::int64_t kAvisoCaducidad = 30 * 86400;   // seconds before the end that check warns

// conf_brondel's tls_certificado and tls_clave (the last row's), "" where unset or missing.
bool leeAjustesTls(Conexion& c, std::string* certificado, std::string* clave) {
  bool hayC = false, hayK = false;
  if (!tieneColumna(c, "conf_brondel", "tls_certificado", &hayC) ||
      !tieneColumna(c, "conf_brondel", "tls_clave", &hayK))
    return false;
  if (!hayC || !hayK) return true;
  return c.ejecuta("SELECT tls_certificado, tls_clave FROM conf_brondel", {},
                   [&](sqlite3_stmt* st) {
                     *certificado = texto(st, 0);
                     *clave = texto(st, 1);
                   });
}

int tlsInit(std::vector<std::string> a) {
  int dias = kDiasDefecto;
  if (a.size() >= 2 && a[0] == "--days") {
    char* fin = nullptr;
    errno = 0;
    long n = std::strtol(a[1].c_str(), &fin, 10);
    if (a[1].empty() || *fin || errno || n < 1 || n > 36500)
      return uso("--days takes a number of days from 1 to 36500");
    dias = static_cast<int>(n);
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return uso("tls-init takes [--days N] NAME... (host names or addresses)");
  for (const std::string& n : a)
    if (n.empty() || n[0] == '-') return uso("not a host name or address: " + entreComillas(n));
  if (!hayDb()) return sinDb();
  Conexion c;
  if (!c.abre(kDb)) return errorDb(c);
  std::error_code ec;
  const std::string dir = std::filesystem::current_path(ec).u8string();
  const std::string cert = dir + "/" + kCertificado;
  const std::string clave = dir + "/" + kClaveTls;
  const std::string error = C_tls::creaCertificado(cert, clave, a, dias);
  if (!error.empty()) return falla(kRechazo, "cannot make the certificate: " + error);
  bool hay = false;
  bool ok = true;
  for (const char* col : {"tls_certificado", "tls_clave"}) {
    ok = ok && tieneColumna(c, "conf_brondel", col, &hay);
    if (ok && !hay)
      ok = c.script(("ALTER TABLE conf_brondel ADD COLUMN " + std::string(col) + " TEXT").c_str());
  }
  ok = ok && c.ejecuta("UPDATE conf_brondel SET tls_certificado = ?, tls_clave = ?", {cert, clave});
  if (!ok) {
    Cb_file::borra(cert.c_str());
    Cb_file::borra(clave.c_str());
    return errorDb(c);
  }
  std::string nombres;
  for (const std::string& n : a) nombres += (nombres.empty() ? "" : ", ") + n;
  std::printf(
      "made %s (the key, private) and %s for %s, valid %d days\n"
      "the server uses them from its next start\n"
      "SHA-256 fingerprint: %s\n"
      "give this fingerprint to the users out of band: brondel shows it on first "
      "contact\n",
      clave.c_str(), cert.c_str(), nombres.c_str(), dias, C_tls::huellaFichero(cert).c_str());
  return kBien;
}

// The server's TLS files, as check reports them.
void compruebaTls(Conexion& c, const std::function<void(const std::string&)>& problema,
                  const std::function<void(const std::string&)>& aviso) {
  std::string cert, clave;
  if (!leeAjustesTls(c, &cert, &clave)) {
    problema("conf_brondel's TLS settings cannot be read: " + c.error());
    return;
  }
  if (cert.empty() && clave.empty()) return;
  if (cert.empty() || clave.empty()) {
    problema(
        "conf_brondel sets only one of tls_certificado and tls_clave; the server does not "
        "start");
    return;
  }
  if (Cdir_manager::soloDelDueno(clave.c_str(), nullptr) == 0)
    problema("the TLS key " + clave +
             " can be read by others; the server does not start "
             "(chmod 600 " +
             clave + ")");
  std::int64_t caduca = 0;
  const std::string motivo = C_tls::examina(cert, clave, &caduca);
  if (!motivo.empty()) {
    problema("TLS: " + motivo + "; the server does not start");
    return;
  }
  if (caduca < 0)
    problema("the TLS certificate " + cert +
             " has expired; clients refuse it (make a new "
             "one: quenrig-admin tls-init)");
  else if (caduca < kAvisoCaducidad)
    aviso("the TLS certificate " + cert + " expires in " + std::to_string(caduca / 86400) +
          " days");
}

// Splits off "--key-file FILE" from a.
bool opcionClave(std::vector<std::string>* a, std::string* fichero) {
  // The option may stand anywhere among the arguments: "--key-file k ana /srv/ana" leaves "ana
  // /srv/ana". Only its first use is taken out. Without it *fichero stays empty, which leeClave
  // takes as asking at the terminal.
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != "--key-file") continue;
    if (i + 1 >= a->size()) return false;
    *fichero = (*a)[i + 1];
    a->erase(a->begin() + static_cast<long>(i), a->begin() + static_cast<long>(i) + 2);
    return true;
  }
  return true;
}

int add(std::vector<std::string> a) {
  std::string fichero;
  if (!opcionClave(&a, &fichero)) return uso("--key-file needs a FILE");
  if (a.size() != 2) return uso("add takes USER ROOT");
  std::string error;
  std::string raiz;
  if (!compruebaNombre(a[0], &error) || !nombreLegible(a[0], &error) ||
      !compruebaRaiz(a[1], &raiz, &error))
    return falla(kRechazo, error);
  if (!hayDb()) return sinDb();
  Busqueda b = busca(a[0], nullptr, nullptr);
  if (b == Busqueda::noDisponible) return noDisponible();
  if (b == Busqueda::encontrado) return falla(kRechazo, "user " + a[0] + " exists already");
  std::string clave;
  if (!leeClave(fichero, a[0], &clave, &error)) return falla(kRechazo, error);
  std::string hash;
  std::string desconocida;
  bool hecho = guardaClave(clave, &hash, &desconocida);
  borra(&clave);
  if (!hecho) return falla(kBaseDatos, "cannot make the key's hash");
  Conexion c;
  if (int r = abreParaEscribir(c)) return r;
  if (!c.ejecuta("INSERT INTO clients_brondel(name, id, permisos, clave, path_raid, clave_hash) "
                 "VALUES(?1, (SELECT coalesce(max(id), 0) + 1 FROM clients_brondel), 0, ?2, ?3, "
                 "?4)",
                 {a[0], desconocida, raiz, hash}))
    return errorDb(c);
  std::printf("added user %s with root %s\n", a[0].c_str(), raiz.c_str());
  if (!Cdir_manager::esDirectorio(raiz.c_str()))
    std::fprintf(stderr, "quenrig-admin: warning: the root %s is not a directory (yet)\n",
                 raiz.c_str());
  return kBien;
}

// Runs sql (parameters: the texts, the user's name last) on a user that must exist.
int cambia(const std::string& nombre, const char* sql, std::vector<std::string> textos) {
  std::string error;
  if (!compruebaNombre(nombre, &error)) return falla(kRechazo, error);
  if (!hayDb()) return sinDb();
  Busqueda b = busca(nombre, nullptr, nullptr);
  if (b == Busqueda::noDisponible) return noDisponible();
  if (b == Busqueda::desconocido) return falla(kRechazo, "no user " + nombre);
  Conexion c;
  if (int r = abreParaEscribir(c)) return r;
  // Last in the list, so the name's parameter number depends on the caller: ?3 in passwd, ?2 in
  // root, ?1 in del. The SQL texts must match this.
  textos.push_back(nombre);
  if (!c.ejecuta(sql, textos)) return errorDb(c);
  // The row may have gone since the lookup above. When several rows share the name, the statement
  // changes all of them.
  if (c.cambios() == 0) return falla(kRechazo, "no user " + nombre);
  return kBien;
}

int passwd(std::vector<std::string> a) {
  std::string fichero;
  if (!opcionClave(&a, &fichero)) return uso("--key-file needs a FILE");
  if (a.size() != 1) return uso("passwd takes USER");
  std::string error;
  // cambia repeats these checks. They are made here too so that nobody types a key for a user who
  // does not exist.
  if (!compruebaNombre(a[0], &error)) return falla(kRechazo, error);
  if (!hayDb()) return sinDb();
  Busqueda b = busca(a[0], nullptr, nullptr);
  if (b == Busqueda::noDisponible) return noDisponible();
  if (b == Busqueda::desconocido) return falla(kRechazo, "no user " + a[0]);
  std::string clave;
  if (!leeClave(fichero, a[0], &clave, &error)) return falla(kRechazo, error);
  std::string hash;
  std::string desconocida;
  bool hecho = guardaClave(clave, &hash, &desconocida);
  borra(&clave);
  if (!hecho) return falla(kBaseDatos, "cannot make the key's hash");
  // Both columns change in one statement, so a row never pairs a new hash with an old clave.
  int r = cambia(a[0], "UPDATE clients_brondel SET clave = ?1, clave_hash = ?2 WHERE name = ?3",
                 {desconocida, hash});
  if (r == kBien) std::printf("new key for user %s\n", a[0].c_str());
  return r;
}

int root(const std::vector<std::string>& a) {
  if (a.size() != 2) return uso("root takes USER ROOT");
  std::string error;
  std::string raiz;
  if (!compruebaNombre(a[0], &error) || !compruebaRaiz(a[1], &raiz, &error))
    return falla(kRechazo, error);
  // Changes only the stored path; no directory is created or moved.
  int r = cambia(a[0], "UPDATE clients_brondel SET path_raid = ?1 WHERE name = ?2", {raiz});
  if (r != kBien) return r;
  std::printf("user %s has root %s\n", a[0].c_str(), raiz.c_str());
  if (!Cdir_manager::esDirectorio(raiz.c_str()))
    std::fprintf(stderr, "quenrig-admin: warning: the root %s is not a directory (yet)\n",
                 raiz.c_str());
  return kBien;
}

int del(const std::vector<std::string>& a) {
  if (a.size() != 1) return uso("del takes USER");
  // Only the table row goes; the user's root directory and its files stay.
  int r = cambia(a[0], "DELETE FROM clients_brondel WHERE name = ?1", {});
  if (r == kBien) std::printf("removed user %s\n", a[0].c_str());
  return r;
}

// One row as list and check need it. hash is true for any text in clave_hash that is not empty,
// well formed or not.
struct Fila {
  std::string nombre;
  long long id;
  std::string raiz;
  bool hash;
};

// Every row of clients_brondel, in name order; the keys are never read here.
bool filas(Conexion& c, std::vector<Fila>* out) {
  // Reading does not add the column as abreParaEscribir does, and a query naming a column that is
  // not there would not compile. The second form gives 0 for hash in its place.
  bool conHash = false;
  if (!tieneColumna(c, "clients_brondel", "clave_hash", &conHash)) return false;
  const char* sql = conHash ? "SELECT name, id, path_raid, coalesce(clave_hash, '') <> '' FROM "
                              "clients_brondel ORDER BY name"
                            : "SELECT name, id, path_raid, 0 FROM clients_brondel ORDER BY name";
  return c.ejecuta(sql, {}, [&](sqlite3_stmt* st) {
    out->push_back(Fila{texto(st, 0), sqlite3_column_int64(st, 1), texto(st, 2),
                        sqlite3_column_int(st, 3) != 0});
  });
}

int lista(const std::vector<std::string>& a) {
  if (!a.empty()) return uso("list takes no arguments");
  if (!hayDb()) return sinDb();
  Conexion c;
  std::vector<Fila> f;
  if (!c.abre(kDb) || !filas(c, &f)) return errorDb(c);
  for (const Fila& x : f)
    std::printf("%s\t%lld\t%s\t%s\n", visible(x.nombre).c_str(), x.id, visible(x.raiz).c_str(),
                x.hash ? "hashed" : "key-as-given");
  return kBien;
}

// For users kept elsewhere (PostgreSQL): the text to store as their key. Needs no database.
int hash(std::vector<std::string> a) {
  std::string fichero;
  if (!opcionClave(&a, &fichero)) return uso("--key-file needs a FILE");
  if (!a.empty()) return uso("hash takes only --key-file FILE");
  std::string clave;
  std::string error;
  // The second argument only completes the prompt, "Key for the hash: ".
  if (!leeClave(fichero, "the hash", &clave, &error)) return falla(kRechazo, error);
  char h[C_clave::kLenHash];
  bool hecho = C_clave::calcula(clave.data(), clave.size(), C_clave::kIteraciones, h, sizeof h);
  borra(&clave);
  if (!hecho) return falla(kBaseDatos, "cannot make the key's hash");
  std::printf("%s\n", h);
  return kBien;
}

// ---- check ----

// What check finds: one line per problem or warning, counted for the last line.
class Informe {
public:
  void problema(const std::string& t) {
    std::printf("problem: %s\n", t.c_str());
    ++problemas_;
  }
  void aviso(const std::string& t) {
    std::printf("warning: %s\n", t.c_str());
    ++avisos_;
  }
  // The last line: what was found, where, for whom (como); returns the exit code.
  int resumen(const std::string& como) const {
    std::string t = "brondel.db " + lugar + ": ";
    if (problemas_)
      t += std::to_string(problemas_) + (problemas_ == 1 ? " problem" : " problems");
    else
      t += "no problems";
    if (avisos_) t += ", " + std::to_string(avisos_) + (avisos_ == 1 ? " warning" : " warnings");
    t += " found" + como;
    std::printf("%s%s\n", problemas_ ? "" : "ok: ", t.c_str());
    return problemas_ ? kProblemas : kBien;
  }

private:
  int problemas_ = 0;
  int avisos_ = 0;
};

// Whom check looks through the eyes of.
struct Revisor {
  std::string cuenta;         // the account; "" when none is named and brondel.db has no owner
  std::string comoServicio;   // ", the service's" when the service's unit named the account
  // C_cuentas::puedeListar("/") of the account: kSinCuenta, no such account; kNoSeSabe also
  // when no account is named.
  int hayCuenta = C_cuentas::kNoSeSabe;
  bool servicio = false;   // brondel.db here is the service's
  UnidadServicio unidad;   // the service's unit, when servicio

  // The tail of the last line: " (checked as the account ...)", or "".
  std::string como() const {
    return cuenta.empty() ? "" : " (checked as the account " + cuenta + comoServicio + ")";
  }
};

// The service's account, when this is the service's database and --as names none. false
// when the unit cannot be read (error says why).
bool miraServicio(const std::string& ficheroUnidad, Revisor* r, Informe* inf, std::string* error) {
  r->servicio = delServicio(ficheroUnidad, &r->unidad, error);
  if (!error->empty()) return false;
  if (!r->servicio || !r->cuenta.empty()) return true;
  if (C_cuentas::puedeListar("/", r->unidad.cuenta.c_str()) != C_cuentas::kSinCuenta) {
    r->cuenta = r->unidad.cuenta;
    r->comoServicio = ", the service's";
  } else if (!r->unidad.origen.empty() && !r->unidad.dinamica) {
    inf->problema("the service's account " + r->unidad.cuenta + " (User= in " + r->unidad.origen +
                  ") does not exist on this system");
  }
  return true;
}

// The file: a regular one, private, and the account's (the owner's, when none is named).
void compruebaFichero(Revisor* r, Informe* inf) {
  std::string dueno;
  std::uint32_t modo = 0;
  const bool conModo = C_cuentas::dueno(kDb, &dueno, &modo);
  std::uint64_t volumen = 0;
  std::uint64_t indice = 0;
  if (!Cb_file::identidad(kDb, &volumen, &indice) || Cdir_manager::esDirectorio(kDb))
    inf->problema("brondel.db is not a regular file");
  if (conModo) {
    if (modo & 077) {
      char m[16];
      std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(modo));
      inf->problema(std::string("brondel.db can be read or written by others (mode ") + m +
                    "); make it private: chmod 600 brondel.db");
    }
    if (r->cuenta.empty()) r->cuenta = dueno;
    if (dueno != r->cuenta)
      inf->problema("brondel.db belongs to " + dueno + ", not to the service account " + r->cuenta);
  } else if (Cdir_manager::soloDelDueno(kDb, nullptr) == 0) {
    inf->problema("brondel.db can be read by others (its access list)");
  }
  r->hayCuenta =
      r->cuenta.empty() ? C_cuentas::kNoSeSabe : C_cuentas::puedeListar("/", r->cuenta.c_str());
  if (r->hayCuenta == C_cuentas::kSinCuenta)
    inf->problema("no account " + r->cuenta + " on this system");
}

// The file as a database, with SQLite's reason when it is none; true when the server can
// open it.
bool compruebaBaseDatos(Informe* inf) {
  {
    Conexion prueba;
    if (!prueba.abre(kDb) || !prueba.ejecuta("SELECT count(*) FROM sqlite_master")) {
      inf->problema("brondel.db cannot be opened as a database: " + prueba.error());
      return false;
    }
  }
  BrondelFiller filler;
  if (!filler.inicializaDb()) {
    inf->problema("brondel.db cannot be opened as a database");
    return false;
  }
  // The listen address, as the server reads it.
  char ip[kLenIpServer] = {};
  int puerto = 0;
  std::string error;
  if (!filler.getServer(ip, &puerto))
    inf->problema("no listen address: table conf_brondel needs one row (ip, port)");
  else if (!compruebaDireccion(ip, &error))
    inf->problema(error);
  else if (puerto < 1 || puerto > kPuertoMax)
    inf->problema("the listen port is not from 1 to 65535: " + std::to_string(puerto));
  else if (!puedeEscuchar(ip))
    inf->problema(std::string("the server cannot listen on ") + ip +
                  ": no address of this machine, or a name that does not resolve");
  return true;
}

// conf_brondel's settings beyond the listen address: one row, the limits, the extensions.
void compruebaAjustes(Conexion& c, Informe* inf) {
  long long filasConf = 0;
  if (c.ejecuta("SELECT count(*) FROM conf_brondel", {},
                [&](sqlite3_stmt* st) { filasConf = sqlite3_column_int64(st, 0); }) &&
      filasConf > 1)
    inf->aviso("conf_brondel has " + std::to_string(filasConf) + " rows; the server uses the last");
  // The limits: each one NULL or at least 1.
  for (const char* col : {"max_conexiones", "max_por_direccion", "plazo_presentacion"}) {
    bool hay = false;
    if (!tieneColumna(c, "conf_brondel", col, &hay) || !hay) continue;
    c.ejecuta(("SELECT " + std::string(col) + " FROM conf_brondel WHERE " + col +
               " IS NOT NULL AND " + col + " < 1")
                  .c_str(),
              {}, [&](sqlite3_stmt* st) {
                inf->problema(std::string("conf_brondel.") + col + " is " + texto(st, 0) +
                              "; it must be 1 or more (the server keeps its default)");
              });
  }

  bool hayExtensiones = false;
  if (tieneColumna(c, "conf_brondel", "extensiones", &hayExtensiones) && hayExtensiones)
    c.ejecuta(
        "SELECT extensiones FROM conf_brondel WHERE extensiones IS NOT NULL AND "
        "extensiones NOT IN (0, 1)",
        {}, [&](sqlite3_stmt* st) {
          inf->problema("conf_brondel.extensiones is " + texto(st, 0) +
                        "; it must be 0 (off) or 1 (on) (the server keeps its default)");
        });
}

// A user's stored key, as the server's login meets it. nv: the name as it may be shown.
void compruebaGuardada(const std::string& nv, const std::string& guardada, Informe* inf) {
  if (C_clave::esHash(guardada.c_str())) {
    if (C_clave::iteraciones(guardada.c_str()) == 0)
      inf->problema("user " + nv +
                    " has a key hash that is not well formed; set it again: "
                    "quenrig-admin passwd " +
                    nv);
    else if (C_clave::iteraciones(guardada.c_str()) > C_clave::kMaxIteracionesPresentacion)
      inf->problema("user " + nv + " has a key hash of more than " +
                    std::to_string(C_clave::kMaxIteracionesPresentacion) +
                    " iterations, which the server refuses at login; set it again: "
                    "quenrig-admin passwd " +
                    nv);
  } else if (guardada.empty()) {
    inf->problema("user " + nv + " has no key and cannot log in");
  } else if (guardada.size() > kMaxClave) {
    inf->problema("user " + nv + " has a key longer than 31 bytes and cannot log in");
  } else {
    inf->aviso("user " + nv +
               " has its key stored as given; store it as a hash: quenrig-admin "
               "passwd " +
               nv);
  }
}

// A user's root, as the connection process serves it and as the account reads it.
void compruebaRaizUsuario(const std::string& nv, const std::string& raiz, const Revisor& r,
                          Informe* inf) {
  std::string comoGuardada;
  std::string error;
  if (!compruebaRaiz(raiz, &comoGuardada, &error) || raiz != comoGuardada) {
    inf->problema(
        "user " + nv + ": " +
        (error.empty() ? "root does not end in a separator: " + entreComillas(raiz) : error));
    return;
  }
  if (r.servicio) {
    const std::string porque = r.unidad.porQueOculto(raiz);
    if (!porque.empty())
      inf->aviso("user " + nv + ": the service does not see the root " + raiz + ": " + porque);
  }
  if (!Cdir_manager::esDirectorio(raiz.c_str())) {
    inf->problema("user " + nv + ": root does not exist or is not a directory: " + raiz);
    return;
  }
  const int puede = r.hayCuenta == C_cuentas::kNoSeSabe
                        ? C_cuentas::kNoSeSabe
                        : C_cuentas::puedeListar(raiz.c_str(), r.cuenta.c_str());
  if (puede == C_cuentas::kNoPuedeListar)
    inf->problema("user " + nv + ": root cannot be read by the account " + r.cuenta + ": " + raiz);
  else if (puede == C_cuentas::kNoSeSabe && !C_cuentas::listable(raiz.c_str()))
    inf->problema("user " + nv + ": root cannot be read: " + raiz);
}

// One user name of clients_brondel (filas: its rows), as the server would look it up.
void compruebaUsuario(const std::string& n, int filas, const Revisor& r, Informe* inf) {
  const std::string nv = visible(n);   // as it may be shown
  if (filas > 1)
    inf->problema("user " + nv + " has " + std::to_string(filas) + " rows; the last one read wins");
  if (n.empty() || n.size() > kMaxNombre) {
    inf->problema("user name " + entreComillas(n) + " cannot be given at login (1 to 31 bytes)");
    return;
  }
  std::string error;
  if (!nombreLegible(n, &error))
    inf->problema(error + "; remove it (quenrig-admin del) and add it under another name");
  std::string guardada;
  std::string raiz;
  if (busca(n, &guardada, &raiz) != Busqueda::encontrado) {
    inf->problema("user " + nv + " cannot be looked up (a key or root too long for the server)");
    return;
  }
  compruebaGuardada(nv, guardada, inf);
  compruebaRaizUsuario(nv, raiz, r, inf);
}

int check(std::vector<std::string> a) {
  Revisor r;
  std::string ficheroUnidad;
  while (a.size() >= 2 && (a[0] == "--as" || a[0] == "--unit")) {
    (a[0] == "--as" ? r.cuenta : ficheroUnidad) = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (!a.empty()) return uso("check takes only --as ACCOUNT and --unit FILE");
  if (!ficheroUnidad.empty()) ficheroUnidad = (inicial / fs::u8path(ficheroUnidad)).u8string();
  if (!hayDb()) return sinDb();
  Informe inf;
  std::string error;
  if (!miraServicio(ficheroUnidad, &r, &inf, &error)) return falla(kRechazo, error);
  compruebaFichero(&r, &inf);
  if (r.servicio) {
    const std::string aqui = fs::current_path().generic_u8string();
    const std::string porque = r.unidad.porQueOculto(aqui);
    if (!porque.empty())
      inf.aviso("the service does not see its working directory " + aqui + ": " + porque);
  }
  if (!compruebaBaseDatos(&inf)) return inf.resumen(r.como());

  Conexion c;
  if (!c.abre(kDb)) return errorDb(c);
  compruebaAjustes(c, &inf);

  compruebaTls(
      c, [&](const std::string& t) { inf.problema(t); },
      [&](const std::string& t) { inf.aviso(t); });
  std::vector<Fila> f;
  if (!filas(c, &f)) {
    inf.problema("table clients_brondel cannot be read: " + c.error());
    return inf.resumen(r.como());
  }
  std::map<std::string, int> veces;
  for (const Fila& x : f) ++veces[x.nombre];
  for (const auto& v : veces) compruebaUsuario(v.first, v.second, r, &inf);
  return inf.resumen(r.como());
}

}   // namespace

int main(int argc, char* argv[]) {
  char** args = C_consola::argumentos(argc, argv);
  std::vector<std::string> a(args + 1, args + argc);
  std::error_code ec;
  inicial = fs::current_path(ec);
  if (a.size() >= 2 && a[0] == "-C") {
    fs::current_path(fs::u8path(a[1]), ec);
    if (ec)
      return falla(kRechazo,
                   "cannot enter the directory " + entreComillas(a[1]) + ": " + ec.message());
    lugar = "in " + a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return uso("");
  const std::string orden = a[0];
  a.erase(a.begin());
  if (orden == "init") return init(a);
  if (orden == "add") return add(a);
  if (orden == "passwd") return passwd(a);
  if (orden == "root") return root(a);
  if (orden == "del") return del(a);
  if (orden == "list") return lista(a);
  if (orden == "check") return check(a);
  if (orden == "hash") return hash(a);
  if (orden == "tls-init") return tlsInit(a);
  if (orden == "-h" || orden == "--help" || orden == "help") {
    std::fputs(kTextoUso, stdout);
    return kBien;
  }
  return uso("unknown command " + entreComillas(orden));
}
