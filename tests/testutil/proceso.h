// A program run as a child process, without a shell, the same way on every platform.
#ifndef PROCESO_H
#define PROCESO_H

#include <string>
#include <vector>

class ProcesoHijo {
public:
  // Starts exe with args (UTF-8, each reaching the program as it stands) in the directory
  // dir, standard input empty, standard output and error into the files salida and errores
  // (created or truncated). lanzado() tells whether it started.
  ProcesoHijo(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
              const std::string& salida, const std::string& errores);
  ~ProcesoHijo();   // ends a child that still runs (termina)

  bool lanzado() const;
  long pid() const;   // the child's process id; -1 when it did not start
  bool vivo();        // started and not ended yet
  // Waits up to ms for the end: its exit code (128 + the signal when a signal ended it),
  // or -1 when it still runs or never started.
  int espera(int ms);
  // Sends the child a stop request (SIGTERM) and returns at once. false where another
  // process's stop request cannot be sent (Windows: Ctrl+C reaches only the processes of
  // one's own console).
  bool pideParada();
  // Ends a child that still runs (SIGTERM, then SIGKILL after a while; TerminateProcess on
  // Windows) and waits for it.
  void termina();
  // Ends a child that still runs at once, with no chance to clean up (SIGKILL;
  // TerminateProcess on Windows), and waits for it: a process that crashed.
  void mata();

private:
  struct Impl;
  Impl* impl_;
  ProcesoHijo(const ProcesoHijo&) = delete;
  ProcesoHijo& operator=(const ProcesoHijo&) = delete;
};

#endif
