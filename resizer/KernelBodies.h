// Per-thread bodies of the libgpuresize kernels, written once for the device
// kernels and for the host-side model that runs a whole grid on the CPU.
//
// A body receives the thread's global indices and reads its source only
// through a sampler, which hides the difference between a CUDA texture fetch
// and the model's software filter. A sampler offers
//   float  fetch1(float x, float y) const;  // channel 0, normalised 0..1
//   Texel2 fetch2(float x, float y) const;  // channels 0 and 1
// at unnormalised coordinates, bilinearly filtered.
//
// Arithmetic stays in single precision with one operation per rounding step,
// so device and host compute the same coordinates bit for bit.
#ifndef RESIZER_KERNEL_BODIES_H
#define RESIZER_KERNEL_BODIES_H

#include <cstddef>
#include <cstdint>
#ifndef __CUDA_ARCH__
#include <cstring>
#endif

#ifdef __CUDACC__
#define GPURESIZE_HD __host__ __device__
#else
#define GPURESIZE_HD
#endif

namespace gpuresize {

struct Texel2 {
  float x;  // U
  float y;  // V
};

// Largest stored value and the scale applied to a normalised sample before
// truncation. The resize kernels scale by 2^bits and clamp the one value
// that reaches 2^bits, which maps every unfiltered texel back to itself.
template <typename Sample>
struct SampleRange;
template <>
struct SampleRange<std::uint8_t> {
  static constexpr float kScale = 256.0f;
  static constexpr float kMax = 255.0f;
};
template <>
struct SampleRange<std::uint16_t> {
  static constexpr float kScale = 65536.0f;
  static constexpr float kMax = 65535.0f;
};

// v x scale, limited to [0, max], truncated toward zero. Limiting before
// truncating gives the same result for an integral max, and a NaN (which
// fails every comparison) ends as max rather than as an undefined cast.
template <typename Sample>
GPURESIZE_HD inline Sample quantise(float v, float scale, float max) {
  float s = v * scale;
  s = s < max ? s : max;
  s = s > 0.0f ? s : 0.0f;
  return static_cast<Sample>(static_cast<int>(s));
}

// Stores two adjacent samples. The device issues one naturally aligned store
// (the planner guarantees the alignment); the host model copies bytes.
template <typename Sample>
GPURESIZE_HD inline void storePair(unsigned char* p, Sample a, Sample b) {
#ifdef __CUDA_ARCH__
  struct alignas(2 * sizeof(Sample)) Pair {
    Sample a;
    Sample b;
  };
  *reinterpret_cast<Pair*>(p) = Pair{a, b};
#else
  const Sample pair[2] = {a, b};
  std::memcpy(p, pair, sizeof pair);
#endif
}

// Resize of a semi-planar picture: one thread per 2 x 2 luma block and one
// chroma pair. (ix, iy) is the thread's global index; width and height are
// the destination's. Threads at or beyond width / 2, height / 2 do nothing, so
// an odd destination keeps its last luma column or row unwritten.
// xFactor, yFactor are destination / source sizes.
template <typename Sample, typename Sampler>
GPURESIZE_HD inline void resizeThread(const Sampler& luma, const Sampler& chroma,
                                      unsigned char* dstLuma,
                                      unsigned char* dstChroma, int pitch,
                                      int width, int height, float xFactor,
                                      float yFactor, int ix, int iy) {
  if (ix >= width / 2 || iy >= height / 2) return;
  constexpr float kScale = SampleRange<Sample>::kScale;
  constexpr float kMax = SampleRange<Sample>::kMax;
  const int x = 2 * ix;
  const int y = 2 * iy;
  const float x0 = static_cast<float>(x) / xFactor;
  const float x1 = static_cast<float>(x + 1) / xFactor;
  const float y0 = static_cast<float>(y) / yFactor;
  const float y1 = static_cast<float>(y + 1) / yFactor;

  const std::size_t rowBytes = static_cast<std::size_t>(pitch);
  unsigned char* row0 = dstLuma + static_cast<std::size_t>(y) * rowBytes +
                        static_cast<std::size_t>(x) * sizeof(Sample);
  storePair<Sample>(row0, quantise<Sample>(luma.fetch1(x0, y0), kScale, kMax),
                    quantise<Sample>(luma.fetch1(x1, y0), kScale, kMax));
  storePair<Sample>(row0 + rowBytes,
                    quantise<Sample>(luma.fetch1(x0, y1), kScale, kMax),
                    quantise<Sample>(luma.fetch1(x1, y1), kScale, kMax));

  // The chroma texture spans the whole picture; its chroma rows begin at the
  // source height, which is (iy + destination height) / yFactor. The row sum
  // is formed in 64 bits so that a very tall picture cannot overflow it.
  const float cy = static_cast<float>(static_cast<long long>(iy) + height) / yFactor + 0.5f;
  const Texel2 uv = chroma.fetch2(static_cast<float>(ix) / xFactor, cy);
  unsigned char* pair = dstChroma + static_cast<std::size_t>(iy) * rowBytes +
                        static_cast<std::size_t>(ix) * 2 * sizeof(Sample);
  storePair<Sample>(pair, quantise<Sample>(uv.x, kScale, kMax),
                    quantise<Sample>(uv.y, kScale, kMax));
}

// Scale of one 8-bit plane: one thread per destination sample.
// xFactor, yFactor are source / destination sizes.
template <typename Sampler>
GPURESIZE_HD inline void scaleThread(const Sampler& tex, unsigned char* dst,
                                     int pitch, int width, int height,
                                     float xFactor, float yFactor, int x, int y) {
  if (x >= width || y >= height) return;
  const float v = tex.fetch1(static_cast<float>(x) * xFactor,
                             static_cast<float>(y) * yFactor);
  dst[static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch) +
      static_cast<std::size_t>(x)] = quantise<std::uint8_t>(v, 255.0f, 255.0f);
}

// Scale of one interleaved (U, V) plane: one thread per destination pair.
template <typename Sampler>
GPURESIZE_HD inline void scaleUvThread(const Sampler& tex, unsigned char* dst,
                                       int pitch, int width, int height,
                                       float xFactor, float yFactor, int x,
                                       int y) {
  if (x >= width || y >= height) return;
  const Texel2 uv = tex.fetch2(static_cast<float>(x) * xFactor,
                               static_cast<float>(y) * yFactor);
  storePair<std::uint8_t>(
      dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch) +
          static_cast<std::size_t>(x) * 2,
      quantise<std::uint8_t>(uv.x, 255.0f, 255.0f),
      quantise<std::uint8_t>(uv.y, 255.0f, 255.0f));
}

}  // namespace gpuresize

#endif  // RESIZER_KERNEL_BODIES_H
