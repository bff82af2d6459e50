/*
 * Makes a FIFO or checks that /proc/self/cmdline can be read; under Windows both functions simply
 * answer false.
 */
#include "especiales.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

bool creaFifo(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return false;   // no FIFOs in the Windows file system
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool hayProcCmdline() {
#if defined(_WIN32)
  return false;
#else
  return ::access("/proc/self/cmdline", R_OK) == 0;
#endif
}
