// Shared test helpers: temporary directories, files, and a capture of the process log.
#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "C_app.h"
#include "C_log.h"

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() + "/" + nombre
  std::string file(const std::string& nombre) const;

private:
  std::string path_;
};

// Paths are UTF-8, as everywhere in the support layer (on Windows too).
void escribeFichero(const std::string& path, const std::string& datos);
std::string leeFichero(const std::string& path);   // "" when missing
bool existeFichero(const std::string& path);
// Whether s has the console's time form "YYYY-MM-DD hh:mm:ss" (digits, separators in place).
bool esHora(const std::string& s);
// Deterministic pseudo-random bytes.
std::string bytesAzar(std::size_t n, std::uint32_t semilla = 1);
// A port on 127.0.0.1 that nothing listens on now, for a server program that a test starts on
// it; -1 when none was found. Drawn at random below the range the system hands out to outgoing
// connections (32768 and up on Linux, 49152 and up on Windows): a port taken from that range and
// let go again can become any test's client end before the server binds it.
int puertoLibre();

// Becomes the process's application while it lives and keeps every log line.
class LogCapture : public C_app, public C_escucha_log {
public:
  LogCapture();
  ~LogCapture() override;
  void on_log(std::int64_t tiempo, const char* tag, const char* texto) override;
  std::vector<std::string> lineas() const;                         // texts, in order
  std::vector<std::string> lineas(const std::string& tag) const;   // texts of one tag
  std::vector<std::string> tags() const;
  // Waits up to ms for a line with this text; true when it came.
  bool espera(const std::string& texto, int ms) const;
  void limpia();

private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> lineas_;
};

#endif
