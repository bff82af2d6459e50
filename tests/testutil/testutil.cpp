/*
 * Gives tests scratch directories, whole-file reads and writes, repeatable bytes, a log recorder
 * and a free port number. File helpers take UTF-8 paths and turn them into filesystem paths on
 * each call. LogCapture registers itself through the shared pointer escucha; on_log then appends
 * under a mutex while a test reads copies or polls with espera. Captures must not overlap, because
 * the destructor sets escucha to null and does not bring back an earlier one.
 */
#include "testutil.h"

#include "Csock_svThread.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> n{0};
  std::random_device rd;
  // create_directory returns true only if it made the directory itself, so a name already taken
  // leads to another draw and no two objects share one.
  for (;;) {
    std::ostringstream nombre;
    nombre << "brondel-test-" << rd() << "-" << n++;
    fs::path p = fs::temp_directory_path() / nombre.str();
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p.generic_u8string();
      break;
    }
  }
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(fs::u8path(path_), ec);
}

std::string TempDir::file(const std::string& nombre) const { return path_ + "/" + nombre; }

void escribeFichero(const std::string& path, const std::string& datos) {
  std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
  f.write(datos.data(), static_cast<std::streamsize>(datos.size()));
}

std::string leeFichero(const std::string& path) {
  std::ifstream f(fs::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool existeFichero(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::u8path(path), ec);
}

bool esHora(const std::string& s) {
  const std::string forma = "0000-00-00 00:00:00";
  if (s.size() != forma.size()) return false;
  // A '0' in forma asks for a digit, other characters must match exactly. Ranges are not checked:
  // "9999-99-99 99:99:99" passes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digito = s[i] >= '0' && s[i] <= '9';
    if (forma[i] == '0' ? !digito : s[i] != forma[i]) return false;
  }
  return true;
}

std::string bytesAzar(std::size_t n, std::uint32_t semilla) {
  std::string s(n, '\0');
  // Xorshift never leaves state 0, so seed 0 becomes 1 and gives the same bytes as seed 1.
  std::uint32_t x = semilla ? semilla : 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

LogCapture::LogCapture() { escucha = this; }

LogCapture::~LogCapture() { escucha = nullptr; }

void LogCapture::on_log(std::int64_t, const char* tag, const char* texto) {
  std::lock_guard<std::mutex> l(m_);
  lineas_.emplace_back(tag, texto);
}

std::vector<std::string> LogCapture::lineas() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<std::string> r;
  for (const auto& p : lineas_) r.push_back(p.second);
  return r;
}

std::vector<std::string> LogCapture::lineas(const std::string& tag) const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<std::string> r;
  for (const auto& p : lineas_)
    if (p.first == tag) r.push_back(p.second);
  return r;
}

std::vector<std::string> LogCapture::tags() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<std::string> r;
  for (const auto& p : lineas_) r.push_back(p.first);
  return r;
}

// Looks before checking the deadline, so ms = 0 still tests once. The lock is released before
// sleeping, which lets on_log add lines.
bool LogCapture::espera(const std::string& texto, int ms) const {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m_);
      for (const auto& p : lineas_)
        if (p.second == texto) return true;
    }
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LogCapture::limpia() {
  std::lock_guard<std::mutex> l(m_);
  lineas_.clear();
}

int puertoLibre() {
  static std::mutex m;
  static std::mt19937 azar(std::random_device{}() ^
                           static_cast<std::uint32_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int intento = 0; intento < 200; ++intento) {
    int p;
    {
      std::lock_guard<std::mutex> g(m);
      p = std::uniform_int_distribution<int>(20000, 32767)(azar);
    }
    Csock_svThread s;
    // Listening successfully proves the port free at that moment only; nothing reserves it for the
    // caller afterwards.
    if (s.liseningThread(p, "127.0.0.1", 1, 41)) return p;
  }
  return -1;
}
