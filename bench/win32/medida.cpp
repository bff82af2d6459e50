// Win32 side of the benchmarks' process figures: GetProcessTimes; descendants are not
// summed up by the system, so that figure is missing.
#include "medida.h"

#include <windows.h>

namespace medida {

namespace {

double segundos(HANDLE h) {
  FILETIME creado, fin, nucleo, usuario;
  if (!GetProcessTimes(h, &creado, &fin, &nucleo, &usuario)) return -1;
  ULARGE_INTEGER k, u;
  k.LowPart = nucleo.dwLowDateTime;
  k.HighPart = nucleo.dwHighDateTime;
  u.LowPart = usuario.dwLowDateTime;
  u.HighPart = usuario.dwHighDateTime;
  return static_cast<double>(k.QuadPart + u.QuadPart) / 1e7;   // 100 ns units
}

}   // namespace

long pidPropio() { return static_cast<long>(GetCurrentProcessId()); }

double cpuDe(long pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return -1;
  double s = segundos(h);
  CloseHandle(h);
  return s;
}

double cpuPropio() { return segundos(GetCurrentProcess()); }

double cpuHilo() {
  FILETIME creado, fin, nucleo, usuario;
  if (!GetThreadTimes(GetCurrentThread(), &creado, &fin, &nucleo, &usuario)) return -1;
  ULARGE_INTEGER k, u;
  k.LowPart = nucleo.dwLowDateTime;
  k.HighPart = nucleo.dwHighDateTime;
  u.LowPart = usuario.dwLowDateTime;
  u.HighPart = usuario.dwHighDateTime;
  return static_cast<double>(k.QuadPart + u.QuadPart) / 1e7;
}

double cpuHijos() { return -1; }

bool cambiosContexto(long*, long*) { return false; }

}   // namespace medida
