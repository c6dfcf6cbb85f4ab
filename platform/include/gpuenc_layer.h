// libgpuenc_layer: GPU (NVENC) encoding back end.
#ifndef PLATFORM_GPUENC_LAYER_H
#define PLATFORM_GPUENC_LAYER_H

#include "CodecRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero only when a CUDA device really opens.
int cuda_encode_layer_init_lib(void);
void* cuda_encode_layer_init(int nominator, int denominator, int mpi, int width, int height,
                             int bitRate, int crf, int profile, int level, int sliceSize,
                             int sliceCount, int qMin, int qMax, int threshold, int trellis,
                             int gopSize, const char* codec, bool resample, bool resampleFmtOnly,
                             bool debug);
// Fills `fragments` with fragments whose bytes lie in one malloc'd block that
// starts at the first fragment's data.
int cuda_encode_layer_encode(int offset, int size, int64_t pts, int width, int height, int picType,
                             void* ctx, unsigned char* data, EncoderResultFragments* fragments,
                             EncodeResult* result, void* extra);
void cuda_encode_layer_setResolution(void* ctx, int width, int height);
void cuda_encode_layer_destroy(void* ctx);

#ifdef __cplusplus
}
#endif

#endif
