#include "BrondelFiller.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "C_log.h"
#include "CppSQLite3.h"
#include "copia_texto.h"
#include "protocolo.h"

namespace {

const char kTag[] = "BrondelFiller";
const char kFicheroDb[] = "brondel.db";
const char kSqlUsuario[] = "SELECT * FROM clients_brondel WHERE name = ?";
const char kSqlServidor[] = "SELECT * from conf_brondel";

void logErrorDb(const CppSQLite3Exception& e) {
  C_log::log(kTag, "Error al leer db: %s", e.mensaje());
}

void logLargo(const char* columna) {
  C_log::log(kTag, "Error valor demasiado largo en db: %s", columna);
}

}  // namespace

BrondelFiller::BrondelFiller() : db(nullptr) {}

BrondelFiller::~BrondelFiller() { delete db; }

bool BrondelFiller::inicializaDb() {
  if (db) return false;
  if (!sqliteSerializado()) {
    C_log::log(kTag, "Error SQLite sin modo serializado");
    return false;
  }
  // Checked first because nothing here may create the file.
  std::error_code ec;
  if (!std::filesystem::exists(kFicheroDb, ec)) {
    C_log::log(kTag, "Error no se encuentra archivo db: %s", kFicheroDb);
    return false;
  }
  db = new CppSQLite3DB();
  try {
    db->openDb(kFicheroDb);
  } catch (CppSQLite3Exception&) {
    C_log::log(kTag, "Error al arbrir db: %s", kFicheroDb);
    return false;
  }
  return true;
}

bool BrondelFiller::getDataUser(DataUser* user, char* rootPath) {
  if (!db || !user || !rootPath) return false;
  char nombre[sizeof user->name];
  std::memcpy(nombre, user->name, sizeof nombre);
  nombre[sizeof nombre - 1] = '\0';

  // The row is read into locals and handed over only when the whole lookup succeeded.
  int id = 0;
  int permisos = 0;
  char clave[sizeof user->clave];
  char raiz[kLenRoot];
  bool encontrado = false;
  const char* largo = nullptr;   // column whose value does not fit
  try {
    CppSQLite3Query q = db->runQuery(kSqlUsuario, nombre);
    while (!q.atEnd()) {
      id = q.intColumn(q.columnIndex("id"), -1);
      permisos = q.intColumn(q.columnIndex("permisos"), 0);
      if (!copiaSiCabe(clave, sizeof clave, q.textColumn("clave"))) {
        largo = "clave";
        break;
      }
      if (!copiaSiCabe(raiz, sizeof raiz, q.textColumn("path_raid"))) {
        largo = "path_raid";
        break;
      }
      encontrado = true;
      q.stepRow();
    }
    q.finish();
  } catch (CppSQLite3Exception& e) {
    logErrorDb(e);
    return false;
  }
  if (largo) {
    logLargo(largo);
    return false;
  }
  if (!encontrado) return false;
  user->id = id;
  user->permisos = permisos;
  std::memcpy(user->clave, clave, std::strlen(clave) + 1);
  std::memcpy(rootPath, raiz, std::strlen(raiz) + 1);
  return true;
}

bool BrondelFiller::getServer(char* ip, int* puerto) {
  if (!db || !ip || !puerto) return false;
  int port = -1;
  char direccion[kLenIpServer];
  bool encontrado = false;
  const char* largo = nullptr;
  try {
    CppSQLite3Query q = db->runQuery(kSqlServidor);
    while (!q.atEnd()) {
      port = q.intColumn(q.columnIndex("port"), -1);
      if (!copiaSiCabe(direccion, sizeof direccion, q.textColumn("ip"))) {
        largo = "ip";
        break;
      }
      encontrado = true;
      q.stepRow();
    }
    q.finish();
  } catch (CppSQLite3Exception& e) {
    logErrorDb(e);
    encontrado = false;
  }
  if (largo) logLargo(largo);
  if (!encontrado || largo) {
    // The entry listens on whatever it gets: leave it something defined that it can refuse.
    ip[0] = '\0';
    *puerto = -1;
    return false;
  }
  std::memcpy(ip, direccion, std::strlen(direccion) + 1);
  *puerto = port;
  return true;
}

BrondelFiller* getFiller() {
  // Created and started once, on the first call; a failed start is not retried.
  static BrondelFiller* const filler = [] {
    BrondelFiller* f = new BrondelFiller();
    if (!f->inicializaDb()) C_log::log(kTag, "Error al inicializar db");
    return f;
  }();
  return filler;
}
