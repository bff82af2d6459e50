#include "proceso.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const int kPasoMs = 10;
const int kGraciaMs = 5000;   // how long termina() lets a child end on SIGTERM

}   // namespace

#if defined(_WIN32)

namespace {

std::wstring ancho(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 1u, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0u);
  return w;
}

// One argument quoted so that the child's runtime (CommandLineToArgvW rules) reads it back
// as it stands: backslashes double only in front of a quote.
void anadeArgumento(std::wstring* linea, const std::wstring& a) {
  if (!linea->empty()) *linea += L' ';
  *linea += L'"';
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    *linea += std::wstring(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    barras = 0;
    *linea += c;
  }
  *linea += std::wstring(barras * 2, L'\\');
  *linea += L'"';
}

HANDLE abreHeredable(const std::wstring& path, bool escribir) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), escribir ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     escribir ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}   // namespace

struct ProcesoHijo::Impl {
  HANDLE proceso = nullptr;
  DWORD id = 0;
  bool terminado = false;
  int codigo = -1;
};

ProcesoHijo::ProcesoHijo(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& dir, const std::string& salida,
                         const std::string& errores)
    : impl_(new Impl) {
  std::wstring wexe = ancho(exe);
  for (wchar_t& c : wexe)
    if (c == L'/') c = L'\\';
  std::wstring linea;
  anadeArgumento(&linea, wexe);
  for (const std::string& a : args) anadeArgumento(&linea, ancho(a));
  HANDLE in = abreHeredable(L"NUL", false);
  HANDLE out = abreHeredable(ancho(salida), true);
  HANDLE err = abreHeredable(ancho(errores), true);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::wstring wdir = ancho(dir);
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessW(wexe.c_str(), &linea[0], nullptr, nullptr, TRUE, 0, nullptr, wdir.c_str(), &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    impl_->proceso = pi.hProcess;
    impl_->id = pi.dwProcessId;
  }
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

bool ProcesoHijo::lanzado() const { return impl_->proceso != nullptr; }

long ProcesoHijo::pid() const { return lanzado() ? static_cast<long>(impl_->id) : -1; }

int ProcesoHijo::espera(int ms) {
  if (!lanzado()) return -1;
  if (!impl_->terminado) {
    if (WaitForSingleObject(impl_->proceso, static_cast<DWORD>(ms < 0 ? 0 : ms)) != WAIT_OBJECT_0)
      return -1;
    DWORD c = 0;
    GetExitCodeProcess(impl_->proceso, &c);
    impl_->codigo = static_cast<int>(c);
    impl_->terminado = true;
  }
  return impl_->codigo;
}

bool ProcesoHijo::pideParada() { return false; }

void ProcesoHijo::termina() {
  if (!vivo()) return;
  TerminateProcess(impl_->proceso, 1);
  espera(kGraciaMs);
}

void ProcesoHijo::mata() { termina(); }

ProcesoHijo::~ProcesoHijo() {
  termina();
  if (impl_->proceso) CloseHandle(impl_->proceso);
  delete impl_;
}

#else

struct ProcesoHijo::Impl {
  pid_t pid = -1;
  bool terminado = false;
  int codigo = -1;
};

ProcesoHijo::ProcesoHijo(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& dir, const std::string& salida,
                         const std::string& errores)
    : impl_(new Impl) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t p = fork();
  if (p == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = open("/dev/null", O_RDONLY);
    int out = open(salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errores.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(127);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  impl_->pid = p > 0 ? p : -1;
}

bool ProcesoHijo::lanzado() const { return impl_->pid > 0; }

long ProcesoHijo::pid() const { return static_cast<long>(impl_->pid); }

int ProcesoHijo::espera(int ms) {
  if (!lanzado()) return -1;
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!impl_->terminado) {
    int estado = 0;
    pid_t r = waitpid(impl_->pid, &estado, WNOHANG);
    if (r == impl_->pid) {
      impl_->terminado = true;
      impl_->codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
      break;
    }
    if (r < 0) {   // nothing to wait for any more
      impl_->terminado = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= fin) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPasoMs));
  }
  return impl_->codigo;
}

bool ProcesoHijo::pideParada() { return vivo() && kill(impl_->pid, SIGTERM) == 0; }

void ProcesoHijo::termina() {
  if (!vivo()) return;
  kill(impl_->pid, SIGTERM);
  if (espera(kGraciaMs) < 0) {
    kill(impl_->pid, SIGKILL);
    espera(kGraciaMs);
  }
}

void ProcesoHijo::mata() {
  if (!vivo()) return;
  kill(impl_->pid, SIGKILL);
  espera(kGraciaMs);
}

ProcesoHijo::~ProcesoHijo() {
  termina();
  delete impl_;
}

#endif

bool ProcesoHijo::vivo() { return lanzado() && espera(0) < 0 && !impl_->terminado; }
