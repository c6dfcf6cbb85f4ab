// Host-side model of the libgpuresize kernels, for machines without a GPU.
//
// The model runs the kernels' own per-thread bodies (KernelBodies.h) over the
// whole grid that the real launch would use (ResizeLaunch.h), on host
// memory, with a software sampler that filters the way CUDA documents for
// textures with linear filtering, unnormalised coordinates and a
// normalised-float read of 8- and 16-bit unsigned channels:
//   x_B = x - 0.5, i = floor(x_B), alpha = frac(x_B) held in 9-bit fixed point
//   with 8 fractional bits (likewise y), and
//   tex(x, y) = (1 - alpha)(1 - beta) T[i, j] + alpha (1 - beta) T[i + 1, j]
//             + (1 - alpha) beta T[i, j + 1] + alpha beta T[i + 1, j + 1].
// It needs no CUDA header or runtime.
#ifndef RESIZER_MODEL_HOST_MODEL_H
#define RESIZER_MODEL_HOST_MODEL_H

#include "KernelBodies.h"
#include "ResizeLaunch.h"

namespace gpuresize {
namespace model {

// Software texture over host memory described by a TextureSpec. The memory
// must cover spec.height rows of spec.pitch bytes and outlive the sampler.
class HostSampler {
 public:
  explicit HostSampler(const TextureSpec& spec) : spec_(spec) {}

  float fetch1(float x, float y) const;
  Texel2 fetch2(float x, float y) const;

 private:
  // Bilinear filter of `channel` at (x, y), in the texture's coordinates.
  float filter(float x, float y, int channel) const;
  // Texel index after addressing: clamp, or wrap for normalised coordinates.
  // The runtime supports only clamp with unnormalised coordinates, so a
  // wrap requested with them clamps.
  int address(int i, int size) const;
  // Normalised-float value of one channel of texel (i, j), indices in range.
  float texel(int i, int j, int channel) const;

  TextureSpec spec_;  // constant after construction
};

// Runs one planned launch (error must be null) over its whole grid.
void runResize(const ResizeLaunch& launch);
void runScale(const ScaleLaunch& launch);

// The exported functions' counterparts on host memory: same parameters, same
// plans, same per-thread bodies. Each returns the plan's error (null when the
// launch ran); a rejected call writes nothing and prints nothing.
const char* ResizeNv12(unsigned char* dst, int dstPitch, int dstWidth,
                       int dstHeight, unsigned char* src, int srcPitch,
                       int srcWidth, int srcHeight, unsigned char* dstUV);
const char* ResizeP016(unsigned char* dst, int dstPitch, int dstWidth,
                       int dstHeight, unsigned char* src, int srcPitch,
                       int srcWidth, int srcHeight, unsigned char* dstUV);
const char* ScaleKernelLaunch(unsigned char* dst, int dstPitch, int dstWidth,
                              int dstHeight, unsigned char* src, int srcPitch,
                              int srcWidth, int srcHeight, bool uvPlane);
const char* ScaleYUV420(unsigned char* dstY, unsigned char* dstU,
                        unsigned char* dstV, int dstPitch, int dstChromaPitch,
                        int dstWidth, int dstHeight, unsigned char* srcY,
                        unsigned char* srcU, unsigned char* srcV, int srcPitch,
                        int srcChromaPitch, int srcWidth, int srcHeight,
                        bool semiplanar);

}  // namespace model
}  // namespace gpuresize

#endif  // RESIZER_MODEL_HOST_MODEL_H
