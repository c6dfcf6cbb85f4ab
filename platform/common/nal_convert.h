// H.264 framing helpers shared by the decode layers.
//
// Streams reach the decoders either in Annex B form (start codes) or in the
// MP4 form (an avcC configuration record and length-prefixed NAL units). Both
// decode layers feed their decoders Annex B only, so the avcC record and
// length-prefixed access units are rewritten here. Header-only so each layer
// library carries its own copy; nothing here allocates beyond `out`.
#ifndef PLATFORM_NAL_CONVERT_H
#define PLATFORM_NAL_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "annexb.h"

namespace nalconv {

using annexb::kStartCode;

// True when the bytes begin with a 3- or 4-byte start code.
inline bool isAnnexB(const uint8_t* d, size_t n) { return annexb::startCodeLength(d, n) != 0; }

// True when the bytes look like an avcC record (configuration version 1).
inline bool isAvcC(const uint8_t* d, size_t n) { return d != nullptr && n >= 7 && d[0] == 1; }

// Rewrites an avcC record as start-code-prefixed SPS and PPS units in `out`
// and reports the record's NAL length size (1, 2 or 4). False, with `out`
// unspecified, when the record is truncated or malformed.
inline bool avcCToAnnexB(const uint8_t* d, size_t n, std::vector<uint8_t>& out,
                         int& nalLengthSize) {
  out.clear();
  if (!isAvcC(d, n)) return false;
  const int lengthSize = (d[4] & 0x03) + 1;
  if (lengthSize == 3) return false;
  size_t pos = 5;
  for (int kind = 0; kind < 2; ++kind) {  // SPS list, then PPS list
    if (pos >= n) return false;
    const int count = kind == 0 ? (d[pos] & 0x1f) : d[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > n) return false;
      const size_t len = (size_t(d[pos]) << 8) | d[pos + 1];
      pos += 2;
      if (len == 0 || len > n - pos) return false;
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), d + pos, d + pos + len);
      pos += len;
    }
  }
  nalLengthSize = lengthSize;
  return !out.empty();
}

// Rewrites an access unit of length-prefixed NAL units (lengths of
// `lengthSize` bytes, big-endian) as Annex B in `out`. False when the bytes do
// not split exactly into such units; the caller then passes them on unchanged.
inline bool lengthPrefixedToAnnexB(const uint8_t* d, size_t n, int lengthSize,
                                   std::vector<uint8_t>& out) {
  out.clear();
  if (d == nullptr || n == 0 || (lengthSize != 1 && lengthSize != 2 && lengthSize != 4)) {
    return false;
  }
  size_t pos = 0;
  while (pos < n) {
    if (n - pos < size_t(lengthSize)) return false;
    size_t len = 0;
    for (int i = 0; i < lengthSize; ++i) len = (len << 8) | d[pos + i];
    pos += lengthSize;
    if (len == 0 || len > n - pos) return false;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), d + pos, d + pos + len);
    pos += len;
  }
  return true;
}

}  // namespace nalconv

#endif
