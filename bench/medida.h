// Process figures for the benchmarks, one implementation per platform (bench/posix,
// bench/win32). A figure the platform cannot give is -1.
#ifndef BENCH_MEDIDA_H
#define BENCH_MEDIDA_H

namespace medida {

long pidPropio();         // this process's id
double cpuDe(long pid);   // CPU seconds (user and system) a process has used so far
double cpuPropio();       // the same for this process, all its threads
double cpuHilo();         // the same for the calling thread alone
double cpuHijos();        // the same for its ended and waited-for descendants
// Context switches of this process so far, all its threads (ended ones too): the times a
// thread gave up the processor to wait (voluntary) and was taken off it (involuntary).
bool cambiosContexto(long* voluntarios, long* involuntarios);

}   // namespace medida

#endif
