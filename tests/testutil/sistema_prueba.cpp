#include "sistema_prueba.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>

#include <cstdlib>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <cstdio>

#include <fstream>
#include <sstream>
#endif

#include <cstring>

#include "proceso.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PRUEBA_CON_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PRUEBA_CON_SANITIZER 1
#endif
#endif

mk_sock_t conectaDesde(const char* origen, int puerto) {
  sockaddr_in desde;
  sockaddr_in hacia;
  std::memset(&desde, 0, sizeof desde);
  std::memset(&hacia, 0, sizeof hacia);
  desde.sin_family = AF_INET;
  hacia.sin_family = AF_INET;
  hacia.sin_port = htons(static_cast<unsigned short>(puerto));
  if (inet_pton(AF_INET, origen, &desde.sin_addr) != 1 ||
      inet_pton(AF_INET, "127.0.0.1", &hacia.sin_addr) != 1)
    return MK_SOCK_INVALIDO;
  mk_sock_t s = static_cast<mk_sock_t>(::socket(AF_INET, SOCK_STREAM, 0));
  if (s == MK_SOCK_INVALIDO) return s;
  if (::bind(s, reinterpret_cast<sockaddr*>(&desde), sizeof desde) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&hacia), sizeof hacia) != 0) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
    return MK_SOCK_INVALIDO;
  }
  // Non-blocking, as the sockets of Csock_cl are.
#if defined(_WIN32)
  u_long si = 1;
  ::ioctlsocket(s, FIONBIO, &si);
#else
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
  return s;
}

int puertoLocalDe(mk_sock_t s) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  socklen_t l = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

void cierraConReset(mk_sock_t s) {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
#if defined(_WIN32)
  ::closesocket(s);
#else
  ::close(s);
#endif
}

bool limitaDescriptores(int n) {
#if defined(_WIN32)
  (void)n;
  return false;
#else
  rlimit l;
  l.rlim_cur = static_cast<rlim_t>(n);
  l.rlim_max = static_cast<rlim_t>(n);
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
#endif
}

bool creaFifo(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return false;   // no FIFOs in the Windows file system
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

#if defined(_WIN32)

namespace {

// What process lists read: the command line in the start-up block (PEB) of the process.
bool leeLineaPeb(HANDLE h, std::wstring* out) {
  typedef NTSTATUS(NTAPI * Consulta)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  Consulta consulta = reinterpret_cast<Consulta>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION pbi;
  if (!consulta || consulta(h, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != 0)
    return false;
  PEB peb;
  RTL_USER_PROCESS_PARAMETERS params;
  if (!ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, nullptr))
    return false;
  std::wstring w(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!w.empty() &&
      !ReadProcessMemory(h, params.CommandLine.Buffer, &w[0], params.CommandLine.Length, nullptr))
    return false;
  *out = w;
  return true;
}

}   // namespace

bool lineaDeOrdenes(long pid, std::string* out) {
  HANDLE h =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  std::wstring linea;
  bool ok = leeLineaPeb(h, &linea);
  CloseHandle(h);
  if (!ok) return false;
  // Split as the program's runtime would, and join with NULs as Linux shows it.
  out->clear();
  // shell32 only here: linked into every test program it would slow down their threads.
  typedef LPWSTR*(WINAPI * Separa)(LPCWSTR, int*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  Separa separa = shell ? reinterpret_cast<Separa>(reinterpret_cast<void (*)()>(
                              GetProcAddress(shell, "CommandLineToArgvW")))
                        : nullptr;
  if (!separa) return false;
  int n = 0;
  LPWSTR* args = linea.empty() ? nullptr : separa(linea.c_str(), &n);
  for (int i = 0; i < n; ++i) {
    int k = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(k > 0 ? static_cast<std::size_t>(k) : 1u, '\0');
    if (k > 0) WideCharToMultiByte(CP_UTF8, 0, args[i], -1, &s[0], k, nullptr, nullptr);
    out->append(s.c_str());
    out->push_back('\0');
  }
  if (args) LocalFree(args);
  return true;
}

#else

bool lineaDeOrdenes(long pid, std::string* out) {
  if (::access("/proc/self/cmdline", R_OK) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

#endif

#if defined(_WIN32)
SalidaSinLector::SalidaSinLector() : guardada_(-1) {}
SalidaSinLector::~SalidaSinLector() {}
#else
SalidaSinLector::SalidaSinLector() : guardada_(-1) {
  std::fflush(stdout);
  int p[2];
  if (::pipe(p) != 0) return;
  guardada_ = ::dup(STDOUT_FILENO);
  ::close(p[0]);
  if (guardada_ < 0 || ::dup2(p[1], STDOUT_FILENO) < 0) {
    if (guardada_ >= 0) ::close(guardada_);
    guardada_ = -1;
  }
  ::close(p[1]);
}

SalidaSinLector::~SalidaSinLector() {
  if (guardada_ < 0) return;
  ::dup2(guardada_, STDOUT_FILENO);
  ::close(guardada_);
}
#endif

#if defined(_WIN32)
void ponEntorno(const std::string& nombre, const char* valor) {
  SetEnvironmentVariableA(nombre.c_str(), valor);
  _putenv_s(nombre.c_str(), valor ? valor : "");
}

bool ejecutaEnTerminal(const std::string&, const std::vector<std::string>&, const std::string&,
                       const std::string&, const std::string&, int, int*, std::string*) {
  return false;   // no pseudo-terminals: a console cannot be handed to a child here
}
#else
void ponEntorno(const std::string& nombre, const char* valor) {
  if (valor)
    ::setenv(nombre.c_str(), valor, 1);
  else
    ::unsetenv(nombre.c_str());
}

bool ejecutaEnTerminal(const std::string& exe, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& espera,
                       const std::string& entrada, int ms, int* codigo, std::string* salida) {
  std::vector<std::string> copia;
  copia.push_back(exe);
  copia.insert(copia.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copia) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  winsize w{};
  w.ws_row = 24;
  w.ws_col = 200;
  int maestro = -1;
  pid_t pid = ::forkpty(&maestro, nullptr, nullptr, &w);
  if (pid < 0) return false;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  salida->clear();
  bool enviada = false;
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!enviada && salida->find(espera) != std::string::npos) {
      if (::write(maestro, entrada.data(), entrada.size()) < 0) break;
      enviada = true;
    }
    if (std::chrono::steady_clock::now() >= fin) break;
    pollfd p{maestro, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(maestro, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;   // EIO: every end of the terminal's other side has closed
    salida->append(buf, static_cast<std::size_t>(n));
  }
  int estado = 0;
  pid_t hecho = ::waitpid(pid, &estado, WNOHANG);
  if (hecho == 0) {
    // Still running after its output ended or the time ran out: give it a moment, then end it.
    for (int i = 0; i < 50 && hecho == 0; ++i) {
      ::usleep(100000);
      hecho = ::waitpid(pid, &estado, WNOHANG);
    }
    if (hecho == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &estado, 0);
      *codigo = -1;
      ::close(maestro);
      return true;
    }
  }
  ::close(maestro);
  *codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return true;
}
#endif

#if defined(_WIN32)
namespace {

// The file's access list: its user may do anything, and everyone else otros (0: nothing).
bool ponAcceso(const std::string& path, DWORD otros) {
  const bool privado = otros == 0;
  HANDLE t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return false;
  BYTE info[256];
  DWORD k = 0;
  bool ok = GetTokenInformation(t, TokenUser, info, sizeof info, &k) != 0;
  CloseHandle(t);
  if (!ok) return false;
  BYTE todos[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof todos;
  if (!CreateWellKnownSid(WinWorldSid, nullptr, todos, &n)) return false;
  EXPLICIT_ACCESSW e[2] = {};
  e[0].grfAccessPermissions = GENERIC_ALL;
  e[0].grfAccessMode = SET_ACCESS;
  e[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e[0].Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(info)->User.Sid);
  e[1] = e[0];
  e[1].grfAccessPermissions = otros;
  e[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(todos);
  PACL acl = nullptr;
  if (SetEntriesInAclW(privado ? 1 : 2, e, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring w(path.begin(), path.end());
  DWORD r = SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  if (r != ERROR_SUCCESS) return false;
  // Wine keeps the POSIX mode bits of the file and shows them as its access list: a list
  // set here may not be the one read back. Then the file is not what the caller asked for.
  PACL leida = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &leida, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool igual = leida && leida->AceCount == static_cast<WORD>(privado ? 1 : 2);
  LocalFree(sd);
  return igual;
}

}   // namespace

bool hazPrivado(const std::string& path, bool privado) {
  return ponAcceso(path, privado ? 0 : GENERIC_READ);
}
bool hazEscribible(const std::string& path) {
  return ponAcceso(path, GENERIC_READ | GENERIC_WRITE);
}
#else
bool hazPrivado(const std::string& path, bool privado) {
  return ::chmod(path.c_str(), privado ? 0600 : 0644) == 0;
}
bool hazEscribible(const std::string& path) { return ::chmod(path.c_str(), 0666) == 0; }
#endif

#if defined(_WIN32)
DiscoLleno::DiscoLleno(long long bytes) : ok_(false), antes_{0, 0}, senal_(nullptr) { (void)bytes; }
DiscoLleno::~DiscoLleno() {}
#else
DiscoLleno::DiscoLleno(long long bytes) : ok_(false), antes_{0, 0}, senal_(nullptr) {
  rlimit r;
  if (::getrlimit(RLIMIT_FSIZE, &r) != 0) return;
  antes_[0] = r.rlim_cur;
  antes_[1] = r.rlim_max;
  senal_ = ::signal(SIGXFSZ, SIG_IGN);   // a write past the limit then fails with EFBIG
  r.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  if (!ok_) ::signal(SIGXFSZ, senal_);
}

DiscoLleno::~DiscoLleno() {
  if (!ok_) return;
  rlimit r;
  r.rlim_cur = static_cast<rlim_t>(antes_[0]);
  r.rlim_max = static_cast<rlim_t>(antes_[1]);
  ::setrlimit(RLIMIT_FSIZE, &r);
  ::signal(SIGXFSZ, senal_);
}
#endif

bool bajoWine() { return kNombresWindows && std::getenv("WINECONFIGDIR") != nullptr; }

#if defined(_WIN32) || defined(PRUEBA_CON_SANITIZER)
int ejecutaConMemoria(const std::string&, const std::vector<std::string>&, const std::string&,
                      const std::string&, const std::string&, long, int) {
  return -2;
}
#else
int ejecutaConMemoria(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir, const std::string& salida, const std::string& errores,
                      long megas, int ms) {
  std::vector<std::string> a = {
      "-c", "ulimit -v " + std::to_string(megas * 1024) + " && exec \"$0\" \"$@\"", exe};
  a.insert(a.end(), args.begin(), args.end());
  ProcesoHijo p("/bin/sh", a, dir, salida, errores);
  return p.espera(ms);
}
#endif
