// Special files for tests that check how regular-file-only code treats them.
#ifndef ESPECIALES_H
#define ESPECIALES_H

#include <string>

// Makes a FIFO at path. false where the platform has none (Windows) or on failure; the
// caller then skips its case.
bool creaFifo(const std::string& path);

// The command line of process pid as process lists show it, each argument followed by a
// NUL: /proc/<pid>/cmdline on Linux, the command line in the process's start-up block on
// Windows (split as its runtime would). false where it cannot be read.
bool lineaDeOrdenes(long pid, std::string* out);

#endif
