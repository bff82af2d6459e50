// Quenrig: without arguments the file server, with six a one-shot download, otherwise the
// usage text. Exit codes (README.md): 0 done, usage, or the server stopped by a signal,
// 1 the process start-up failed, 2 to 5 the client step that failed, 6 the server could not
// listen (or cannot use the users in PostgreSQL it was set up for), 7 an argument too long,
// 8 an SQLite that is not safe between threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AppClasSrv.h"
#include "BrondelClient.h"
#include "BrondelFiller.h"
#include "C_consola.h"
#include "C_log.h"
#include "C_red.h"
#include "C_tls.h"
#include "Cdir_manager.h"
#include "Cb_file.h"
#include "UsuariosPg.h"
#include "CppSQLite3.h"
#include "Csock_svThread.h"
#include "DataTransfer.h"
#include "copia_texto.h"
#include "protocolo.h"
#include "resumenes.h"

namespace {

const int kSalidaBien = 0;
const int kSalidaArranque = 1;
const int kSalidaConexion = 2;
const int kSalidaPresentacion = 3;
const int kSalidaDescarga = 4;
const int kSalidaDespedida = 5;
const int kSalidaEscucha = 6;
const int kSalidaArgumento = 7;
const int kSalidaSqlite = 8;

const int kEsperaServidorMs = 1000;
const int kPlazoMaxS = 24 * 3600;   // a longer login deadline is taken as a day
// How long a stop lets the downloads in flight finish before it cuts them.
const int kGraciaParadaMs = 10000;

// The one-shot client reports under the tag and in the words of the library's batch
// downloader (tests/e2e/Quenrig_test.cpp and tests/transfer/DescargadorFiles_test.cpp hold
// both to them); the library keeps its texts private, so the program writes its own.
const char* const kTagCliente = "PideFile";

AppClasSrv app;
// Like brondel.db's provider, it lives until the process ends: connection threads may still
// be in a lookup when the entry returns.
UsuariosPg* usuariosPg = nullptr;
// The server's TLS context: alive until the process ends, as the provider.
C_tls* tlsServidor = nullptr;

// TLS when brondel.db names a certificate and its key: both, a key only this account may
// read, and files that make a pair. false (with its one line) when the server must not start.
bool preparaTls(const AjustesServidor& a) {
  if (a.tlsCertificado.empty() && a.tlsClave.empty()) {
    if (a.tlsObligatorio)
      C_log::log("_tmain", "tls_obligatorio sin tls_certificado ni tls_clave en brondel.db");
    return !a.tlsObligatorio;
  }
  if (a.tlsCertificado.empty() || a.tlsClave.empty()) {
    C_log::log("_tmain", "tls_certificado y tls_clave van juntos en brondel.db");
    return false;
  }
  if (!C_tls::sirve()) {
    C_log::log("_tmain", "Servidor sin TLS en esta plataforma: no puede usar tls_certificado");
    return false;
  }
  const int privada = Cdir_manager::soloDelDueno(a.tlsClave.c_str(), nullptr);
  if (privada != 1) {
    C_log::log(
        "_tmain",
        privada == 0 ? "tls_clave legible por otros: %s" : "tls_clave no se puede examinar: %s",
        a.tlsClave.c_str());
    return false;
  }
  std::string motivo;
  std::unique_ptr<C_tls> c = C_tls::servidor(a.tlsCertificado, a.tlsClave, &motivo);
  if (!c) {
    C_log::log("_tmain", "TLS no valido en brondel.db: %s", motivo.c_str());
    return false;
  }
  tlsServidor = c.release();
  app.tls = tlsServidor;
  app.tlsObligatorio = a.tlsObligatorio == 1;
  C_log::log("_tmain", a.tlsObligatorio ? "TLS activo y obligatorio" : "TLS activo");
  return true;
}

// Start-up of the application framework for a console process. This build has nothing to
// start, so it always succeeds.
bool iniciaAplicacion() { return true; }

int modoServidor() {
  if (!sqliteSerializado()) {
    C_log::log("_tmain", "SQLite no esta en modo serializado: no se puede servir");
    return kSalidaSqlite;
  }
  C_consola::protegeSalida();   // the server goes on when whoever read its log has gone
  C_consola::atiendeParada();   // SIGTERM, Ctrl+C: the clean stop below; a second one: at once
  Csock_svThread listener;
  listener.escucha = &app;
  listener.setRespuestaRechazo(&app);   // a client that asks is told which limit refused it
  BrondelFiller* filler = getFiller();

  char ip[kLenIpServer];
  std::memset(ip, 0, sizeof ip);
  int puerto = 0;
  if (!filler->getServer(ip, &puerto)) {
    C_log::log("_tmain", "Sin direccion de escucha en brondel.db");
    return kSalidaEscucha;
  }
  ip[sizeof ip - 1] = '\0';
  if (ip[0] == '\0') {
    C_log::log("_tmain", "Direccion de escucha vacia en brondel.db");
    return kSalidaEscucha;
  }
  if (puerto < 1 || puerto > kPuertoMax) {
    C_log::log("_tmain", "Puerto de escucha no valido en brondel.db: %ld",
               static_cast<long>(puerto));
    return kSalidaEscucha;
  }
  AjustesServidor ajustes;
  filler->getAjustes(&ajustes);   // without the optional columns the defaults stay
  listener.setMaxConexiones(ajustes.maxConexiones);
  listener.setMaxPorDireccion(ajustes.maxPorDireccion);
  listener.setBalanceadores(ajustes.proxiesConfiables.c_str());   // checked when read
  app.plazoPresentacionMs =
      ajustes.plazoPresentacion > kPlazoMaxS ? kPlazoMaxS * 1000 : ajustes.plazoPresentacion * 1000;
  app.extensiones = ajustes.extensiones;
  app.prefijoPorMinuto = std::int64_t{ajustes.prefijosPorMinuto} * 1024 * 1024;
  filler->setPlazoConsulta(ajustes.usuariosPlazo > kPlazoMaxS ? kPlazoMaxS * 1000
                                                              : ajustes.usuariosPlazo * 1000);
  if (ajustes.extensiones == 0) C_log::log("_tmain", "Extensiones del protocolo desactivadas");
  // Users in PostgreSQL when brondel.db names a connection string; a server that cannot
  // use it does not start rather than serve other users.
  std::string conexionPg;
  if (!filler->getUsuariosPg(&conexionPg)) {
    C_log::log("_tmain", "Error al leer usuarios_pg de brondel.db");
    return kSalidaEscucha;
  }
  if (!conexionPg.empty()) {
    std::string motivo;
    if (!hayUsuariosPg()) {
      C_log::log("_tmain", "Servidor sin PostgreSQL: no puede leer los usuarios de usuarios_pg");
      return kSalidaEscucha;
    }
    if (!compruebaConexionPg(conexionPg, &motivo)) {
      C_log::log("_tmain", "usuarios_pg no valido en brondel.db: %s", motivo.c_str());
      return kSalidaEscucha;
    }
    AjustesPg pg;
    pg.conexiones = ajustes.usuariosPgConexiones;
    pg.plazoMs =
        ajustes.usuariosPgPlazo > kPlazoMaxS ? kPlazoMaxS * 1000 : ajustes.usuariosPgPlazo * 1000;
    usuariosPg = UsuariosPg::crea(conexionPg, pg, filler);
    if (!usuariosPg) return kSalidaEscucha;
    app.usuarios = usuariosPg;
  }
  if (!preparaTls(ajustes)) return kSalidaEscucha;
  // Slow readers: each download keeps the least rate, and all of them together hold at most
  // this much in buffers.
  DataTransfer::setVelocidadMinima(ajustes.velocidadMinima, ajustes.ventanaVelocidad > kPlazoMaxS
                                                                ? kPlazoMaxS * 1000
                                                                : ajustes.ventanaVelocidad * 1000);
  DataTransfer::setMemoriaAnillos(static_cast<std::int64_t>(ajustes.memoriaDescargas) * 1024 *
                                  1024);
  resumenes::limites(static_cast<std::size_t>(ajustes.resumenesEntradas),
                     static_cast<std::size_t>(ajustes.resumenesMemoria) * 1024 * 1024);
  if (!listener.liseningThread(puerto, ip, Csock_svThread::kReusa, Csock_svThread::kColaPrograma)) {
    C_log::log("_tmain", "Error al escuchar en: %s:%ld", ip, static_cast<long>(puerto));
    return kSalidaEscucha;
  }
  if (!Cb_file::enlacesConfinados())
    C_log::log("_tmain", "Bajo Wine los enlaces simbolicos no quedan confinados a la raiz");
  C_log::log("_tmain", "Servidor activo");
  while (!app.salir && !C_consola::esperaParada(kEsperaServidorMs)) {
  }
  listener.para(kGraciaParadaMs);
  C_log::log("_tmain", "Servidor detenido");
  return kSalidaBien;
}

// Copies arg into dst (n bytes) when it fits; otherwise logs which argument is too long.
bool copiaArgumento(char* dst, std::size_t n, const char* arg, const char* nombre) {
  if (copiaSiCabe(dst, n, arg)) return true;
  C_log::log(kTagCliente, "Argumento demasiado largo: %s (maximo %ld caracteres)", nombre,
             static_cast<long>(n - 1));
  return false;
}

int descarga(char* argv[], char* args[]) {
  char ip[kLenPath];
  char user[kLenTexto];
  char key[kLenTexto];
  char origen[kLenPath];
  char destino[kLenPath];

  bool caben = copiaArgumento(ip, sizeof ip, args[1], "ip");
  int puerto = std::atoi(args[2]);
  caben = caben && copiaArgumento(user, sizeof user, args[3], "usuario");
  caben = caben && copiaArgumento(key, sizeof key, args[4], "key");
  // Whether it fitted or not, the key leaves the process list now, in both forms.
  C_consola::borraArgumento(args[4]);
  C_consola::borraArgumento(argv[4]);
  caben = caben && copiaArgumento(origen, sizeof origen, args[5], "path orig");
  caben = caben && copiaArgumento(destino, sizeof destino, args[6], "path dst");
  if (!caben) {
    C_consola::borra(key, sizeof key);
    return kSalidaArgumento;
  }

  int codigo = kSalidaBien;
  {
    BrondelClient cliente;
    if (!cliente.conecta(ip, puerto)) {
      C_log::log(kTagCliente, "Error al conectar a: %s:%ld", ip, static_cast<long>(puerto));
      codigo = kSalidaConexion;
    } else if (!cliente.Presenta(user, key)) {
      C_log::log(kTagCliente, "Error al presentarse a: %s", user);
      codigo = kSalidaPresentacion;
    } else if (!cliente.DescargaFile(origen, destino)) {
      C_log::log(kTagCliente, "Error al descargar %s en %s", origen, destino);
      codigo = kSalidaDescarga;
    } else if (cliente.desconecta()) {
      C_log::log(kTagCliente, "final Feliz");
    } else {
      C_log::log(kTagCliente, "Error al desconectar a: %s:%ld", ip, static_cast<long>(puerto));
      codigo = kSalidaDespedida;
    }
  }
  C_consola::borra(key, sizeof key);
  return codigo;
}

// argv: as the runtime gave it; args: the same in UTF-8 (C_consola::argumentos), which may
// be argv itself.
int modoCliente(char* argv[], char* args[]) {
  app.eco = 0;
  int codigo = descarga(argv, args);
  C_consola::pausa();
  return codigo;
}

int modoUso() {
  static const char* const kUso[] = {
      "argumentos no validos\n", "arg1 -> ip\n",        "arg2 -> puerto\n",   "arg3 -> usuario\n",
      "arg4 -> key\n",           "arg5 -> path orig\n", "arg6 -> path dst\n",
  };
  // After the usage, in English: what the program is and where its manual is.
  static const char kQueEs[] =
      "\n"
      "Quenrig is the file server of Brondel. Started without arguments it serves the users of\n"
      "brondel.db in the current directory (made with quenrig-admin); with the six arguments\n"
      "above it downloads one file and ends. Its manual: man Quenrig (on Windows, README.md\n"
      "beside the program).\n";
  for (const char* linea : kUso) std::fputs(linea, stdout);
  std::fputs(kQueEs, stdout);
  std::fflush(stdout);
  C_consola::pausa();
  return kSalidaBien;
}

}   // namespace

int main(int argc, char* argv[]) {
  if (!iniciaAplicacion()) {
    std::fputs("Fatal Error: MFC initialization failed\n", stdout);
    return kSalidaArranque;
  }
  if (argc == 1) return modoServidor();
  if (argc == 7) return modoCliente(argv, C_consola::argumentos(argc, argv));
  return modoUso();
}
