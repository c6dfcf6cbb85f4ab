// The one property of an H.264 stream that the OpenH264 decoder reads but does
// not report: whether its samples use the full 0..255 range (the
// video_full_range_flag of the sequence parameter set's VUI). The decode layer
// needs it to hand out limited-range pictures like the FFmpeg layer does.
// Header-only, like the other helpers shared by the layers.
#ifndef PLATFORM_H264_SPS_H
#define PLATFORM_H264_SPS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "annexb.h"

namespace h264sps {

// Reads an SPS payload bit by bit, most significant first; every read fails
// (returns false) once the bytes run out.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  bool bits(int count, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return false;
      const uint8_t byte = bytes_[position_ / 8];
      v = (v << 1) | ((byte >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    *value = v;
    return true;
  }
  bool flag(bool* value) {
    uint32_t v = 0;
    if (!bits(1, &v)) return false;
    *value = v != 0;
    return true;
  }
  // Unsigned Exp-Golomb; values past 32 bits are refused as malformed.
  bool ue(uint32_t* value) {
    int zeros = 0;
    uint32_t b = 0;
    while (true) {
      if (!bits(1, &b)) return false;
      if (b != 0) break;
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!bits(zeros, &rest)) return false;
    *value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }
  bool se(int32_t* value) {
    uint32_t k = 0;
    if (!ue(&k)) return false;
    *value = (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    return true;
  }
  bool skipUe(int count = 1) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (!ue(&v)) return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;  // in bits
};

// The payload of a NAL unit (after its header byte) without the
// emulation-prevention bytes (the 3 of every 00 00 03).
inline std::vector<uint8_t> rbsp(const uint8_t* nal, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 1; i < n; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

// Skips a scaling list of `size` entries (7.3.2.1.1.1 of the H.264 syntax).
inline bool skipScalingList(BitReader& r, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (!r.se(&delta)) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// For one NAL unit (header byte first, no start code): whether it is an SPS
// declaring full-range samples. False for an SPS without the flag (the
// default is limited range); nullopt when the unit is not an SPS or is cut
// short or malformed.
inline std::optional<bool> fullRange(const uint8_t* nal, size_t n) {
  if (nal == nullptr || n < 4 || (nal[0] & 0x1f) != 7) return std::nullopt;
  BitReader r(rbsp(nal, n));
  uint32_t profile = 0;
  uint32_t skipped = 0;
  if (!r.bits(8, &profile) || !r.bits(16, &skipped) || !r.skipUe()) return std::nullopt;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      uint32_t chromaFormat = 0;
      bool flag = false;
      if (!r.ue(&chromaFormat)) return std::nullopt;
      if (chromaFormat == 3 && !r.flag(&flag)) return std::nullopt;
      if (!r.skipUe(2) || !r.flag(&flag)) return std::nullopt;  // bit depths, bypass
      bool scalingMatrix = false;
      if (!r.flag(&scalingMatrix)) return std::nullopt;
      if (scalingMatrix) {
        const int lists = chromaFormat != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i) {
          bool present = false;
          if (!r.flag(&present)) return std::nullopt;
          if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
        }
      }
      break;
    }
    default:
      break;
  }
  uint32_t pocType = 0;
  if (!r.skipUe() || !r.ue(&pocType)) return std::nullopt;  // log2_max_frame_num
  if (pocType == 0) {
    if (!r.skipUe()) return std::nullopt;
  } else if (pocType == 1) {
    bool flag = false;
    int32_t offset = 0;
    uint32_t cycle = 0;
    if (!r.flag(&flag) || !r.se(&offset) || !r.se(&offset) || !r.ue(&cycle) || cycle > 255) {
      return std::nullopt;
    }
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.se(&offset)) return std::nullopt;
    }
  }
  bool frameMbsOnly = false;
  bool flag = false;
  // max_num_ref_frames, gaps flag, width and height in macroblocks.
  if (!r.skipUe() || !r.flag(&flag) || !r.skipUe(2) || !r.flag(&frameMbsOnly)) {
    return std::nullopt;
  }
  if (!frameMbsOnly && !r.flag(&flag)) return std::nullopt;
  bool cropping = false;
  if (!r.flag(&flag) || !r.flag(&cropping)) return std::nullopt;  // direct_8x8_inference
  if (cropping && !r.skipUe(4)) return std::nullopt;
  bool vui = false;
  if (!r.flag(&vui)) return std::nullopt;
  if (!vui) return false;
  bool aspect = false;
  if (!r.flag(&aspect)) return std::nullopt;
  if (aspect) {
    uint32_t idc = 0;
    if (!r.bits(8, &idc)) return std::nullopt;
    if (idc == 255 && !r.bits(32, &skipped)) return std::nullopt;  // sar width and height
  }
  bool overscan = false;
  if (!r.flag(&overscan)) return std::nullopt;
  if (overscan && !r.flag(&flag)) return std::nullopt;
  bool signalType = false;
  if (!r.flag(&signalType)) return std::nullopt;
  if (!signalType) return false;
  uint32_t videoFormat = 0;
  bool full = false;
  if (!r.bits(3, &videoFormat) || !r.flag(&full)) return std::nullopt;
  return full;
}

// The range the stream uses after the Annex B bytes `d`: that of the last SPS
// among them that parses, or `current` when there is none.
inline bool fullRangeAfter(const uint8_t* d, size_t n, bool current) {
  annexb::forEachUnit(d, n, [&](const uint8_t* unit, size_t size) {
    if (const std::optional<bool> full = fullRange(unit, size)) current = *full;
    return true;
  });
  return current;
}

}  // namespace h264sps

#endif
