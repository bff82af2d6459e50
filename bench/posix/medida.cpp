// POSIX side of the benchmarks' process figures: /proc and getrusage.
#include "medida.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace medida {

namespace {

double segundos(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}   // namespace

long pidPropio() { return static_cast<long>(getpid()); }

double cpuDe(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char linea[2048];
  std::size_t n = std::fread(linea, 1, sizeof linea - 1, f);
  std::fclose(f);
  linea[n] = '\0';
  const char* p = std::strrchr(linea, ')');   // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuPropio() {
  rusage r;
  return getrusage(RUSAGE_SELF, &r) == 0 ? segundos(r) : -1;
}

double cpuHilo() {
  rusage r;
  return getrusage(RUSAGE_THREAD, &r) == 0 ? segundos(r) : -1;
}

bool cambiosContexto(long* voluntarios, long* involuntarios) {
  rusage r;
  if (getrusage(RUSAGE_SELF, &r) != 0) return false;
  *voluntarios = r.ru_nvcsw;
  *involuntarios = r.ru_nivcsw;
  return true;
}

double cpuHijos() {
  rusage r;
  return getrusage(RUSAGE_CHILDREN, &r) == 0 ? segundos(r) : -1;
}

}   // namespace medida
