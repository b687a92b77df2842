/* The host's message log. The host's library exports err(); the stand-in
 * library (libmodrak / MODRAK.dll) adds a sink hook so tools and tests can
 * receive every message fully formatted. */
#ifndef ZYLTORM_HOSTLOG_H
#define ZYLTORM_HOSTLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(MODRAK_BUILD)
#define MODRAK_API __declspec(dllexport)
#else
#define MODRAK_API __declspec(dllimport)
#endif
#define MODRAK_CALL __cdecl
#else
#define MODRAK_API __attribute__((visibility("default")))
#define MODRAK_CALL
#endif

enum { HOSTLOG_LEVEL_NORMAL = 8, HOSTLOG_LEVEL_NOTICE = 32 };

/* Logs one message: a level and a printf-style format with its arguments.
 * Never fails the caller. Not libc's err(3): see hostlog/modrak.map. */
MODRAK_API void MODRAK_CALL err(int32_t level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

typedef void (*modrak_sink)(int32_t level, const char *message, void *user);

/* Routes every later message to sink (formatted, without newline); a null
 * sink restores the default: one line per message on standard error. */
MODRAK_API void MODRAK_CALL modrak_set_sink(modrak_sink sink, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ZYLTORM_HOSTLOG_H */
