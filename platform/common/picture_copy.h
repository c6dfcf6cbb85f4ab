// Copying a decoded picture into shared memory with non-temporal stores.
//
// The picture goes to the session's area, where another process reads it
// next, on whichever CPU it runs: bringing the destination into this CPU's
// cache first (what ordinary stores do) only costs a read of every line and
// evicts the decoder's working set. Streaming stores write the lines without
// reading them and leave the cache to the decoder.
#ifndef PLATFORM_COMMON_PICTURE_COPY_H
#define PLATFORM_COMMON_PICTURE_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace picturecopy {

// Copies `bytes` from `src` to `dst` (which must not overlap), streaming
// where dst is 16-byte aligned. The stores are ordered only by the fence
// streamFence() issues: call it once after the last copy of a picture,
// before the picture is announced to anyone.
inline void streamCopy(uint8_t* dst, const uint8_t* src, size_t bytes) {
#if defined(__SSE2__)
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
  if (bytes < head + 64) {
    std::memcpy(dst, src, bytes);
    return;
  }
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  bytes -= head;
  for (; bytes >= 64; bytes -= 64, dst += 64, src += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
#endif
  std::memcpy(dst, src, bytes);
}

// Makes the streaming stores of streamCopy visible before any later store
// (the reply that announces the picture).
inline void streamFence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Copies the planes of a picture (`rows[i]` rows of `rowBytes[i]` bytes,
// `srcStride[i]` apart) back to back into `dst`, which holds `size` bytes.
// False, with nothing written, when they do not fit.
inline bool copyPlanesStreaming(uint8_t* dst, size_t size, const uint8_t* const src[],
                                const int srcStride[], const int rowBytes[], const int rows[],
                                int planes) {
  size_t needed = 0;
  for (int i = 0; i < planes; ++i) {
    if (rowBytes[i] < 0 || rows[i] < 0) return false;
    needed += static_cast<size_t>(rowBytes[i]) * static_cast<size_t>(rows[i]);
  }
  if (needed > size) return false;
  for (int i = 0; i < planes; ++i) {
    const uint8_t* line = src[i];
    for (int y = 0; y < rows[i]; ++y, line += srcStride[i]) {
      streamCopy(dst, line, static_cast<size_t>(rowBytes[i]));
      dst += rowBytes[i];
    }
  }
  streamFence();
  return true;
}

}  // namespace picturecopy

#endif
