#include "EncoderInput.h"

#include "AbstractCodec.h"

namespace {
constexpr int kMaxSide = 16384;
}

int64_t yuv420Size(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return -1;
  const int64_t w = width;
  const int64_t h = height;
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

std::string checkPicture(const unsigned char* area, const unsigned char* data, int offset,
                         int size, int width, int height) {
  if (data == nullptr) return "No picture to encode";
  const int64_t needed = yuv420Size(width, height);
  if (needed < 0) {
    return "Invalid picture size " + std::to_string(width) + "x" + std::to_string(height);
  }
  if (offset < 0 || size < 0) {
    return "Invalid picture place: offset " + std::to_string(offset) + " size " +
           std::to_string(size);
  }
  if (size < needed) {
    return "Picture of " + std::to_string(size) + " bytes is too small for " +
           std::to_string(width) + "x" + std::to_string(height) + " YUV 4:2:0 (" +
           std::to_string(needed) + " bytes)";
  }
  if (area != nullptr && data >= area && data < area + kShmAreaSize) {
    const int64_t start = (data - area) + static_cast<int64_t>(offset);
    if (start + size > kShmAreaSize) {
      return "Picture out of bounds: offset " + std::to_string(start) + " size " +
             std::to_string(size) + " in an area of " + std::to_string(kShmAreaSize) + " bytes";
    }
  }
  return std::string();
}
