// libh264dec_layer: OpenH264 decoding back end.
#ifndef PLATFORM_H264DEC_LAYER_H
#define PLATFORM_H264DEC_LAYER_H

#include "CodecRecords.h"
#include "slogger.h"

#ifdef __cplusplus
extern "C" {
#endif

struct H264DecoderPrivate;

typedef struct H264PlaneDesc {
  unsigned char* data;   // first row
  int32_t bytesPerRow;   // meaningful bytes per row
  int32_t rows;          // row count
  int32_t stride;        // distance between rows
} H264PlaneDesc;

typedef struct H264DecoderContext {
  H264PlaneDesc planes[3];   // Y, U, V of the last picture; valid until the next call
  int32_t width;
  int32_t height;
  SLogSlot log;
  struct H264DecoderPrivate* priv;
} H264DecoderContext;

H264DecoderContext* _openh264_init_decoder(DecodeOpenStruct open);
// Sets *gotPicture non-zero when planes/width/height describe a new picture.
int _openh264_decode(H264DecoderContext* ctx, const unsigned char* data, int size, int* gotPicture,
                     int64_t pts);
void _openh264_setExtraData(H264DecoderContext* ctx, const unsigned char* data, int size);
void _openh264_setVideoResolution(H264DecoderContext* ctx, int width, int height);
void _openh264_close_decoder(H264DecoderContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
