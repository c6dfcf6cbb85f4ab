// The NAL units of an H.264 Annex B byte stream, for the layers that look
// into access units. Header-only, as the rest of platform/common.
#ifndef PLATFORM_COMMON_ANNEXB_H
#define PLATFORM_COMMON_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace annexb {

// Calls unit(payload, size) for each NAL unit of d[0, n) in order: payload
// begins with the unit's header byte; the start code (00 00 01, or 00 00 00
// 01) and zeros trailing the unit are not part of it. Bytes before the first
// start code belong to no unit. Stops when unit returns false.
template <class Unit>
void forEachUnit(const uint8_t* d, size_t n, Unit&& unit) {
  if (d == nullptr) return;
  const uint8_t* const end = d + n;
  const uint8_t* start = nullptr;  // payload of the unit being scanned
  const uint8_t* at = d;
  while (end - at >= 3) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(at, 0, end - at - 2));
    if (zero == nullptr) break;
    if (zero[1] != 0 || zero[2] != 1) {
      at = zero + 1;
      continue;
    }
    if (start != nullptr) {
      const uint8_t* last = zero;
      while (last > start && last[-1] == 0) --last;
      if (!unit(start, static_cast<size_t>(last - start))) return;
    }
    start = zero + 3;
    at = start;
  }
  if (start != nullptr && start < end) unit(start, static_cast<size_t>(end - start));
}

}  // namespace annexb

#endif
