#include "slogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Per thread: a back end reports a refusal on the thread that asked for it.
thread_local char lastError[1024];

}  // namespace

extern "C" void slogger_init_slot(SLogSlot* slot, const char* tag, int debug) {
  if (slot == nullptr) return;
  slot->debug = debug ? 1 : 0;
  std::memset(slot->tag, 0, sizeof(slot->tag));
  if (tag != nullptr) std::strncpy(slot->tag, tag, sizeof(slot->tag) - 1);
}

extern "C" void slogger_log(void* logger, int level, const char* format, ...) {
  const auto* slot = static_cast<const SLogSlot*>(logger);
  // Errors are always written; trace lines only for a slot with debug on.
  if (level > SLOG_ERROR && (slot == nullptr || !slot->debug)) return;

  // Format into one buffer and write it with one call so that lines from
  // concurrent codecs do not interleave.
  char line[1024];
  int n = std::snprintf(line, sizeof(line), "[%s] %s: ",
                        (slot != nullptr && slot->tag[0] != '\0') ? slot->tag : "backend",
                        level == SLOG_ERROR ? "error" : "trace");
  if (n < 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), format, args);
  va_end(args);
  if (level == SLOG_ERROR) {
    std::snprintf(lastError, sizeof(lastError), "%s", line + n);
    const size_t length = std::strlen(lastError);
    if (length > 0 && lastError[length - 1] == '\n') lastError[length - 1] = '\0';
  }
  std::fputs(line, stderr);
}

extern "C" const char* slogger_last_error(void) { return lastError; }

extern "C" void slogger_clear_last_error(void) { lastError[0] = '\0'; }
