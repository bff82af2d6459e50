// Export macro of the Mardek support library.
#ifndef MARDEK_EXPORT_H
#define MARDEK_EXPORT_H

#if defined(_WIN32)
#if defined(MARDEK_BUILDING)
#define MARDEK_API __declspec(dllexport)
#else
#define MARDEK_API __declspec(dllimport)
#endif
#else
#define MARDEK_API __attribute__((visibility("default")))
#endif

// MinGW's C++ formats through its own C99 printf (__USE_MINGW_ANSI_STDIO, set by libstdc++),
// so "%zu" and "%lld" are right there too; plain "printf" would check msvcrt's dialect.
#if defined(__MINGW32__)
#define MARDEK_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define MARDEK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MARDEK_PRINTF(fmt, args)
#endif

#endif
