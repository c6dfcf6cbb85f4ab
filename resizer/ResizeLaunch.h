// Launch planning for libgpuresize: everything the exported host functions
// decide before they touch the CUDA runtime (argument checks, texture
// descriptions, grid shapes, scale factors, plane addresses).
//
// The CUDA entry points and the host-side model of the kernels both start
// from these plans, so the shapes and factors that tests check on the model
// are the ones the real launches use. This file is plain C++ and needs no
// CUDA header.
#ifndef RESIZER_RESIZE_LAUNCH_H
#define RESIZER_RESIZE_LAUNCH_H

namespace gpuresize {

// Addressing of texel indices outside the texture. The values are the CUDA
// runtime's (cudaAddressModeWrap = 0, cudaAddressModeClamp = 1).
enum class AddressMode : int { Wrap = 0, Clamp = 1 };

// One pitch-2D texture over picture memory. Every texture of the library
// filters linearly and reads its unsigned integer channels as normalised
// floats (0..1); those two settings are therefore not fields.
struct TextureSpec {
  const unsigned char* base;  // first texel; device memory for the real launch
  int pitch;                  // bytes from one texel row to the next
  int width;                  // texels per row
  int height;                 // rows
  int channels;               // 1, or 2 for an interleaved (U, V) plane
  int bitsPerChannel;         // 8 or 16
  AddressMode address;        // same mode in every dimension
  bool normalizedCoords;      // false: coordinates run over 0..width, 0..height
};

struct Dim3 {
  unsigned x;
  unsigned y;
  unsigned z;
};

struct LaunchShape {
  Dim3 grid;
  Dim3 block;
};

enum class SampleDepth : int { Bits8 = 8, Bits16 = 16 };

// One launch of the resize kernel over a semi-planar picture (NV12 or P016).
// `error` is null for a launch that may go ahead; otherwise it names the
// rejected argument and nothing else in the record is meaningful.
struct ResizeLaunch {
  const char* error;
  SampleDepth depth;
  TextureSpec luma;              // one channel, source size
  TextureSpec chroma;            // two channels, same base and pitch as luma
  LaunchShape shape;
  unsigned char* dstLuma;
  unsigned char* dstChroma;      // the caller's dstUV, or just after the luma rows
  int dstPitch;
  int dstWidth;
  int dstHeight;
  float xFactor;                 // destination / source width
  float yFactor;                 // destination / source height
};

// One launch of the single-plane scale kernel (`Scale`, or `Scale_uv` when
// `uvPlane`). `error` as for ResizeLaunch.
struct ScaleLaunch {
  const char* error;
  bool uvPlane;
  TextureSpec texture;
  LaunchShape shape;
  unsigned char* dst;
  int dstPitch;
  int dstWidth;                  // samples, or (U, V) pairs when uvPlane
  int dstHeight;
  float xFactor;                 // source / destination width (the inverse of
  float yFactor;                 // the resize factors)
};

// The arguments of one ScaleKernelLaunch call made by ScaleYUV420.
struct ScaleCall {
  unsigned char* dst;
  int dstPitch;
  int dstWidth;
  int dstHeight;
  unsigned char* src;
  int srcPitch;
  int srcWidth;
  int srcHeight;
  bool uvPlane;
};

// The plane launches of one ScaleYUV420 call, in the order they are made:
// Y, then either the (U, V) plane or U and V. `error` is set when any of
// them would be rejected, in which case none is made, so a bad chroma
// argument never leaves a picture with new luma and old chroma.
struct ScaleYuvPlan {
  const char* error;
  int count;
  ScaleCall calls[3];
};

// Plans ResizeNv12 (Bits8) or ResizeP016 (Bits16). Pointers are only
// stored and offset, never read. Rejected: null pictures, sizes below 1, a
// source smaller than 2 x 2 (it would have no chroma sample), pitches shorter
// than a row, and destinations not aligned for the kernel's paired stores.
ResizeLaunch planResize(SampleDepth depth, unsigned char* dst, int dstPitch,
                        int dstWidth, int dstHeight, unsigned char* src,
                        int srcPitch, int srcWidth, int srcHeight,
                        unsigned char* dstUV);

// Plans ScaleKernelLaunch. Rejected: null planes, sizes below 1, pitches
// shorter than a row, and for a (U, V) plane a destination or pitch that is
// not a multiple of 2 (each thread stores one byte pair).
ScaleLaunch planScale(unsigned char* dst, int dstPitch, int dstWidth,
                      int dstHeight, unsigned char* src, int srcPitch,
                      int srcWidth, int srcHeight, bool uvPlane);

// Plans ScaleYUV420: the luma launch, then the chroma launches over planes of
// (width + 1) / 2 x (height + 1) / 2. dstV and srcV are not used when
// `semiplanar`.
ScaleYuvPlan planScaleYUV420(unsigned char* dstY, unsigned char* dstU,
                             unsigned char* dstV, int dstPitch,
                             int dstChromaPitch, int dstWidth, int dstHeight,
                             unsigned char* srcY, unsigned char* srcU,
                             unsigned char* srcV, int srcPitch,
                             int srcChromaPitch, int srcWidth, int srcHeight,
                             bool semiplanar);

// Prints one line on standard error for a call whose arguments were
// rejected: the exported functions return nothing, so this line is the only
// trace a caller gets of a call that did nothing.
void reportRejected(const char* function, const char* error);

}  // namespace gpuresize

#endif  // RESIZER_RESIZE_LAUNCH_H
