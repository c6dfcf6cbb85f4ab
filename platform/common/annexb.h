// The NAL units of an H.264 Annex B byte stream: the one start-code scanner
// of the project, for the layers and codecs that cut or look into access
// units. Header-only, as the rest of platform/common.
#ifndef PLATFORM_COMMON_ANNEXB_H
#define PLATFORM_COMMON_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace annexb {

// The start code written in front of each NAL unit.
inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// First byte of the next three-byte start code 00 00 01 in [p, end), or end
// (also for an empty or null range). A code cut off by `end` is not found.
// The zero in front of a four-byte code 00 00 00 01 is left to the caller.
inline const uint8_t* findStartCode(const uint8_t* p, const uint8_t* end) {
  if (p == nullptr || end == nullptr) return end;
  while (end - p >= 3) {
    // memchr finds the candidates; most bytes of coded video are not zero.
    const auto* zero =
        static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p - 2)));
    if (zero == nullptr) break;
    if (zero[1] == 0 && zero[2] == 1) return zero;
    p = zero + 1;
  }
  return end;
}

// Length of the start code that d[0, n) begins with: 4 (00 00 00 01),
// 3 (00 00 01), or 0 when it begins with none.
inline size_t startCodeLength(const uint8_t* d, size_t n) {
  if (d == nullptr) return 0;
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
  return 0;
}

// Calls unit(payload, size) for each NAL unit of d[0, n) in order: payload
// begins with the unit's header byte; the start code (00 00 01, or 00 00 00
// 01) and the zeros trailing the unit (before the next start code or the end
// of the data: a NAL unit never ends in a zero byte) are not part of it.
// Bytes before the first start code belong to no unit, and a unit left empty
// (two start codes in a row, zeros only) is not reported. Stops when unit
// returns false.
template <class Unit>
void forEachUnit(const uint8_t* d, size_t n, Unit&& unit) {
  if (d == nullptr) return;
  const uint8_t* const end = d + n;
  const uint8_t* code = findStartCode(d, end);
  while (code != end) {
    const uint8_t* const start = code + 3;
    code = findStartCode(start, end);
    const uint8_t* last = code;
    while (last > start && last[-1] == 0) --last;
    if (last > start && !unit(start, static_cast<size_t>(last - start))) return;
  }
}

}  // namespace annexb

#endif
