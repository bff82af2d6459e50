// What tests need of the system beyond the neutral headers: special files and process
// command lines.
#ifndef SISTEMA_PRUEBA_H
#define SISTEMA_PRUEBA_H

#include <string>
#include <vector>

#include "mardek_port.h"

// A TCP connection to 127.0.0.1:puerto from the loopback address origen (such as
// "127.0.0.2"), blocking until connected; the caller adopts it (Csock_cl::adopta).
// MK_SOCK_INVALIDO on failure.
mk_sock_t conectaDesde(const char* origen, int puerto);
// The local port of a connected socket; -1 when it cannot be read.
int puertoLocalDe(mk_sock_t s);
// Closes s so that the peer gets a reset (SO_LINGER with a zero time) instead of an end.
void cierraConReset(mk_sock_t s);

// Lowers this process's open-descriptor limit, soft and hard, to n. false where that cannot
// be done (Windows has no such limit); the caller then skips its case.
bool limitaDescriptores(int n);

// Makes a FIFO at path. false where the platform has none (Windows) or on failure; the
// caller then skips its case.
bool creaFifo(const std::string& path);

// The command line of process pid as process lists show it, each argument followed by a
// NUL: /proc/<pid>/cmdline on Linux, the command line in the process's start-up block on
// Windows (split as its runtime would). false where it cannot be read.
bool lineaDeOrdenes(long pid, std::string* out);

// Points standard output at a pipe that nobody reads while it lives, then puts it back.
// ok() is false where this cannot be arranged (Windows: a write there fails anyway).
class SalidaSinLector {
public:
  SalidaSinLector();
  ~SalidaSinLector();
  bool ok() const { return guardada_ >= 0; }

private:
  int guardada_;
  SalidaSinLector(const SalidaSinLector&) = delete;
  SalidaSinLector& operator=(const SalidaSinLector&) = delete;
};

// Makes every file write of this process that would pass bytes fail as a full disk would
// while it lives (RLIMIT_FSIZE, with SIGXFSZ ignored), then puts both back. ok() is false
// where this cannot be arranged (Windows).
class DiscoLleno {
public:
  explicit DiscoLleno(long long bytes);
  ~DiscoLleno();
  bool ok() const { return ok_; }

private:
  bool ok_;
  unsigned long long antes_[2];
  void (*senal_)(int);
  DiscoLleno(const DiscoLleno&) = delete;
  DiscoLleno& operator=(const DiscoLleno&) = delete;
};

// Lets only the file's owner read and write path (privado), or also everyone else read it:
// mode 600 or 644 on POSIX, an access list of that meaning on Windows. true = done; false
// also where the system keeps another list than the one set (Wine shows the POSIX mode
// bits), and the caller then skips its case.
bool hazPrivado(const std::string& path, bool privado);
// The same, with others let write it too (POSIX 0666; Windows: everyone may read and write).
bool hazEscribible(const std::string& path);

// Sets an environment variable of this process (valor null: removes it); children started
// afterwards inherit it.
void ponEntorno(const std::string& nombre, const char* valor);

// Whether this Windows program runs under Wine rather than on Windows: Wine gives every
// program it starts WINECONFIGDIR (its prefix). Always false on POSIX.
bool bajoWine();

// Runs exe with args in dir on a new pseudo-terminal (its standard input, output and error),
// writes entrada to it once the text espera has appeared in what it wrote (at once when
// espera is empty), and collects its output until it ends, for at most ms. *codigo: its exit
// code, -1 when it had to be ended. false where the platform has no pseudo-terminals
// (Windows) or the run could not be set up; the caller then skips its case.
bool ejecutaEnTerminal(const std::string& exe, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& espera,
                       const std::string& entrada, int ms, int* codigo, std::string* salida);

// Runs exe with args as ProcesoHijo does, its address space limited to megas MiB
// (RLIMIT_AS, through the shell's ulimit), and waits up to ms: its exit code (128 + the
// signal that ended it; -1 when it had to be ended). -2 where that cannot be arranged
// (Windows; a build with a sanitizer, which reserves more address space than any such
// limit leaves): the caller then skips its case.
int ejecutaConMemoria(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir, const std::string& salida, const std::string& errores,
                      long megas, int ms);

#endif
