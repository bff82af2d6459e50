// The PostgreSQL user provider, on libpq's asynchronous calls so that no wait outlasts the
// lookup's bound.
#include "UsuariosPg.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "C_log.h"
#include "C_red.h"
#include "protocolo.h"

namespace {

const char kTag[] = "UsuariosPg";
// Every column, each then found by its exact name: the table may have further ones, and
// clave_hash is optional.
const char kSqlUsuario[] = "SELECT * FROM clients_brondel WHERE name = $1";
const std::size_t kLenConexionMax = 4096;
// How long past the lookup's bound a cancelled statement's answer is waited for.
const int kMargenRescateMs = 2000;

using Reloj = std::chrono::steady_clock;

int restaMs(Reloj::time_point fin) {
  auto r = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
  return r > 0 ? static_cast<int>(r) : 0;
}

// The first line of a libpq message, for one log line.
std::string primeraLinea(const char* m) {
  std::string s = m ? m : "";
  std::size_t n = s.find('\n');
  if (n != std::string::npos) s.resize(n);
  return s;
}

void sinAvisos(void*, const char*) {}

// The parsed keywords of a connection string; null when it does not parse.
class Opciones {
public:
  explicit Opciones(const std::string& conexion) {
    char* error = nullptr;
    o_ = PQconninfoParse(conexion.c_str(), &error);
    PQfreemem(error);   // it may quote the string: never logged
  }
  ~Opciones() { PQconninfoFree(o_); }
  Opciones(const Opciones&) = delete;
  Opciones& operator=(const Opciones&) = delete;
  bool valida() const { return o_ != nullptr; }
  // The value given for the keyword; null when the string leaves it out.
  const char* valor(const char* clave) const {
    for (PQconninfoOption* p = o_; p && p->keyword; ++p)
      if (std::strcmp(p->keyword, clave) == 0) return p->val && *p->val ? p->val : nullptr;
    return nullptr;
  }

private:
  PQconninfoOption* o_;
};

// 1 when everything queued on c has been sent and its whole answer has come, 0 when fin
// came first, -1 when the connection failed.
int esperaRespuesta(PGconn* c, Reloj::time_point fin) {
  for (;;) {
    int f = PQflush(c);
    if (f < 0) return -1;
    if (f == 0) break;
    int w = C_red::espera(PQsocket(c), true, restaMs(fin));
    if (w <= 0) return w;
  }
  while (PQisBusy(c)) {
    int w = C_red::espera(PQsocket(c), false, restaMs(fin));
    if (w <= 0) return w;
    if (!PQconsumeInput(c)) return -1;
  }
  return 1;
}

// Every result of the command sent on c, read within fin: the first error, otherwise the
// last result; *estado as esperaRespuesta. Null unless *estado is 1.
PGresult* respuesta(PGconn* c, Reloj::time_point fin, int* estado) {
  PGresult* dice = nullptr;
  for (;;) {
    *estado = esperaRespuesta(c, fin);
    if (*estado != 1) {
      PQclear(dice);
      return nullptr;
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    if (dice && PQresultStatus(dice) == PGRES_FATAL_ERROR) {
      PQclear(r);
    } else {
      PQclear(dice);
      dice = r;
    }
  }
  if (!dice) *estado = -1;
  return dice;
}

// Integer of a text column; def for NULL. Values outside 32 bits are held at the limit.
int entero(const PGresult* r, int fila, int col, int def) {
  if (PQgetisnull(r, fila, col)) return def;
  long long v = std::strtoll(PQgetvalue(r, fila, col), nullptr, 10);
  if (v > 0x7fffffffLL) return 0x7fffffff;
  if (v < -0x7fffffffLL - 1) return -0x7fffffff - 1;
  return static_cast<int>(v);
}

}   // namespace

bool hayUsuariosPg() { return true; }

bool compruebaConexionPg(const std::string& conexion, std::string* motivo) {
  if (conexion.size() > kLenConexionMax) {
    *motivo = "cadena de conexion demasiado larga";
    return false;
  }
  Opciones o(conexion);
  if (!o.valida()) {
    *motivo = "cadena de conexion no valida";
    return false;
  }
  if (o.valor("password")) {
    *motivo = "la cadena de conexion lleva una contrasena: va en un passfile";
    return false;
  }
  return true;
}

std::string destinoPg(const std::string& conexion) {
  Opciones o(conexion);
  auto v = [&](const char* clave) -> std::string {
    const char* s = o.valor(clave);
    return s ? s : "-";
  };
  std::string host = o.valor("host") ? v("host") : v("hostaddr");
  return "host=" + host + " port=" + v("port") + " dbname=" + v("dbname");
}

struct UsuariosPg::Impl {
  std::string conexion;
  std::string opciones;   // the string's own options, and the statement bound
  AjustesPg a;
  IDataUserProvider* direccion = nullptr;

  std::mutex m;
  std::condition_variable cv;
  std::vector<PGconn*> libres;   // ready; last used at the back
  int abiertas = 0;              // free, in use, being made or being rescued
  int rescates = 0;              // rescata's threads still running
  std::condition_variable cvRescates;

  struct Fila {
    int id;
    int permisos;
    std::string clave;
    std::string hash;   // clave_hash; empty when the table or the row has none
    std::string raiz;
  };
  // kRepite: the connection was closed and the lookup may go on on a new one (the
  // connection broke while it lay in the pool).
  // kRota: the database answers but its table cannot answer for users (the table or a
  // column the lookup needs is missing): trying again later would not mend it.
  // kPlazo: the statement is still running past the bound (the connection is rescata'd).
  enum Resultado { kEncontrado, kDesconocido, kFallo, kCaida, kRepite, kRota, kPlazo };

  // A new connection, ready; null (logged) when that did not work out within fin.
  PGconn* conecta(Reloj::time_point fin) {
    const char* claves[] = {"client_encoding", "fallback_application_name", "dbname", "options",
                            nullptr};
    const char* valores[] = {"UTF8", "quenrig", conexion.c_str(), opciones.c_str(), nullptr};
    PGconn* c = PQconnectStartParams(claves, valores, 1);
    if (!c) {
      C_log::log(kTag, "Error al conectar con PostgreSQL: sin memoria");
      return nullptr;
    }
    PostgresPollingStatusType st =
        PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        C_log::log(kTag, "Error al conectar con PostgreSQL: %s",
                   primeraLinea(PQerrorMessage(c)).c_str());
        PQfinish(c);
        return nullptr;
      }
      int w = C_red::espera(PQsocket(c), st == PGRES_POLLING_WRITING, restaMs(fin));
      if (w == 0) {
        C_log::log(kTag, "Plazo agotado al conectar con PostgreSQL");
        PQfinish(c);
        return nullptr;
      }
      st = w < 0 ? PGRES_POLLING_FAILED : PQconnectPoll(c);
    }
    PQsetNoticeProcessor(c, sinAvisos, nullptr);
    if (PQsetnonblocking(c, 1) != 0) {
      C_log::log(kTag, "Error al conectar con PostgreSQL: %s",
                 primeraLinea(PQerrorMessage(c)).c_str());
      PQfinish(c);
      return nullptr;
    }
    return c;
  }

  // A connection of the pool, or a new one while the pool has room; null (logged) when
  // none came within fin. *reusada: it had served before.
  PGconn* toma(Reloj::time_point fin, bool* reusada) {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      while (!libres.empty()) {
        PGconn* c = libres.back();
        libres.pop_back();
        if (PQstatus(c) == CONNECTION_OK) {
          *reusada = true;
          return c;
        }
        --abiertas;   // went bad at its last use's end: closed, a new one below
        l.unlock();
        PQfinish(c);
        l.lock();
      }
      if (Reloj::now() >= fin) {
        // Never a connection for a login that can no longer use it.
        C_log::log(kTag, "Plazo agotado esperando conexion libre con PostgreSQL");
        return nullptr;
      }
      if (abiertas < a.conexiones) {
        ++abiertas;
        l.unlock();
        *reusada = false;
        PGconn* c = conecta(fin);
        if (!c) {
          l.lock();
          --abiertas;
          cv.notify_one();
        }
        return c;
      }
      cv.wait_until(l, fin);
    }
  }

  // A connection whose statement ran past the lookup's bound: the statement is cancelled
  // and its answer waited for on a thread of its own, the connection still counted in the
  // pool meanwhile, so that the database never holds more of the pool's connections than
  // its size; then it goes back to the pool, or is closed when it did not come back in time.
  void rescata(PGconn* c) {
    {
      std::lock_guard<std::mutex> l(m);
      ++rescates;
    }
    try {
      std::thread([this, c] {
        if (PGcancel* k = PQgetCancel(c)) {
          char error[256];
          PQcancel(k, error, static_cast<int>(sizeof error));
          PQfreeCancel(k);
        }
        // The statement_timeout has ended it on the server by the end of this bound.
        const auto plazo = std::chrono::milliseconds(a.plazoMs + kMargenRescateMs);
        int estado;
        PQclear(respuesta(c, Reloj::now() + plazo, &estado));
        bool buena =
            estado == 1 && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
        devuelve(c, buena);
        std::lock_guard<std::mutex> l(m);
        --rescates;
        cvRescates.notify_all();
      }).detach();
    } catch (...) {   // no thread to spare: closed, which ends the statement soonest
      {
        std::lock_guard<std::mutex> l(m);
        --rescates;
      }
      devuelve(c, false);
    }
  }

  // Closes every idle connection of the pool.
  void cierraLibres() {
    std::vector<PGconn*> viejas;
    {
      std::lock_guard<std::mutex> l(m);
      viejas.swap(libres);
      abiertas -= static_cast<int>(viejas.size());
    }
    cv.notify_all();
    for (PGconn* c : viejas) PQfinish(c);
  }

  void devuelve(PGconn* c, bool buena) {
    {
      std::lock_guard<std::mutex> l(m);
      if (buena) {
        libres.push_back(c);
      } else {
        --abiertas;
      }
    }
    cv.notify_one();
    if (!buena) PQfinish(c);
  }

  // The row n of r into *f. kRota (logged) when a column the lookup needs is missing.
  static Resultado leeFila(const PGresult* r, int n, Fila* f) {
    const int id = PQfnumber(r, "\"id\"");
    const int permisos = PQfnumber(r, "\"permisos\"");
    const int clave = PQfnumber(r, "\"clave\"");
    const int raiz = PQfnumber(r, "\"path_raid\"");
    const int hash = PQfnumber(r, "\"clave_hash\"");
    const char* falta = id < 0         ? "id"
                        : permisos < 0 ? "permisos"
                        : clave < 0    ? "clave"
                        : raiz < 0     ? "path_raid"
                                       : nullptr;
    if (falta) {
      C_log::log(kTag, "Error columna que falta en PostgreSQL: %s", falta);
      return kRota;
    }
    auto textoDe = [&](int col) -> std::string {
      return col < 0 || PQgetisnull(r, n, col) ? std::string() : std::string(PQgetvalue(r, n, col));
    };
    f->id = entero(r, n, id, -1);
    f->permisos = entero(r, n, permisos, 0);
    f->clave = textoDe(clave);
    f->hash = textoDe(hash);
    f->raiz = textoDe(raiz);
    return kEncontrado;
  }

  Resultado consulta(PGconn* c, const char* nombre, Reloj::time_point fin, Fila* f) {
    const char* valores[] = {nombre};
    if (!PQsendQueryParams(c, kSqlUsuario, 1, nullptr, valores, nullptr, nullptr, 0)) {
      C_log::log(kTag, "Error en consulta a PostgreSQL: %s",
                 primeraLinea(PQerrorMessage(c)).c_str());
      return kCaida;
    }
    int estado;
    PGresult* r = respuesta(c, fin, &estado);
    if (estado == 0) {
      C_log::log(kTag, "Plazo agotado en consulta a PostgreSQL");
      return kPlazo;
    }
    if (!r) {
      C_log::log(kTag, "Error en consulta a PostgreSQL: %s",
                 primeraLinea(PQerrorMessage(c)).c_str());
      return kCaida;
    }
    Resultado res = kDesconocido;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* estadoSql = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      if (estadoSql && std::strncmp(estadoSql, "22", 2) == 0) {
        // A name the database cannot take as text of its encoding: no user has it.
        res = kDesconocido;
      } else {
        C_log::log(kTag, "Error en consulta a PostgreSQL: %s",
                   primeraLinea(PQresultErrorMessage(r)).c_str());
        // No table clients_brondel, or no column the query names: no outage to wait out.
        const bool sinTabla = estadoSql && (std::strcmp(estadoSql, "42P01") == 0 ||
                                            std::strcmp(estadoSql, "42703") == 0);
        res = PQstatus(c) != CONNECTION_OK ? kCaida : sinTabla ? kRota : kFallo;
      }
    } else if (PQntuples(r) > 0) {
      res = leeFila(r, PQntuples(r) - 1, f);   // the last row read wins
    }
    PQclear(r);
    return res;
  }

  Busqueda busca(const DataUser* user, Fila* f) {
    char nombre[sizeof user->name];
    std::memcpy(nombre, user->name, sizeof nombre);
    nombre[sizeof nombre - 1] = '\0';
    const Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(a.plazoMs);
    for (int vez = 0;; ++vez) {
      bool reusada = false;
      PGconn* c = toma(fin, &reusada);
      if (!c) return Busqueda::noDisponible;
      Resultado r = consulta(c, nombre, fin, f);
      // A connection that broke while it lay in the pool: the server went away since, and
      // the other idle ones are as stale as this one.
      if (r == kCaida && reusada && PQstatus(c) == CONNECTION_BAD) {
        r = kRepite;
        cierraLibres();
      }
      // A failed statement keeps its connection only when that is plainly ready for the next
      // one (a statement the server cancelled at its time-out); otherwise a new one next time.
      if (r == kPlazo)
        rescata(c);
      else
        devuelve(c, r == kEncontrado || r == kDesconocido || r == kRota ||
                        (r == kFallo && PQstatus(c) == CONNECTION_OK &&
                         PQtransactionStatus(c) == PQTRANS_IDLE));
      if (r == kEncontrado) return Busqueda::encontrado;
      if (r == kDesconocido || r == kRota) return Busqueda::desconocido;
      if (r != kRepite || vez > 0 || restaMs(fin) == 0) return Busqueda::noDisponible;
      C_log::log(kTag, "Conexion con PostgreSQL perdida: se abre otra");
    }
  }
};

UsuariosPg* UsuariosPg::crea(const std::string& conexion, const AjustesPg& a,
                             IDataUserProvider* direccion) {
  std::string motivo;
  if (!compruebaConexionPg(conexion, &motivo)) {
    C_log::log(kTag, "Error en usuarios_pg: %s", motivo.c_str());
    return nullptr;
  }
  if (!PQisthreadsafe()) {
    C_log::log(kTag, "Error libpq no es segura entre hilos");
    return nullptr;
  }
  Impl* i = new Impl();
  i->conexion = conexion;
  i->a = a;
  if (i->a.conexiones < 1) i->a.conexiones = 1;
  if (i->a.plazoMs < 1) i->a.plazoMs = 1;
  i->direccion = direccion;
  {
    Opciones o(conexion);
    const char* propias = o.valor("options");
    i->opciones = propias ? std::string(propias) + " " : std::string();
  }
  i->opciones += "-c statement_timeout=" + std::to_string(i->a.plazoMs);
  C_log::log(kTag, "Usuarios en PostgreSQL: %s (%ld conexiones)", destinoPg(conexion).c_str(),
             static_cast<long>(i->a.conexiones));
  return new UsuariosPg(i);
}

UsuariosPg::UsuariosPg(Impl* impl) : impl_(impl) {}

UsuariosPg::~UsuariosPg() {
  {
    // Rescues end within their bound unless a cancel request is never answered: the pool
    // is then left to them rather than freed under them.
    std::unique_lock<std::mutex> l(impl_->m);
    if (!impl_->cvRescates.wait_for(
            l, std::chrono::milliseconds(impl_->a.plazoMs + kMargenRescateMs + 5000),
            [&] { return impl_->rescates == 0; }))
      return;
  }
  for (PGconn* c : impl_->libres) PQfinish(c);
  delete impl_;
}

namespace {

// src (with its terminator) into dst of n bytes when it fits; otherwise the log line.
bool copiaColumna(char* dst, std::size_t n, const std::string& src, const char* columna) {
  if (src.size() < n) {
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
  }
  C_log::log(kTag, "Error valor demasiado largo en db: %s", columna);
  return false;
}

}   // namespace

Busqueda UsuariosPg::buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) {
  if (!user || !claveGuardada || !rootPath) return Busqueda::noDisponible;
  Impl::Fila f;
  Busqueda b = impl_->busca(user, &f);
  if (b != Busqueda::encontrado) return b;
  // The password hash when the row has one, otherwise the key as given.
  const bool conHash = !f.hash.empty();
  const std::string& guardada = conHash ? f.hash : f.clave;
  if (guardada.size() >= kLenClaveGuardada || f.raiz.size() >= std::size_t{kLenRoot}) {
    C_log::log(
        kTag, "Error valor demasiado largo en db: %s",
        guardada.size() >= kLenClaveGuardada ? (conHash ? "clave_hash" : "clave") : "path_raid");
    return Busqueda::desconocido;
  }
  user->id = f.id;
  user->permisos = f.permisos;
  copiaColumna(claveGuardada, kLenClaveGuardada, guardada, "clave");
  copiaColumna(rootPath, kLenRoot, f.raiz, "path_raid");
  return b;
}

bool UsuariosPg::getDataUser(DataUser* user, char* rootPath) {
  if (!user || !rootPath) return false;
  Impl::Fila f;
  if (impl_->busca(user, &f) != Busqueda::encontrado) return false;
  if (f.clave.size() >= sizeof user->clave || f.raiz.size() >= std::size_t{kLenRoot}) {
    C_log::log(kTag, "Error valor demasiado largo en db: %s",
               f.clave.size() >= sizeof user->clave ? "clave" : "path_raid");
    return false;
  }
  user->id = f.id;
  user->permisos = f.permisos;
  copiaColumna(user->clave, sizeof user->clave, f.clave, "clave");
  copiaColumna(rootPath, kLenRoot, f.raiz, "path_raid");
  return true;
}

bool UsuariosPg::getServer(char* ip, int* puerto) {
  return impl_->direccion && impl_->direccion->getServer(ip, puerto);
}

int UsuariosPg::abiertas() {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->abiertas;
}
