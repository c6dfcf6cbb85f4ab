// Helpers the fuzz targets share: reading an input as length-prefixed
// slices, and the one shared-memory area a target's codecs work over.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SessionId.h"
#include "ShmArea.h"

namespace fuzz {

// Reads an input front to back. A slice is a 16-bit little-endian length and
// that many bytes; a length running past the end takes what is left.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // The next byte, or 0 at the end.
  uint8_t byte() { return empty() ? 0 : *p_++; }

  // The next slice; false at the end of the input.
  bool slice(const uint8_t** data, size_t* size) {
    if (left() < 2) {
      p_ = end_;
      return false;
    }
    size_t length = p_[0] | (static_cast<size_t>(p_[1]) << 8);
    p_ += 2;
    if (length > left()) length = left();
    *data = p_;
    *size = length;
    p_ += length;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* const end_;
};

// Where the targets put compressed data in the area: past the largest
// picture they let a decoder write at byte 0 of it.
constexpr int64_t kUnitOffset = 3000000;
constexpr int64_t kUnitRoom = media::kShmAreaSize - kUnitOffset;

// The process's area, created at first use for a session id of its own
// (derived from the process id, so parallel runs do not meet) and removed
// again when the process exits normally.
class FuzzArea {
 public:
  static FuzzArea& instance();

  const SessionId& id() const { return id_; }
  const std::shared_ptr<ShmArea>& area() const { return area_; }

  ~FuzzArea();

 private:
  FuzzArea();
  SessionId id_;
  std::shared_ptr<ShmArea> area_;
};

}  // namespace fuzz

#endif
