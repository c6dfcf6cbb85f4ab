// libplanescale: planar YUV 4:2:0 scaling.
#ifndef PLATFORM_PLANESCALE_H
#define PLATFORM_PLANESCALE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ScalePicture {
  unsigned char* data;   // planar YUV 4:2:0
  int32_t size;          // bytes
  int32_t width;
  int32_t height;
} ScalePicture;

// Allocates data for width x height with malloc (caller frees with free);
// returns the size, or a negative value on failure.
int scale_allocate_buffer(ScalePicture* picture);
// Scales src into the already allocated dst; negative on failure.
int scale_yuv_frame(const ScalePicture* src, ScalePicture* dst);

#ifdef __cplusplus
}
#endif

#endif
