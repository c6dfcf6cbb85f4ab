// libgpudec_layer: GPU (CUDA) decoding back end.
#ifndef PLATFORM_GPUDEC_LAYER_H
#define PLATFORM_GPUDEC_LAYER_H

#include "CodecRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

// A picture kept in GPU memory. Allocated with malloc by the back end; whoever
// ends up holding it calls release() and then free()s the record.
typedef struct HwFrame {
  int32_t width;
  int32_t height;
  void (*release)(struct HwFrame* frame);                      // frees GPU resources
  void (*download)(struct HwFrame* frame, void* destination);  // NV12, yuv420Size bytes
  void (*clone)(struct HwFrame* frame, struct HwFrame* copy);  // copy refers to a new picture
  void* priv;                                                  // back-end state
} HwFrame;

// Non-zero only when a CUDA device really opens.
int cuda_decode_layer_init(void);
void* cuda_decode_layer_open(int nominator, int denominator, int debug, int width, int height,
                             const char* codec);
// Leaves *size at 0 when no picture came out; otherwise stores an HwFrame* in *output.
// Returns 0, -1 on bad arguments or no memory, another negative code when the
// decoder refused the access unit: AVERROR_EOF while a drain is under way.
int cuda_decode_layer_decodeBuffer(void* ctx, int offset, int size, int64_t pts, void* data,
                                   int64_t* timestamp, int32_t* height, int32_t* width,
                                   int32_t* outSize, int32_t* picType, void** output);
// End of stream: hands out the next picture the decoder still holds back, as
// decodeBuffer hands one out (*size left at 0 when none). Returns 0, or -1 on
// an error. The first call starts the drain; a call that delivers no picture
// ends it, and the decoder then takes a new stream as after open.
int cuda_decode_layer_drain(void* ctx, int64_t* timestamp, int32_t* height, int32_t* width,
                            int32_t* outSize, int32_t* picType, void** output);
void cuda_decode_layer_getVideoResolution(void* ctx, int* width, int* height);
void cuda_decode_layer_setExtraDataBuffer(void* ctx, void* data, int size);
void cuda_decode_layer_setResolution(void* ctx, int width, int height);
void cuda_decode_layer_destroy(void* ctx);

#ifdef __cplusplus
}
#endif

#endif
