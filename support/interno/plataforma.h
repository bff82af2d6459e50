// Platform interface of the support layer, internal to Mardek. support/posix and
// support/win32 each implement every function below, with the same behaviour; everything
// else in the library is written once on top of them.
#ifndef MARDEK_PLATAFORMA_H
#define MARDEK_PLATAFORMA_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Cdir_manager.h"
#include "mardek_port.h"
#include "resumenes.h"

namespace plat {

// ---- start-up and errors ----
// Makes the socket layer ready (WSAStartup once per process on Win32; on POSIX nothing:
// sends use MSG_NOSIGNAL / SO_NOSIGPIPE, signal handlers are never touched). true = ready.
bool iniciaRed();
// The calling thread's last OS error (errno / GetLastError, or WSAGetLastError after a
// socket call) and its text.
int ultimoError();
void textoError(int codigo, char* buf, std::size_t n);

// ---- time ----
std::int64_t ahora();                           // seconds since 1970-01-01 UTC, 64-bit
bool horaLocal(std::int64_t t, std::tm* out);   // false when the time cannot be converted
std::int64_t relojMs();                         // monotonic milliseconds
void duerme(int ms);

// ---- memory ----
// n bytes mapped from the system (zeroed), null when there are none; liberaMemoria gives
// them back at once (a heap would keep them). For buffers of more than a few pages.
void* reservaMemoria(std::size_t n);
void liberaMemoria(void* p, std::size_t n);

// ---- sockets ----
// Results of envia/recibe: > 0 bytes moved; 0 = the peer closed (recibe only);
// kEspera = nothing could be moved within the wait; kError = the connection failed.
const int kEspera = -2;
const int kError = -1;

// Why a connect failed (the values of Csock_cl::FalloConexion).
const int kConexionBien = 0;
const int kConexionOtro = 1;           // a bad argument, no socket, any other error
const int kConexionRechazada = 2;      // nothing listens there (the peer reset the attempt)
const int kConexionTiempo = 3;         // no answer within the wait
const int kConexionNombre = 4;         // the host name could not be resolved
const int kConexionInalcanzable = 5;   // no route to that network or host

// Connects to host:port (IPv4/IPv6 literal or name) within esperaMs; non-blocking socket
// with TCP_NODELAY. MK_SOCK_INVALIDO on failure; fallo (may be null) then tells why, and is
// kConexionBien on success. When several addresses were tried, the last one's reason.
mk_sock_t conecta(const char* host, int puerto, int esperaMs, int* fallo = nullptr);
// Binds and listens. reusa: a restarted server binds at once, past the old connections'
// TIME_WAIT (SO_REUSEADDR on POSIX); a live listener keeps its port either way.
// host "" = every address. Non-blocking.
mk_sock_t escucha(const char* host, int puerto, bool reusa, int backlog);
int puertoLocal(mk_sock_t s);   // -1 on failure
// Waits up to esperaMs for a connection; the accepted socket is non-blocking with
// TCP_NODELAY. MK_SOCK_INVALIDO when none came (*error set when accept failed for good).
// The peer's numeric address (as direccionPar names it) into dir (lenDir bytes) and its port
// into *puerto (-1 when unknown), as accept itself gave them, so that a peer that has
// already reset the connection is still named; either may be null.
mk_sock_t acepta(mk_sock_t s, int esperaMs, bool* error, char* dir = nullptr,
                 std::size_t lenDir = 0, int* puerto = nullptr);
// Moves at most n bytes, waiting up to esperaMs (0 = no wait) for the socket to be ready.
int envia(mk_sock_t s, const void* p, int n, int esperaMs);
// As envia, telling the system that more bytes follow at once, so these may wait to leave
// with them (MSG_MORE where there is one; elsewhere as envia).
int enviaSigue(mk_sock_t s, const void* p, int n, int esperaMs);
// Sends at most n bytes of file f from position pos (the file's own position is left as it
// is), straight from the system's cache, waiting up to esperaMs for room. Results as envia;
// 0 = the file holds nothing at pos; kNoSoportado = the platform cannot, nothing was sent
// (the caller sends from memory instead).
const int kNoSoportado = -3;
int enviaFichero(mk_sock_t s, mk_file_t f, std::int64_t pos, int n, int esperaMs);
int recibe(mk_sock_t s, void* p, int n, int esperaMs);
void cierraSock(mk_sock_t s);
// Waits up to esperaMs for s to be readable (escribir false) or writable, without moving
// anything: 1 ready, 0 nothing within the wait, -1 error. For sockets of other libraries.
int esperaSocket(mk_sock_t s, bool escribir, int esperaMs);
// The peer's numeric address (no port) into buf; "?" when it cannot be read.
void direccionPar(mk_sock_t s, char* buf, std::size_t n);
// The peer's port; -1 when it cannot be read.
int puertoPar(mk_sock_t s);
// true when the OS error code means the process or the system has no descriptors left.
bool sinDescriptores(int codigo);
// Raises the soft limit of open descriptors to the hard one. Returns the soft limit now in
// force, or -1 where the platform sets none that matters (Windows).
int subeLimiteDescriptores();
// Ends the sending direction (the peer reads its end); receiving goes on.
void cierraEnvio(mk_sock_t s);

// ---- files (paths may use '\\' and '/' as separators) ----
// Opens an existing regular file for reading; never blocks; a directory, FIFO or device
// (also behind a link) fails. MK_FILE_CERRADO on failure.
mk_file_t abreLectura(const char* path);
// Opens for writing: creates, or truncates an existing file. MK_FILE_CERRADO on failure.
mk_file_t abreEscritura(const char* path);
// Opens an existing file for reading and writing at position 0, keeping its bytes; a
// missing one is not created. MK_FILE_CERRADO on failure.
mk_file_t abreAnexo(const char* path);
void cierraFichero(mk_file_t f);
bool tamano(mk_file_t f, std::int64_t* bytes);
// Reads up to n bytes at the file position; *hechos = bytes delivered (0 at the end).
bool lee(mk_file_t f, void* p, std::uint32_t n, std::uint32_t* hechos);
bool escribe(mk_file_t f, const void* p, std::uint32_t n, std::uint32_t* hechos);
// origen: 0 start, 1 current, 2 end. *nueva = position reached. false when the platform
// refuses (e.g. a negative position).
bool mueve(mk_file_t f, std::int64_t distancia, int origen, std::int64_t* nueva);

// Opens the existing regular file ruta (relative, '\\' or '/') below the directory raiz,
// as abreLectura does, and only when the file it reaches lies below raiz: a link or
// reparse point that leads out of raiz, a ".." above it, or an absolute ruta fails
// (MK_FILE_CERRADO). Links that stay below raiz are followed. The check is made on what is
// opened, so a link swapped during the call cannot lead out either. raiz itself is taken
// as it is. bytes: when given, the size of the file opened, as it was at the open.
// A thread may keep the last root it opened below open for the calls after it, used only
// while raiz still names that same, unchanged directory; olvidaRaices releases it.
mk_file_t abreLecturaBajo(const char* raiz, const char* ruta, std::int64_t* bytes = nullptr);
void olvidaRaices();
// Whether abreLecturaBajo sees every link it may follow below a root. false only for the
// Win32 build run under Wine, which follows Unix symbolic links below the Windows API: the
// final path of what is opened then names the link, not what it leads to.
bool enlacesConfinados();
// Identity of the file at path (device and inode on POSIX; volume and file index on
// Windows). false when there is no file there.
bool identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice);
// What tells one version of the open file f from another (VersionFichero, resumenes.h):
// device and inode, size, data and status change times in ns since 1970 (Windows: volume
// serial, file index, size, last write and change times). false when it cannot be read or
// f is no regular file.
bool version(mk_file_t f, VersionFichero* v);
// ---- replacing a file by a complete copy ----
enum TipoRuta { kNada, kFichero, kDirectorio, kOtro };
// What path names, following links: nothing (also a path whose directory is missing), a
// regular file, a directory, or anything else (a device, a FIFO, a name that cannot be
// looked at). *real: path with its links resolved when its last component is one (a
// dangling link: path itself, as nothing); otherwise path as it stands (Win32: always). For a
// regular file, *escribible tells whether the caller may write it (POSIX access(W_OK);
// Win32: not read-only) and *permisos holds its permission bits (POSIX; 0 on Win32). One
// look at the name where it is no link.
TipoRuta examinaDestino(const char* path, std::string* real, bool* escribible,
                        std::uint32_t* permisos);
// path with its links resolved when its last component is a link; otherwise path as it
// stands (Win32: always as it stands).
std::string rutaReal(const char* path);
// Creates path for writing and opens it, only when nothing exists there (O_EXCL /
// CREATE_NEW); *existia tells that something did. The new file has its protection from the
// call that creates it, never wider for a moment: on POSIX the permission bits permisos
// (>= 0; < 0: what the umask leaves of 0666); on Win32 the access list of the file modelo
// (non-null: the file it is to replace), or the directory's defaults.
mk_file_t creaExclusivo(const char* path, long permisos, const char* modelo, bool* existia);
// Moves origen over destino in one step, replacing a file there (rename; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).
bool renombra(const char* origen, const char* destino);
// Moves origen to destino only when nothing is at destino (a link there, also one that
// leads nowhere, is something), in one step where the system can (POSIX: renameat2 with
// RENAME_NOREPLACE, else link and unlink, else a look and rename on a file system with
// neither; Win32: MoveFileExW without MOVEFILE_REPLACE_EXISTING). *existia: something was.
bool renombraNuevo(const char* origen, const char* destino, bool* existia);
// Whether anything is at path itself: a file, a directory, a link (also one that leads
// nowhere), a device. A path that cannot be looked at counts as something.
bool hayEntrada(const char* path);
bool borra(const char* path);   // removes a file

// ---- directories ----
typedef AtributosEntrada Atributos;
// Names of the regular files and of the subdirectories of dir, unsorted, without "." and
// "..". false when dir cannot be listed. af, ad (may be null): the attributes of each name,
// in the same order (of what a link leads to).
bool listaDirectorio(const char* dir, std::vector<std::string>* ficheros,
                     std::vector<std::string>* dirs, std::vector<Atributos>* af = nullptr,
                     std::vector<Atributos>* ad = nullptr);
// The same for the directory ruta below raiz, under the rules of abreLecturaBajo; entries
// that are links leading out of raiz are left out.
bool listaDirectorioBajo(const char* raiz, const char* ruta, std::vector<std::string>* ficheros,
                         std::vector<std::string>* dirs, std::vector<Atributos>* af = nullptr,
                         std::vector<Atributos>* ad = nullptr);
// What path names without following a link at its last component: kNada, kFichero,
// kDirectorio, kOtro; *enlace tells that it is a link (POSIX symbolic link, Win32 reparse
// point), whose own kind is then kOtro. *a (may be null): size, time and permission bits of
// a file or directory.
TipoRuta examinaSinSeguir(const char* path, bool* enlace, Atributos* a);
// Sets the modification time of the file or directory path (following links), in ns since
// 1970 (Win32: to 100 ns); its access time is set to the same.
bool poneTiempo(const char* path, std::int64_t tiempoNs);
// Removes the empty directory path (never a link to one).
bool borraDirectorio(const char* path);
// Creates the directory path (its parent must exist); true also when a directory (or a
// link to one) is already there. false with the OS error set (ultimoError): the system's
// own, or "not a directory" when something else stands at path.
bool creaDirectorio(const char* path);
// Whether path is a directory, also behind a link.
bool esDirectorio(const char* path);
// Whether nobody but the file's owner may read path: 1 = only the owner, 0 = others may,
// -1 = it cannot be examined (OS error set). On Win32 an access list is judged: 1 when no
// entry lets anyone read the file but its owner, this user, the system and the
// administrators; a file without one may be read by everyone. escritura: the same of
// writing it (changing it, its access list or its owner, on Win32) instead of reading it.
int soloDelDueno(const char* path, bool escritura = false);

// ---- console ----
// The program's arguments in UTF-8 (POSIX: argv as given; Win32: copies made from the wide
// command line, or argv when it does not match), alive until the process ends.
char** argumentos(int argc, char** argv);
// Overwrites arg (not null) and every other copy of it that the process list may show.
void borraArgumento(char* arg);
// n bytes to standard output or standard error as they are, after what stdio holds for the
// stream, in one system write (a short one continues with the rest). true = all written.
bool escribeSalida(const char* datos, std::size_t n);
bool escribeError(const char* datos, std::size_t n);
// A write to a closed standard output fails instead of ending the process (POSIX: SIGPIPE
// ignored; Win32: already so).
void protegeSalida();
// From now on the first stop request (SIGTERM, SIGINT; Ctrl+C, Ctrl+Break, a closed
// console) is only noted; a second one ends the process. esperaParada waits up to ms for
// one; true when one has come, now or before.
void atiendeParada();
bool esperaParada(int ms);
// Waits for one key when standard input is a terminal; returns at once otherwise.
void pausa();
// Whether standard stream flujo (0 input, 1 output, 2 error) is a terminal (Win32: a
// console); the columns of the terminal on standard error, 0 when unknown.
bool esTerminal(int flujo);
int columnas();
// Shows aviso on standard error and reads one line from the terminal on standard input
// without echo into buf (n > 0 bytes). false, with buf wiped, when input is no terminal, at
// its end, on an error, or when the line does not fit.
bool leeOculto(const char* aviso, char* buf, std::size_t n);

// ---- keys (cripto.cpp) ----
// PBKDF2 with HMAC-SHA256 (RFC 8018) of the n bytes of clave and the lenSal bytes of sal,
// iteraciones rounds (at least 1), into lenSalida bytes of salida. false on any failure.
bool pbkdf2Sha256(const void* clave, std::size_t n, const void* sal, std::size_t lenSal,
                  std::uint32_t iteraciones, unsigned char* salida, std::size_t lenSalida);
// n bytes from the system's cryptographic random source. false on failure.
bool azarSeguro(void* p, std::size_t n);

// ---- TLS (tls.cpp) ----
// A context holds what every connection of one side shares: a server's certificate chain
// and key, or a client's trusted authorities and the session it may resume. A session is
// one connection's TLS over a connected non-blocking socket; it is used by one thread at a
// time, and a context may serve several sessions on several threads at once.
struct ContextoTls;
struct SesionTls;
// Whether this build speaks TLS at all (a client's context), and whether it serves it (a
// server's context).
bool tlsDisponible();
bool tlsSirve();
// A server's context from the PEM chain in certificado and the PEM key in clave (TLS 1.2 at
// least, no renegotiation, no compression). null with *error set when a file cannot be read
// or the key does not match the certificate.
ContextoTls* tlsServidor(const char* certificado, const char* clave, std::string* error);
// A client's context that trusts the system's authorities, or only those of caFile when it
// is neither null nor "". null with *error set.
ContextoTls* tlsCliente(const char* caFile, std::string* error);
void tlsLibera(ContextoTls* c);
// A session over s, as the server or the client of c; host (client only) is the name or
// address the certificate must carry. null on failure, *error set.
SesionTls* tlsSesion(ContextoTls* c, mk_sock_t s, const char* host, std::string* error);
// One step of the handshake, waiting up to esperaMs for the peer: 1 done; kEspera not yet;
// kError failed (*error says why).
int tlsSaluda(SesionTls* t, int esperaMs, std::string* error);
// As envia and recibe, inside the session (recibe: 0 = the peer closed).
int tlsEnvia(SesionTls* t, const void* p, int n, int esperaMs);
int tlsRecibe(SesionTls* t, void* p, int n, int esperaMs);
// Frees the session (a close_notify goes out when the socket takes it at once).
void tlsCierra(SesionTls* t);
// What the peer showed, after the handshake.
struct ParTls {
  unsigned char huella[32] = {};   // SHA-256 of its certificate (DER)
  bool conHuella = false;          // a certificate was shown
  bool confiable = false;          // an authority trusted vouches for it and its names match
  bool caducado = false;           // outside its validity now
  bool reanudada = false;          // the session was resumed
  std::string motivo;              // why it is not trusted, "" when it is
  std::string version;             // "TLSv1.3"
};
bool tlsPar(SesionTls* t, ParTls* par);
// Files of a server's settings: "" when certificado and clave make a usable pair; else
// why not. *caduca: seconds from now to the end of the certificate's validity (negative:
// expired).
std::string tlsExamina(const char* certificado, const char* clave, std::int64_t* caduca);
// A new key (ECDSA P-256) into clave, created with mode 600, and a certificate signed by
// it for nombres (host names, or IPv4/IPv6 addresses) valid for dias days into certificado.
// "" when both are written; else why not (nothing left under either name).
std::string tlsCreaCertificado(const char* certificado, const char* clave,
                               const std::vector<std::string>& nombres, int dias);
// SHA-256 of the first certificate of the PEM file; false when it cannot be read.
bool tlsHuellaFichero(const char* certificado, unsigned char huella[32]);

}   // namespace plat

#endif
