// The encoder's packet cutters and the start-code scanners under them. The
// first byte picks what runs over the rest of the input; each is checked
// against a property any receiver relies on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NalSend.h"
#include "avenc_layer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isStartCodeAt(const uint8_t* d, size_t n, size_t i) {
  return i + 2 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

// Every fragment lies inside the packet, in order, none empty and none holding
// a start code; between two fragments there are only start-code bytes.
void h264Nals(const uint8_t* data, size_t size) {
  EncodeResult result{};
  collectH264Nals(&result.fragments, data, static_cast<int>(size));
  const EncoderResultFragments& list = result.fragments;
  check(list.count >= 0 && list.count <= kFragmentMaxStored);
  const uint8_t* previousEnd = nullptr;
  for (int i = 0; i < list.count; ++i) {
    const uint8_t* p = list.entries[i].data;
    const size_t n = static_cast<size_t>(list.entries[i].size);
    check(list.entries[i].size > 0 && p >= data && p + n <= data + size);
    for (size_t k = 0; k + 2 < n; ++k) check(!isStartCodeAt(p, n, k));
    if (previousEnd != nullptr) {
      check(p > previousEnd);
      for (const uint8_t* g = previousEnd; g < p; ++g) {
        check(*g == 0 || (*g == 1 && g - previousEnd >= 2 && g[-1] == 0 && g[-2] == 0));
      }
    }
    previousEnd = p + n;
  }
  freeOpenH264Result(&result);  // the entry array only: fragments point into `data`
}

// Pieces cover the packet in order, none larger than the piece size.
void vp8Pieces(const uint8_t* data, size_t size, int rtpPayloadSize) {
  const int maxPiece = vp8PieceSize(rtpPayloadSize);
  check(maxPiece > 0 && maxPiece <= 1430);
  EncodeResult result{};
  collectPieces(&result.fragments, data, static_cast<int>(size), maxPiece);
  const EncoderResultFragments& list = result.fragments;
  size_t covered = 0;
  for (int i = 0; i < list.count; ++i) {
    check(list.entries[i].data == data + covered);
    check(list.entries[i].size > 0 && list.entries[i].size <= maxPiece);
    covered += static_cast<size_t>(list.entries[i].size);
  }
  check(covered == size || list.count == kFragmentMaxStored);
  freeOpenH264Result(&result);
}

// RFC 2250 packets: each at most 1430 bytes with its 4-byte header; the
// payloads joined give the packet back (unless the list filled up).
void mpeg1Packets(const uint8_t* data, size_t size) {
  EncodeResult result{};
  collectMpeg1Packets(&result.fragments, data, static_cast<int>(size), nullptr);
  const EncoderResultFragments& list = result.fragments;
  std::string joined;
  for (int i = 0; i < list.count; ++i) {
    check(list.entries[i].size > 4 && list.entries[i].size <= 1430);
    check((list.entries[i].data[0] & 0xF8) == 0);  // MBZ and T bits
    joined.append(reinterpret_cast<const char*>(list.entries[i].data) + 4,
                  static_cast<size_t>(list.entries[i].size - 4));
  }
  if (list.count < kFragmentMaxStored) {
    check(joined.size() == size && std::memcmp(joined.data(), data, size) == 0);
  } else {
    check(joined.size() <= size && std::memcmp(joined.data(), data, joined.size()) == 0);
  }
  freeFFMpegResult(&result);
}

// The first start code from `from` on, its leading zero included when that
// lies inside the range, found byte by byte.
const uint8_t* naiveAvcStartCode(const uint8_t* from, const uint8_t* end) {
  const size_t n = static_cast<size_t>(end - from);
  for (size_t i = 0; i + 2 < n; ++i) {
    if (isStartCodeAt(from, n, i)) return (i > 0 && from[i - 1] == 0) ? from + i - 1 : from + i;
  }
  return end;
}

void avcScanner(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  for (size_t start = 0; start <= size; start += 1 + start / 4) {
    check(ff_avc_find_startcode(data + start, end) == naiveAvcStartCode(data + start, end));
  }
}

// Scanning in pieces whose lengths come from `cuts`, with the state carried
// from call to call, finds the same codes as looking at every four bytes.
void mpegScanner(const uint8_t* data, size_t size, const uint8_t* cuts, size_t cutCount) {
  std::vector<size_t> expected;
  uint32_t window = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    window = (window << 8) | data[i];
    if ((window & 0xFFFFFF00u) == 0x100u) expected.push_back(i + 1);
  }
  std::vector<size_t> found;
  uint32_t state = 0xFFFFFFFFu;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  size_t cut = 0;
  while (p < end) {
    const size_t piece = cutCount > 0 ? 1 + cuts[cut++ % cutCount] : static_cast<size_t>(end - p);
    const uint8_t* pieceEnd = piece < static_cast<size_t>(end - p) ? p + piece : end;
    while (p < pieceEnd) {
      p = ff_mpeg_find_startcode(p, pieceEnd, &state);
      if ((state & 0xFFFFFF00u) == 0x100u) found.push_back(static_cast<size_t>(p - data));
    }
  }
  check(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t parameter = data[1];
  const uint8_t* rest = data + 2;
  const size_t length = size - 2;
  switch (mode % 5) {
    case 0: h264Nals(rest, length); break;
    case 1: vp8Pieces(rest, length, parameter * 8); break;
    case 2: mpeg1Packets(rest, length); break;
    case 3: avcScanner(rest, length); break;
    case 4: {
      // The first `parameter % 8` bytes give the piece lengths.
      const size_t cutCount = parameter % 8 < length ? parameter % 8 : length;
      mpegScanner(rest + cutCount, length - cutCount, rest, cutCount);
      break;
    }
  }
  return 0;
}
