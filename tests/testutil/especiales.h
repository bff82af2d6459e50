// Special files for tests that check how regular-file-only code treats them.
#ifndef ESPECIALES_H
#define ESPECIALES_H

#include <string>

// Makes a FIFO at path. false where the platform has none (Windows) or on failure; the
// caller then skips its case.
bool creaFifo(const std::string& path);

// Whether /proc/<pid>/cmdline shows the command line of a child process by its id: Linux.
// Not on Windows, and not under Wine either, whose /proc is Linux's, with other ids.
bool hayProcCmdline();

#endif
