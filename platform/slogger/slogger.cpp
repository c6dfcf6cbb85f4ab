#include "slogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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
  std::fputs(line, stderr);
}
