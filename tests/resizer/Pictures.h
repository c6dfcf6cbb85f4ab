// Host pictures for the resizer tests: semi-planar (NV12 / P016) pictures
// and single planes in byte buffers whose untouched bytes keep a sentinel,
// so a test can tell written samples from unwritten ones.
#ifndef TESTS_RESIZER_PICTURES_H
#define TESTS_RESIZER_PICTURES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace resizertest {

constexpr unsigned char kSentinel = 0xA5;

// Exactly `rows` rows of `pitch` bytes (so the sanitizer sees any overrun),
// every byte kSentinel. operator new aligns the storage to 16 bytes, enough
// for the kernels' paired stores.
class Buffer {
 public:
  Buffer(int pitch, int rows)
      : pitch_(pitch), rows_(rows),
        bytes_(static_cast<std::size_t>(pitch) * rows, kSentinel) {}
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  int pitch() const { return pitch_; }
  int rows() const { return rows_; }
  std::size_t size() const { return static_cast<std::size_t>(pitch_) * rows_; }

  // Sample `index` of row `y`, for samples of `bytes` (1 or 2) bytes.
  unsigned get(int y, int index, int bytes) const {
    const unsigned char* p = data() + static_cast<std::size_t>(y) * pitch_ +
                             static_cast<std::size_t>(index) * bytes;
    if (bytes == 1) return *p;
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  void set(int y, int index, int bytes, unsigned value) {
    unsigned char* p = data() + static_cast<std::size_t>(y) * pitch_ +
                       static_cast<std::size_t>(index) * bytes;
    if (bytes == 1) {
      *p = static_cast<unsigned char>(value);
    } else {
      const auto v = static_cast<std::uint16_t>(value);
      std::memcpy(p, &v, 2);
    }
  }
  bool byteUntouched(std::size_t offset) const { return data()[offset] == kSentinel; }

 private:
  int pitch_;
  int rows_;
  std::vector<unsigned char> bytes_;
};

// A semi-planar 4:2:0 picture: `height` luma rows, then height / 2 rows of
// width / 2 interleaved (U, V) pairs, at one pitch; samples of 1 or 2 bytes.
struct SemiPlanar {
  // The pitch is a multiple of 4, as the paired stores of P016 require.
  SemiPlanar(int w, int h, int sampleBytes, int padding = 8)
      : width(w), height(h), bytes(sampleBytes),
        buffer((w * sampleBytes + padding + 3) / 4 * 4, h + h / 2) {}

  unsigned luma(int x, int y) const { return buffer.get(y, x, bytes); }
  unsigned u(int cx, int cy) const { return buffer.get(height + cy, 2 * cx, bytes); }
  unsigned v(int cx, int cy) const { return buffer.get(height + cy, 2 * cx + 1, bytes); }

  // Fills luma with f(x, y) and chroma pairs with (fu(cx, cy), fv(cx, cy)).
  void fill(const std::function<unsigned(int, int)>& f,
            const std::function<unsigned(int, int)>& fu,
            const std::function<unsigned(int, int)>& fv) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) buffer.set(y, x, bytes, f(x, y));
    for (int cy = 0; cy < height / 2; ++cy)
      for (int cx = 0; cx < width / 2; ++cx) {
        buffer.set(height + cy, 2 * cx, bytes, fu(cx, cy));
        buffer.set(height + cy, 2 * cx + 1, bytes, fv(cx, cy));
      }
  }
  void fillUniform(unsigned value) {
    const auto c = [value](int, int) { return value; };
    fill(c, c, c);
  }

  unsigned char* data() { return buffer.data(); }
  int pitch() const { return buffer.pitch(); }

  int width;
  int height;
  int bytes;
  Buffer buffer;
};

// Straightforward bilinear interpolation of a plane at a position given in
// sample indices (sample i covers [i, i + 1), so its centre is at i + 0.5 in
// texture terms), with edge samples repeated. Double precision, no fixed-point
// weights: an independent reference for the kernels.
inline double bilinear(const std::function<double(int, int)>& at, int width,
                       int height, double px, double py) {
  const auto clampTo = [](int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
  const double fx = std::floor(px);
  const double fy = std::floor(py);
  const double a = px - fx;
  const double b = py - fy;
  const int i = static_cast<int>(fx);
  const int j = static_cast<int>(fy);
  const int i0 = clampTo(i, width), i1 = clampTo(i + 1, width);
  const int j0 = clampTo(j, height), j1 = clampTo(j + 1, height);
  return (1 - a) * (1 - b) * at(i0, j0) + a * (1 - b) * at(i1, j0) +
         (1 - a) * b * at(i0, j1) + a * b * at(i1, j1);
}

}  // namespace resizertest

#endif  // TESTS_RESIZER_PICTURES_H
