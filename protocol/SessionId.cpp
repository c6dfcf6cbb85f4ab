#include "SessionId.h"

#include <limits>

std::optional<SessionId> SessionId::parse(std::string_view text) {
  if (text.empty() || text == "1") return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // id + 1 must still be an int32; checked per digit so long texts cannot
    // overflow the accumulator.
    if (value >= std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return SessionId(std::string(text), static_cast<int32_t>(value));
}

std::string SessionId::workerIdentity() const { return std::to_string(int64_t{value_} + 1); }

std::string SessionId::areaPath() const { return "/dev/shm/" + text_; }

std::string SessionId::workerLogName() const { return "worker_" + text_ + ".log"; }
