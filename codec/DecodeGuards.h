// Bounds checks shared by the decoders. In the worker, input and output both
// live in the session's shared-memory area; a decoder must never read or write
// past its end, whatever offset, size or picture size it is handed. Buffers
// that are not in the area (the host bridge's) are the caller's to size.
#ifndef CODEC_DECODE_GUARDS_H
#define CODEC_DECODE_GUARDS_H

#include <cstdint>
#include <string>

#include "media_limits.h"

namespace decodeguard {

// Why an access unit is refused between the first drain call and the one that
// delivers no picture.
inline constexpr const char* kDrainingRefusal =
    "The end of the stream is being drained: ask for the held pictures until none is left";

// `areaSize` is the bytes of the area at `area` (AbstractCodec::getShmAreaSize).

// True when p lies inside [area, area + areaSize).
inline bool pointsInto(const unsigned char* area, int64_t areaSize, const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return area != nullptr && b != nullptr && b >= area && b < area + areaSize;
}

// Empty when `size` bytes at data + offset may be read; otherwise why not.
inline std::string checkInput(const unsigned char* area, int64_t areaSize, const void* data,
                              int offset, int size) {
  if (data == nullptr) return "No input buffer";
  if (offset < 0 || size <= 0) {
    return "Invalid access unit: offset " + std::to_string(offset) + " size " +
           std::to_string(size);
  }
  if (!pointsInto(area, areaSize, data)) return std::string();
  const int64_t start = (static_cast<const unsigned char*>(data) - area) + int64_t{offset};
  if (start + size > areaSize) {
    return "Access unit of " + std::to_string(size) + " bytes at offset " +
           std::to_string(start) + " lies outside the shared-memory area of " +
           std::to_string(areaSize) + " bytes";
  }
  return std::string();
}

// Empty when a picture of `bytes` may be written at dst; otherwise why not.
inline std::string checkOutput(const unsigned char* area, int64_t areaSize, const void* dst,
                               int64_t bytes, int width, int height) {
  if (!pointsInto(area, areaSize, dst)) return std::string();
  const int64_t start = static_cast<const unsigned char*>(dst) - area;
  if (bytes < 0 || start + bytes > areaSize) {
    return "Decoded picture of " + std::to_string(bytes) + " bytes (" + std::to_string(width) +
           "x" + std::to_string(height) + ") does not fit the shared-memory area of " +
           std::to_string(areaSize) + " bytes at offset " + std::to_string(start);
  }
  return std::string();
}

}  // namespace decodeguard

#endif
