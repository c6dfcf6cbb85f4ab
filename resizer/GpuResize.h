// libgpuresize: resizes pictures that already lie in GPU memory.
//
// The four functions are exported under their C++ (signature-encoding)
// names; the parameter types are part of the library's interface and must
// not change.
//
// Contract shared by all four:
// - Picture pointers are device pointers, pitches are in bytes, widths and
//   heights in samples. The caller passes pictures at least as large as the
//   sizes and pitches say; source pictures are not changed.
// - Work goes to the default stream of the calling thread's current device.
//   Each call waits for its kernels before it returns, because the textures
//   they read are destroyed on return and a texture may not be destroyed
//   while queued work still uses it. Callers that synchronise anyway lose
//   nothing by doing so.
// - No status is returned. Arguments that cannot describe a picture (null
//   pointers, sizes below 1, pitches shorter than a row, destinations not
//   aligned for the kernels' paired stores) make the call do nothing and
//   print one line on standard error. CUDA errors of texture creation and
//   launch are swallowed; a launch whose textures could not be created is
//   skipped. ScaleKernelLaunch (and so ScaleYUV420) clears the calling
//   thread's last CUDA error; the resize functions leave a launch error
//   there, as any kernel launch does.
// - Every call builds its own textures, so calls from several threads are
//   independent.
#ifndef RESIZER_GPU_RESIZE_H
#define RESIZER_GPU_RESIZE_H

#define GPURESIZE_EXPORT __attribute__((visibility("default")))

// Resizes an NV12 picture (luma rows, then srcHeight / 2 rows of interleaved
// 8-bit (U, V) pairs at the same pitch) into an NV12 picture. A null dstUV
// places the destination chroma right after dstHeight rows of dstPitch.
GPURESIZE_EXPORT void ResizeNv12(unsigned char* dst, int dstPitch, int dstWidth,
                                 int dstHeight, unsigned char* src, int srcPitch,
                                 int srcWidth, int srcHeight,
                                 unsigned char* dstUV);

// The same for P016: every sample is 16 bits.
GPURESIZE_EXPORT void ResizeP016(unsigned char* dst, int dstPitch, int dstWidth,
                                 int dstHeight, unsigned char* src, int srcPitch,
                                 int srcWidth, int srcHeight,
                                 unsigned char* dstUV);

// Rescales one 8-bit plane, or an interleaved (U, V) plane when uvPlane
// (widths then count pairs).
GPURESIZE_EXPORT void ScaleKernelLaunch(unsigned char* dst, int dstPitch,
                                        int dstWidth, int dstHeight,
                                        unsigned char* src, int srcPitch,
                                        int srcWidth, int srcHeight,
                                        bool uvPlane);

// Rescales a planar (Y, U, V) or semi-planar (Y, interleaved (U, V) through
// the U pointers) 4:2:0 picture. Chroma planes measure (width + 1) / 2 x
// (height + 1) / 2 and share the chroma pitch. dstV and srcV are not used
// when semiplanar. Either every plane is scaled or, when any plane's
// arguments are rejected, none is.
GPURESIZE_EXPORT void ScaleYUV420(unsigned char* dstY, unsigned char* dstU,
                                  unsigned char* dstV, int dstPitch,
                                  int dstChromaPitch, int dstWidth,
                                  int dstHeight, unsigned char* srcY,
                                  unsigned char* srcU, unsigned char* srcV,
                                  int srcPitch, int srcChromaPitch,
                                  int srcWidth, int srcHeight, bool semiplanar);

#endif  // RESIZER_GPU_RESIZE_H
