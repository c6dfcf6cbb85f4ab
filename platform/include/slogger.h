// Logging shared by every back-end layer library.
//
// A back-end context carries one SLogSlot; callers pass the slot's address (or
// null for "no context") to slogger_log. Level 0 is an error and is always
// written; level 3 is a trace line and is written only when the slot's debug
// flag is set. Lines go to standard error, prefixed with the slot's tag.
#ifndef PLATFORM_SLOGGER_H
#define PLATFORM_SLOGGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SLogSlot {
  int32_t debug;      // 1: level-3 trace lines are written
  char tag[32];       // NUL-terminated prefix, e.g. "avdec"
} SLogSlot;

enum { SLOG_ERROR = 0, SLOG_TRACE = 3 };

// printf-style. `logger` is the address of an SLogSlot or null.
void slogger_log(void* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Fills a slot: tag copied (truncated), debug flag set.
void slogger_init_slot(SLogSlot* slot, const char* tag, int debug);

// The text of the last error line the calling thread logged since its last
// slogger_clear_last_error (without tag and line end, truncated like the
// line), so that a caller can say why a back end refused; "" when none.
// Valid until the thread logs its next error.
const char* slogger_last_error(void);
void slogger_clear_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
