#ifndef APPCLASSRV_H
#define APPCLASSRV_H

#include <cstddef>
#include <cstdint>

#include "BrondelManager.h"
#include "C_app.h"
#include "C_log.h"
#include "C_proceso.h"

// The application object of Quenrig: the program's C_app, the console printer of every log
// line of the process, and the server's connection factory. The program holds one as a
// static object (main.cpp); building it makes it the process's application and log
// listener, and destroying it hands both roles back.
class AppClasSrv : public C_app,
                   public C_escucha_log,
                   public Cescucha_sock_sv,
                   public Crespuesta_rechazo {
public:
  static const int kLenLinea = 1024;   // console line with CR LF and the terminator
  static const int kAnchoTag = 12;     // a shorter tag is padded, a longer one written whole
  // Printed in place of a time that cannot be converted to local time; 19 characters.
  static const char kHoraDesconocida[];

  AppClasSrv();
  ~AppClasSrv() override;

  // Prints one log line on standard output in a single write. Any thread.
  void on_log(std::int64_t tiempo, const char* tag, const char* texto) override;
  // A new connection process wired to the user provider (usuarios, or the process-wide one
  // of brondel.db when that is null), with the listener's
  // flag as its disconnectFlag. Owned by the caller. Called on the listener's thread.
  BrondelManager* crea_proceso(int* flag) override;
  // A client refused for a limit is told which, where it asked to be (kExtLimite) and the
  // extensions are on.
  int respuestaRechazo(const char* paquete, int len, int motivo, char* respuesta, int n) override;

  // Builds the console line of one log event into linea (kLenLinea bytes): local time,
  // three spaces, the tag padded to kAnchoTag, one space, the text, CR LF. Control
  // characters of tag and text are written escaped (\r, \n, \t, \xNN), so no text can
  // start a line of its own. A line over kLenLinea - 1 characters is cut before its
  // CR LF. Returns the line's length.
  static std::size_t formateaLinea(std::int64_t tiempo, const char* tag, const char* texto,
                                   char* linea);

  // Stop flag of the server's wait. Starts false; nothing in the program sets it.
  bool salir;
  // Login deadline of the connection processes made from now on, in ms (the program sets
  // it from brondel.db before listening). Starts at BrondelManager::kPlazoPresentacionMs.
  int plazoPresentacionMs;
  int extensiones;   // -1: each connection's default; 0: none granted; 1: all granted
  // Bytes of resume prefixes each connection made from now on may read per minute.
  std::int64_t prefijoPorMinuto;
  // Where connection processes made from now on look users up; null: getFiller(). Not
  // owned; must outlive them.
  IDataUserProvider* usuarios;
  // The connections' TLS (BrondelManager::setTls); null: none. Not owned; must outlive them.
  C_tls* tls;
  bool tlsObligatorio;
};

#endif
