// Export macro of the Brondel transfer library.
#ifndef BRONDEL_EXPORT_H
#define BRONDEL_EXPORT_H

#if defined(_WIN32)
#if defined(BRONDEL_BUILDING)
#define BRONDEL_API __declspec(dllexport)
#else
#define BRONDEL_API __declspec(dllimport)
#endif
#else
#define BRONDEL_API __attribute__((visibility("default")))
#endif

#endif
