#include "ResizeLaunch.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace gpuresize {
namespace {

constexpr unsigned kBlockSide = 16;  // threads per block side, every kernel

bool isMultiple(const void* p, long long n) {
  return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::uintptr_t>(n) == 0;
}

// The resize textures use clamp addressing. Wrap would only be honoured with
// normalised coordinates (the runtime supports nothing but clamp for
// unnormalised ones), and were it honoured it would blend the right edge into
// column 0 and the top luma rows into the last chroma row, because the chroma
// texture spans the whole picture.
TextureSpec texture(const unsigned char* base, int pitch, int width, int height,
                    int channels, int bits) {
  return TextureSpec{base, pitch, width, height, channels, bits,
                     AddressMode::Clamp, false};
}

}  // namespace

ResizeLaunch planResize(SampleDepth depth, unsigned char* dst, int dstPitch,
                        int dstWidth, int dstHeight, unsigned char* src,
                        int srcPitch, int srcWidth, int srcHeight,
                        unsigned char* dstUV) {
  ResizeLaunch launch{};
  launch.depth = depth;
  const int bits = static_cast<int>(depth);
  const long long sampleBytes = bits / 8;
  const long long pairBytes = 2 * sampleBytes;

  if (dst == nullptr || src == nullptr) {
    launch.error = "dst or src is null";
    return launch;
  }
  if (dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1) {
    launch.error = "widths and heights must be at least 1";
    return launch;
  }
  // A source narrower or shorter than 2 has a chroma texture of no texels.
  if (srcWidth < 2 || srcHeight < 2) {
    launch.error = "the source must be at least 2 x 2 pixels";
    return launch;
  }
  if (static_cast<long long>(dstWidth) * sampleBytes > dstPitch) {
    launch.error = "dstPitch is shorter than a destination row";
    return launch;
  }
  if (static_cast<long long>(srcWidth) * sampleBytes > srcPitch) {
    launch.error = "srcPitch is shorter than a source row";
    return launch;
  }
  const long long chromaTextureRows = static_cast<long long>(srcHeight) * 3 / 2;
  if (chromaTextureRows > INT_MAX) {
    launch.error = "the source is too tall";
    return launch;
  }
  // The chroma plane follows the luma rows. The offset is a 64-bit product:
  // pitch x height of a large picture exceeds the range of int.
  unsigned char* chroma =
      dstUV != nullptr
          ? dstUV
          : dst + static_cast<std::ptrdiff_t>(dstPitch) * dstHeight;
  // Every thread stores its samples in pairs; a misaligned pair store faults
  // on the GPU and takes the caller's context down with it.
  if (!isMultiple(dst, pairBytes) || !isMultiple(chroma, pairBytes) ||
      dstPitch % pairBytes != 0) {
    launch.error = "the destination is not aligned for sample pairs";
    return launch;
  }

  launch.luma = texture(src, srcPitch, srcWidth, srcHeight, 1, bits);
  // The chroma texture spans the whole picture: its rows srcHeight and below
  // are the source's chroma plane.
  launch.chroma = texture(src, srcPitch, srcWidth / 2,
                          static_cast<int>(chromaTextureRows), 2, bits);
  // One thread per 2 x 2 luma block: a block of 16 x 16 threads covers
  // 32 x 32 destination pixels.
  launch.shape.block = Dim3{kBlockSide, kBlockSide, 1};
  launch.shape.grid =
      Dim3{static_cast<unsigned>((static_cast<long long>(dstWidth) + 31) / 32),
           static_cast<unsigned>((static_cast<long long>(dstHeight) + 31) / 32),
           1};
  launch.dstLuma = dst;
  launch.dstChroma = chroma;
  launch.dstPitch = dstPitch;
  launch.dstWidth = dstWidth;
  launch.dstHeight = dstHeight;
  launch.xFactor = static_cast<float>(dstWidth) / static_cast<float>(srcWidth);
  launch.yFactor = static_cast<float>(dstHeight) / static_cast<float>(srcHeight);
  return launch;
}

ScaleLaunch planScale(unsigned char* dst, int dstPitch, int dstWidth,
                      int dstHeight, unsigned char* src, int srcPitch,
                      int srcWidth, int srcHeight, bool uvPlane) {
  ScaleLaunch launch{};
  launch.uvPlane = uvPlane;
  const long long sampleBytes = uvPlane ? 2 : 1;

  if (dst == nullptr || src == nullptr) {
    launch.error = "dst or src is null";
    return launch;
  }
  if (dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1) {
    launch.error = "widths and heights must be at least 1";
    return launch;
  }
  if (static_cast<long long>(dstWidth) * sampleBytes > dstPitch) {
    launch.error = "dstPitch is shorter than a destination row";
    return launch;
  }
  if (static_cast<long long>(srcWidth) * sampleBytes > srcPitch) {
    launch.error = "srcPitch is shorter than a source row";
    return launch;
  }
  if (uvPlane && (!isMultiple(dst, 2) || dstPitch % 2 != 0)) {
    launch.error = "the destination is not aligned for (U, V) pairs";
    return launch;
  }

  launch.texture = texture(src, srcPitch, srcWidth, srcHeight, uvPlane ? 2 : 1, 8);
  launch.shape.block = Dim3{kBlockSide, kBlockSide, 1};
  launch.shape.grid = Dim3{(static_cast<unsigned>(dstWidth) + 15) / 16,
                           (static_cast<unsigned>(dstHeight) + 15) / 16, 1};
  launch.dst = dst;
  launch.dstPitch = dstPitch;
  launch.dstWidth = dstWidth;
  launch.dstHeight = dstHeight;
  launch.xFactor = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  launch.yFactor = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
  return launch;
}

ScaleYuvPlan planScaleYUV420(unsigned char* dstY, unsigned char* dstU,
                             unsigned char* dstV, int dstPitch,
                             int dstChromaPitch, int dstWidth, int dstHeight,
                             unsigned char* srcY, unsigned char* srcU,
                             unsigned char* srcV, int srcPitch,
                             int srcChromaPitch, int srcWidth, int srcHeight,
                             bool semiplanar) {
  ScaleYuvPlan plan{};
  // 4:2:0 chroma of an odd size keeps the last half-covered column and row.
  // Computed in 64 bits so that INT_MAX + 1 does not overflow.
  const auto half = [](int n) {
    return static_cast<int>((static_cast<long long>(n) + 1) / 2);
  };
  const int dstChromaWidth = half(dstWidth);
  const int dstChromaHeight = half(dstHeight);
  const int srcChromaWidth = half(srcWidth);
  const int srcChromaHeight = half(srcHeight);

  plan.calls[plan.count++] = ScaleCall{dstY, dstPitch, dstWidth, dstHeight,
                                       srcY, srcPitch, srcWidth, srcHeight, false};
  if (semiplanar) {
    plan.calls[plan.count++] =
        ScaleCall{dstU, dstChromaPitch, dstChromaWidth, dstChromaHeight, srcU,
                  srcChromaPitch, srcChromaWidth, srcChromaHeight, true};
  } else {
    plan.calls[plan.count++] =
        ScaleCall{dstU, dstChromaPitch, dstChromaWidth, dstChromaHeight, srcU,
                  srcChromaPitch, srcChromaWidth, srcChromaHeight, false};
    plan.calls[plan.count++] =
        ScaleCall{dstV, dstChromaPitch, dstChromaWidth, dstChromaHeight, srcV,
                  srcChromaPitch, srcChromaWidth, srcChromaHeight, false};
  }
  for (int i = 0; i < plan.count; ++i) {
    const ScaleCall& c = plan.calls[i];
    const ScaleLaunch launch =
        planScale(c.dst, c.dstPitch, c.dstWidth, c.dstHeight, c.src, c.srcPitch,
                  c.srcWidth, c.srcHeight, c.uvPlane);
    if (launch.error != nullptr) {
      plan.error = launch.error;
      return plan;
    }
  }
  return plan;
}

void reportRejected(const char* function, const char* error) {
  std::fprintf(stderr, "%s: %s; nothing was scaled\n", function, error);
}

}  // namespace gpuresize
