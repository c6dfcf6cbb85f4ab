// The /proc/<pid>/stat line parser: any line, with an uptime of up to some
// sixteen months in hundredths of a second and any tick rate. The name
// stays inside its field and zero-terminated, and the CPU figure is a
// finite, non-negative percentage.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProcInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = sizeof(uint32_t) + 1;
  if (size < kHeader + 1) return 0;
  uint32_t hundredths;
  std::memcpy(&hundredths, data, sizeof(hundredths));
  const double uptime = hundredths / 100.0;
  const long ticks = static_cast<long>(data[sizeof(uint32_t)]) * 4 - 100;  // 100 Hz, or <= 0
  const std::string line(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  util::procinfo info{};
  const int rc = util::parse_proc_stat(line, uptime, ticks, &info);
  if (rc != 0 && rc != -1) std::abort();
  if (rc == -1 && info.pid != -1) std::abort();
  if (std::memchr(info.comm, '\0', sizeof(info.comm)) == nullptr) std::abort();
  if (rc == 0 && !(std::isfinite(info.cpu) && info.cpu >= 0.0)) std::abort();
  return 0;
}
