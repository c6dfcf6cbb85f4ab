// CUDA kernels of libgpuresize and the exported host functions that launch
// them. The per-thread work lives in KernelBodies.h and the launch decisions
// in ResizeLaunch.cpp, both shared with the host-side model.
#include <cuda_runtime.h>

#include <cstdint>
#include <memory>

#include "GpuResize.h"
#include "KernelBodies.h"
#include "ResizeLaunch.h"

namespace {

// Sampler over a CUDA texture object: filtering, addressing and the
// normalised-float read are done by the texture unit.
struct TextureSampler {
  cudaTextureObject_t texture;

  __device__ float fetch1(float x, float y) const {
    return tex2D<float>(texture, x, y);
  }
  __device__ gpuresize::Texel2 fetch2(float x, float y) const {
    const float2 t = tex2D<float2>(texture, x, y);
    return gpuresize::Texel2{t.x, t.y};
  }
};

// Sample type of each pair type the resize kernel is instantiated with.
template <typename Pair>
struct PairSample;
template <>
struct PairSample<uchar2> {
  using type = std::uint8_t;
};
template <>
struct PairSample<ushort2> {
  using type = std::uint16_t;
};

// A texture object owned by the scope that created it. `owned` is separate
// from the handle value because the runtime does not promise that a valid
// object is never 0.
struct TextureHandle {
  cudaTextureObject_t object = 0;
  bool owned = false;

  TextureHandle() = default;
  TextureHandle(std::nullptr_t) {}
  explicit TextureHandle(cudaTextureObject_t o) : object(o), owned(true) {}
  friend bool operator==(TextureHandle a, TextureHandle b) {
    return a.owned == b.owned && (!a.owned || a.object == b.object);
  }
  friend bool operator!=(TextureHandle a, TextureHandle b) { return !(a == b); }
};

struct TextureDestroyer {
  using pointer = TextureHandle;
  void operator()(TextureHandle h) const { cudaDestroyTextureObject(h.object); }
};

using TextureObject = std::unique_ptr<TextureHandle, TextureDestroyer>;

// Creates the texture a plan describes; empty when the runtime refuses it
// (no device, unaligned base or pitch, size beyond the device's limits).
TextureObject createTexture(const gpuresize::TextureSpec& spec) {
  const int bits = spec.bitsPerChannel;
  cudaResourceDesc resource{};
  resource.resType = cudaResourceTypePitch2D;
  resource.res.pitch2D.devPtr = const_cast<unsigned char*>(spec.base);
  resource.res.pitch2D.desc = cudaCreateChannelDesc(
      bits, spec.channels > 1 ? bits : 0, 0, 0, cudaChannelFormatKindUnsigned);
  resource.res.pitch2D.width = static_cast<size_t>(spec.width);
  resource.res.pitch2D.height = static_cast<size_t>(spec.height);
  resource.res.pitch2D.pitchInBytes = static_cast<size_t>(spec.pitch);

  cudaTextureDesc description{};
  const auto address = static_cast<cudaTextureAddressMode>(spec.address);
  description.addressMode[0] = address;
  description.addressMode[1] = address;
  description.addressMode[2] = address;
  description.filterMode = cudaFilterModeLinear;
  description.readMode = cudaReadModeNormalizedFloat;
  description.normalizedCoords = spec.normalizedCoords ? 1 : 0;

  cudaTextureObject_t object = 0;
  if (cudaCreateTextureObject(&object, &resource, &description, nullptr) !=
      cudaSuccess) {
    return TextureObject();
  }
  return TextureObject(TextureHandle(object));
}

dim3 toDim3(const gpuresize::Dim3& d) { return dim3(d.x, d.y, d.z); }

}  // namespace

// Kernels keep the plain names (and, for Resize, the pair type) under which
// the runtime registers them.
template <typename Pair>
__global__ void Resize(cudaTextureObject_t texY, cudaTextureObject_t texUV,
                       unsigned char* pDst, unsigned char* pDstUV, int nPitch,
                       int nWidth, int nHeight, float fxScale, float fyScale) {
  const int ix = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int iy = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  gpuresize::resizeThread<typename PairSample<Pair>::type>(
      TextureSampler{texY}, TextureSampler{texUV}, pDst, pDstUV, nPitch, nWidth,
      nHeight, fxScale, fyScale, ix, iy);
}

__global__ void Scale(cudaTextureObject_t texSrc, unsigned char* pDst,
                      int nPitch, int nWidth, int nHeight, float fxScale,
                      float fyScale) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  gpuresize::scaleThread(TextureSampler{texSrc}, pDst, nPitch, nWidth, nHeight,
                         fxScale, fyScale, x, y);
}

__global__ void Scale_uv(cudaTextureObject_t texSrc, unsigned char* pDst,
                         int nPitch, int nWidth, int nHeight, float fxScale,
                         float fyScale) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  gpuresize::scaleUvThread(TextureSampler{texSrc}, pDst, nPitch, nWidth,
                           nHeight, fxScale, fyScale, x, y);
}

namespace {

// A texture object must outlive every kernel that reads it: using a handle
// after cudaDestroyTextureObject is undefined, and a queued kernel counts.
// So each launch is waited for before its textures are destroyed, and the
// exported functions return with the destination written.
void waitForLaunch() { (void)cudaStreamSynchronize(0); }

// Creates both textures, launches, waits, and destroys the textures on
// return. A launch error stays in the thread's last-error slot.
template <typename Pair>
void launchResize(const gpuresize::ResizeLaunch& l) {
  const TextureObject luma = createTexture(l.luma);
  const TextureObject chroma = createTexture(l.chroma);
  if (!luma || !chroma) return;
  Resize<Pair><<<toDim3(l.shape.grid), toDim3(l.shape.block)>>>(
      luma.get().object, chroma.get().object, l.dstLuma, l.dstChroma,
      l.dstPitch, l.dstWidth, l.dstHeight, l.xFactor, l.yFactor);
  waitForLaunch();
}

}  // namespace

void ResizeNv12(unsigned char* dst, int dstPitch, int dstWidth, int dstHeight,
                unsigned char* src, int srcPitch, int srcWidth, int srcHeight,
                unsigned char* dstUV) {
  const gpuresize::ResizeLaunch launch =
      gpuresize::planResize(gpuresize::SampleDepth::Bits8, dst, dstPitch,
                            dstWidth, dstHeight, src, srcPitch, srcWidth,
                            srcHeight, dstUV);
  if (launch.error != nullptr) {
    gpuresize::reportRejected("ResizeNv12", launch.error);
    return;
  }
  launchResize<uchar2>(launch);
}

void ResizeP016(unsigned char* dst, int dstPitch, int dstWidth, int dstHeight,
                unsigned char* src, int srcPitch, int srcWidth, int srcHeight,
                unsigned char* dstUV) {
  const gpuresize::ResizeLaunch launch =
      gpuresize::planResize(gpuresize::SampleDepth::Bits16, dst, dstPitch,
                            dstWidth, dstHeight, src, srcPitch, srcWidth,
                            srcHeight, dstUV);
  if (launch.error != nullptr) {
    gpuresize::reportRejected("ResizeP016", launch.error);
    return;
  }
  launchResize<ushort2>(launch);
}

void ScaleKernelLaunch(unsigned char* dst, int dstPitch, int dstWidth,
                       int dstHeight, unsigned char* src, int srcPitch,
                       int srcWidth, int srcHeight, bool uvPlane) {
  const gpuresize::ScaleLaunch l =
      gpuresize::planScale(dst, dstPitch, dstWidth, dstHeight, src, srcPitch,
                           srcWidth, srcHeight, uvPlane);
  if (l.error != nullptr) {
    gpuresize::reportRejected("ScaleKernelLaunch", l.error);
    return;
  }
  const TextureObject texture = createTexture(l.texture);
  if (texture) {
    if (l.uvPlane) {
      Scale_uv<<<toDim3(l.shape.grid), toDim3(l.shape.block)>>>(
          texture.get().object, l.dst, l.dstPitch, l.dstWidth, l.dstHeight,
          l.xFactor, l.yFactor);
    } else {
      Scale<<<toDim3(l.shape.grid), toDim3(l.shape.block)>>>(
          texture.get().object, l.dst, l.dstPitch, l.dstWidth, l.dstHeight,
          l.xFactor, l.yFactor);
    }
    waitForLaunch();
  }
  // Nothing is reported to the caller, so the error of this call must not
  // surface later as if it were the caller's own.
  (void)cudaGetLastError();
}

void ScaleYUV420(unsigned char* dstY, unsigned char* dstU, unsigned char* dstV,
                 int dstPitch, int dstChromaPitch, int dstWidth, int dstHeight,
                 unsigned char* srcY, unsigned char* srcU, unsigned char* srcV,
                 int srcPitch, int srcChromaPitch, int srcWidth, int srcHeight,
                 bool semiplanar) {
  const gpuresize::ScaleYuvPlan plan = gpuresize::planScaleYUV420(
      dstY, dstU, dstV, dstPitch, dstChromaPitch, dstWidth, dstHeight, srcY,
      srcU, srcV, srcPitch, srcChromaPitch, srcWidth, srcHeight, semiplanar);
  if (plan.error != nullptr) {
    gpuresize::reportRejected("ScaleYUV420", plan.error);
    return;
  }
  for (int i = 0; i < plan.count; ++i) {
    const gpuresize::ScaleCall& c = plan.calls[i];
    ScaleKernelLaunch(c.dst, c.dstPitch, c.dstWidth, c.dstHeight, c.src,
                      c.srcPitch, c.srcWidth, c.srcHeight, c.uvPlane);
  }
}
