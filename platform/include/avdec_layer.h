// libavdec_layer: FFmpeg (libavcodec) decoding back end.
#ifndef PLATFORM_AVDEC_LAYER_H
#define PLATFORM_AVDEC_LAYER_H

#include "CodecRecords.h"
#include "slogger.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;
struct AvDecoderPrivate;

// Pool callbacks installed by the codec when the use-pool flag is set.
// getBuffer leases a block for (width, height, pixFmt), stores the opaque
// block handle in *slot and returns its data pointer (null on failure).
typedef unsigned char* (*AvDecGetBufferFn)(void** slot, int width, int height, int pixFmt);
typedef void (*AvDecReturnBufferFn)(void* buffer);

typedef struct AvDecoderContext {
  void* mutex;                  // set by the codec: the family lock's pthread_mutex_t*
  int32_t width;                // stream (output) width
  int32_t height;               // stream (output) height
  struct AVFrame* frame;        // back end's current frame; pict_type is read
  unsigned char* outputBuffer;  // contiguous planar YUV 4:2:0 picture; malloc'd, so a
                                // caller that takes it over releases it with free()
  int32_t outputSize;           // bytes in outputBuffer; the codec sets 0 after taking it
  void* poolBuffer;             // pool block holding the output when usePool is set
  int32_t usePool;              // set by the codec before each decodeFrame
  AvDecGetBufferFn getBuffer;   // set by the codec
  AvDecReturnBufferFn returnBuffer;  // set by the codec
  SLogSlot log;
  struct AvDecoderPrivate* priv;     // back-end state
} AvDecoderContext;

// Null when the codec name is unknown or the decoder cannot be opened.
AvDecoderContext* init_decoder(DecodeOpenStruct open);
// One access unit in, at most one picture out. Returns > 0 on success (with
// *gotPicture non-zero when a picture is ready in outputBuffer / poolBuffer),
// <= 0 on a decode error.
int decodeFrame(AvDecoderContext* ctx, const unsigned char* data, int size, int* gotPicture,
                int64_t pts, int extra1, int extra2, int extra3);
void setExtraData(AvDecoderContext* ctx, const unsigned char* data, int size);
void setVideoResolution(AvDecoderContext* ctx, int width, int height);
void close_decoder(AvDecoderContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
