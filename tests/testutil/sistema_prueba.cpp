#include "sistema_prueba.h"

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <sstream>
#endif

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

}  // namespace

bool lineaDeOrdenes(long pid, std::string* out) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                         static_cast<DWORD>(pid));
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
DiscoLleno::DiscoLleno(long long bytes) : ok_(false), antes_{0, 0}, senal_(nullptr) {
  (void)bytes;
}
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
