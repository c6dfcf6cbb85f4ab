// libh264enc_layer: OpenH264 encoding back end.
#ifndef PLATFORM_H264ENC_LAYER_H
#define PLATFORM_H264ENC_LAYER_H

#include <wels/codec_api.h>

#include "CodecRecords.h"
#include "slogger.h"

#ifdef __cplusplus
extern "C" {
#endif

struct H264EncoderPrivate;

typedef struct H264EncoderContext {
  int32_t width;                 // configured width
  int32_t height;                // configured height
  bool scaleToConfigured;        // input of another size is scaled, not reconfigured
  SSourcePicture* sourcePicture; // filled by the codec before each _openh264_encode
  SFrameBSInfo* bsInfo;          // receives the output
  uint8_t forceKeyFrame;         // set by the codec; cleared by the back end once used
  SLogSlot log;
  void* mutex;                   // set by the codec: the family lock's mutex
  struct H264EncoderPrivate* priv;
} H264EncoderContext;

H264EncoderContext* _openh264_init_encoder(EncodeOpenStruct open);
// Encodes *ctx->sourcePicture into `info`. Returns -1 on failure; sets
// *gotFrame to 0 when the encoder skipped the frame.
int _openh264_encode(H264EncoderContext* ctx, SFrameBSInfo* info, int* gotFrame);
void _openh264_setVideoResolutions(H264EncoderContext* ctx, int width, int height);
void _openh264_close_encoder(H264EncoderContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
