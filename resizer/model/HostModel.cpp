/*
 * Runs the planned launches on host memory instead of a GPU. Each exported counterpart first asks
 * the plan functions for a launch. Only when the plan has no error does it walk the whole grid,
 * calling the kernels' per-thread bodies with a HostSampler standing in for each texture. The
 * sampler turns normalised coordinates into texel units, applies the bilinear filter with
 * 8-bit-fraction weights, clamps or wraps out-of-range indices, and reads 8- or 16-bit channels as
 * floats in 0..1.
 */
#include "model/HostModel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gpuresize {
namespace model {

float HostSampler::fetch1(float x, float y) const { return filter(x, y, 0); }

Texel2 HostSampler::fetch2(float x, float y) const {
  return Texel2{filter(x, y, 0), filter(x, y, 1)};
}

// C++ `%` keeps the sign of `i`, so a negative remainder is moved up by `size`: i = -1, size = 4
// gives 3. Clamp maps -1 to 0 and 4 to 3.
int HostSampler::address(int i, int size) const {
  if (spec_.address == AddressMode::Wrap && spec_.normalizedCoords) {
    const int r = i % size;
    return r < 0 ? r + size : r;
  }
  return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// The offset is worked out in size_t so that rows times pitch cannot overflow int. For a 16-bit
// two-channel texture, texel i = 3, channel 1 starts (3 * 2 + 1) * 2 = 14 bytes into row j.
float HostSampler::texel(int i, int j, int channel) const {
  const int bytes = spec_.bitsPerChannel / 8;
  const unsigned char* p =
      spec_.base + static_cast<std::size_t>(j) * static_cast<std::size_t>(spec_.pitch) +
      (static_cast<std::size_t>(i) * static_cast<std::size_t>(spec_.channels) +
       static_cast<std::size_t>(channel)) * static_cast<std::size_t>(bytes);
  if (bytes == 1) return static_cast<float>(*p) / 255.0f;
  // memcpy reads the sample in host byte order without needing the address to be 2-byte aligned;
  // dividing by 65535 maps 65535 to 1.0.
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) / 65535.0f;
}

// With normalised coordinates the value is scaled to texels first. Under wrap only its fraction is
// kept, so with w = 8, x = 1.25 becomes 0.25 * 8 = 2.
float HostSampler::filter(float x, float y, int channel) const {
  const int w = spec_.width;
  const int h = spec_.height;
  if (spec_.normalizedCoords) {
    if (spec_.address == AddressMode::Wrap) {
      x -= std::floor(x);
      y -= std::floor(y);
    }
    x *= static_cast<float>(w);
    y *= static_cast<float>(h);
  }
  // Texel centres lie at +0.5. Beyond one texel outside the texture the
  // result no longer depends on the distance, so the coordinate is bounded
  // there (which also keeps the index conversion defined; fmax and fmin drop
  // a NaN).
  const float xb = std::fmin(std::fmax(x - 0.5f, -1.5f), static_cast<float>(w) + 0.5f);
  const float yb = std::fmin(std::fmax(y - 0.5f, -1.5f), static_cast<float>(h) + 0.5f);
  // Example: x = 3.3 gives xb = 2.8, xf = 2, and a = floor(0.8 * 256 + 0.5) / 256 = 205 / 256,
  // about 0.8008.
  const float xf = std::floor(xb);
  const float yf = std::floor(yb);
  // Weights in 9-bit fixed point with 8 fractional bits: 0 to 256 / 256.
  const float a = std::floor((xb - xf) * 256.0f + 0.5f) / 256.0f;
  const float b = std::floor((yb - yf) * 256.0f + 0.5f) / 256.0f;
  // Each neighbour index is addressed separately, so at the right edge both clamp to the last
  // texel: w = 4, x = 4.2 gives xf = 3, i0 = 3, and i1 = 4, which clamps to 3.
  const int i0 = address(static_cast<int>(xf), w);
  const int i1 = address(static_cast<int>(xf) + 1, w);
  const int j0 = address(static_cast<int>(yf), h);
  const int j1 = address(static_cast<int>(yf) + 1, h);
  // The four weights always sum to 1, so a uniform area returns its own value.
  return (1.0f - a) * (1.0f - b) * texel(i0, j0, channel) +
         a * (1.0f - b) * texel(i1, j0, channel) +
         (1.0f - a) * b * texel(i0, j1, channel) +
         a * b * texel(i1, j1, channel);
}

namespace {

// Calls body(ix, iy) for every thread of the grid, block by block, with the
// indices a kernel computes as blockIdx * blockDim + threadIdx.
template <typename Body>
void runGrid(const LaunchShape& shape, Body body) {
  // x runs innermost, so threads are visited row by row within each block. Only the x and y
  // indices are passed to the body.
  const Dim3& g = shape.grid;
  const Dim3& b = shape.block;
  for (unsigned bz = 0; bz < g.z; ++bz)
    for (unsigned by = 0; by < g.y; ++by)
      for (unsigned bx = 0; bx < g.x; ++bx)
        for (unsigned tz = 0; tz < b.z; ++tz)
          for (unsigned ty = 0; ty < b.y; ++ty)
            for (unsigned tx = 0; tx < b.x; ++tx)
              body(static_cast<int>(bx * b.x + tx), static_cast<int>(by * b.y + ty));
}

}  // namespace

// Both samplers are built once per launch. The sample depth picks the uint8 or uint16
// instantiation of resizeThread for each thread.
void runResize(const ResizeLaunch& l) {
  const HostSampler luma(l.luma);
  const HostSampler chroma(l.chroma);
  runGrid(l.shape, [&](int ix, int iy) {
    if (l.depth == SampleDepth::Bits8) {
      resizeThread<std::uint8_t>(luma, chroma, l.dstLuma, l.dstChroma,
                                 l.dstPitch, l.dstWidth, l.dstHeight,
                                 l.xFactor, l.yFactor, ix, iy);
    } else {
      resizeThread<std::uint16_t>(luma, chroma, l.dstLuma, l.dstChroma,
                                  l.dstPitch, l.dstWidth, l.dstHeight,
                                  l.xFactor, l.yFactor, ix, iy);
    }
  });
}

// uvPlane selects the pair-storing body, matching the choice between the Scale_uv and Scale
// kernels. The factors here are source over destination.
void runScale(const ScaleLaunch& l) {
  const HostSampler texture(l.texture);
  runGrid(l.shape, [&](int x, int y) {
    if (l.uvPlane) {
      scaleUvThread(texture, l.dst, l.dstPitch, l.dstWidth, l.dstHeight,
                    l.xFactor, l.yFactor, x, y);
    } else {
      scaleThread(texture, l.dst, l.dstPitch, l.dstWidth, l.dstHeight,
                  l.xFactor, l.yFactor, x, y);
    }
  });
}

// The 8-bit plan; nothing is sampled or written unless the plan's error is null, and that same
// error is returned.
const char* ResizeNv12(unsigned char* dst, int dstPitch, int dstWidth,
                       int dstHeight, unsigned char* src, int srcPitch,
                       int srcWidth, int srcHeight, unsigned char* dstUV) {
  const ResizeLaunch launch =
      planResize(SampleDepth::Bits8, dst, dstPitch, dstWidth, dstHeight, src,
                 srcPitch, srcWidth, srcHeight, dstUV);
  if (launch.error == nullptr) runResize(launch);
  return launch.error;
}

// Same as ResizeNv12 with 16-bit samples.
const char* ResizeP016(unsigned char* dst, int dstPitch, int dstWidth,
                       int dstHeight, unsigned char* src, int srcPitch,
                       int srcWidth, int srcHeight, unsigned char* dstUV) {
  const ResizeLaunch launch =
      planResize(SampleDepth::Bits16, dst, dstPitch, dstWidth, dstHeight, src,
                 srcPitch, srcWidth, srcHeight, dstUV);
  if (launch.error == nullptr) runResize(launch);
  return launch.error;
}

const char* ScaleKernelLaunch(unsigned char* dst, int dstPitch, int dstWidth,
                              int dstHeight, unsigned char* src, int srcPitch,
                              int srcWidth, int srcHeight, bool uvPlane) {
  const ScaleLaunch launch = planScale(dst, dstPitch, dstWidth, dstHeight, src,
                                       srcPitch, srcWidth, srcHeight, uvPlane);
  if (launch.error == nullptr) runScale(launch);
  return launch.error;
}

// The whole plan is checked before any plane runs, so a rejected chroma argument leaves even the
// luma plane untouched. The calls run in plan order: two for a semi-planar picture, three
// otherwise.
const char* ScaleYUV420(unsigned char* dstY, unsigned char* dstU,
                        unsigned char* dstV, int dstPitch, int dstChromaPitch,
                        int dstWidth, int dstHeight, unsigned char* srcY,
                        unsigned char* srcU, unsigned char* srcV, int srcPitch,
                        int srcChromaPitch, int srcWidth, int srcHeight,
                        bool semiplanar) {
  const ScaleYuvPlan plan = planScaleYUV420(
      dstY, dstU, dstV, dstPitch, dstChromaPitch, dstWidth, dstHeight, srcY,
      srcU, srcV, srcPitch, srcChromaPitch, srcWidth, srcHeight, semiplanar);
  if (plan.error != nullptr) return plan.error;
  // Each planned call goes back through ScaleKernelLaunch, which plans it again and runs it.
  for (int i = 0; i < plan.count; ++i) {
    const ScaleCall& c = plan.calls[i];
    const char* error = ScaleKernelLaunch(c.dst, c.dstPitch, c.dstWidth,
                                          c.dstHeight, c.src, c.srcPitch,
                                          c.srcWidth, c.srcHeight, c.uvPlane);
    if (error != nullptr) return error;  // the plan already checked every call
  }
  return nullptr;
}

}  // namespace model
}  // namespace gpuresize
