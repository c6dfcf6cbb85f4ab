// Start-code scanners used by the FFmpeg encoder to cut packets into NAL
// units (H.264 Annex B) and slices (MPEG-1 video).
#include <cstdint>

#include "annexb.h"
#include "avenc_layer.h"

extern "C" const unsigned char* ff_avc_find_startcode(const unsigned char* p,
                                                      const unsigned char* end) {
  if (p == nullptr || end == nullptr || p >= end) return end;
  const unsigned char* q = annexb::findStartCode(p, end);
  // Four-byte code: the leading zero belongs to it, but only when it lies
  // inside the searched range.
  if (q != end && q > p && q[-1] == 0) return q - 1;
  return q;
}

extern "C" const unsigned char* ff_mpeg_find_startcode(const unsigned char* p,
                                                       const unsigned char* end,
                                                       uint32_t* state) {
  if (p == nullptr || end == nullptr || state == nullptr || p >= end) return end;
  // *state carries the last bytes seen, so a start code split over two calls
  // is still found.
  uint32_t s = *state;
  while (p < end) {
    s = (s << 8) | *p++;
    if ((s & 0xFFFFFF00u) == 0x00000100u) break;
  }
  *state = s;
  return p;
}
