// Sizes every layer of the transcoder agrees on: the back-end layers, the
// codec library, the worker and the core client. One definition each, so a
// refusal at one layer is never a crash at the next. The area's sizes are
// the wire's, in the protocol library (AreaSize.h).
#ifndef PLATFORM_MEDIA_LIMITS_H
#define PLATFORM_MEDIA_LIMITS_H

#include <cstdint>

namespace media {

// Largest picture side, in pixels, that any layer accepts. Bigger values are
// refused before they reach a scaler or an allocation.
constexpr int kMaxSide = 16384;

// True when width x height is a picture size every layer accepts.
constexpr bool validPictureSize(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// Bytes of a planar YUV 4:2:0 picture (I420: Y, then U, then V, no padding).
// Chroma planes are ceil(w/2) x ceil(h/2), so an odd size needs more than
// w * h * 3 / 2; for even sizes the two are equal. Callers check sizes with
// validPictureSize first; the result then fits comfortably in 32 bits.
constexpr int64_t yuv420Size(int64_t width, int64_t height) {
  return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace media

#endif
