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
  int64_t timestamp;         // of the last picture: the pts its access unit came with
  SLogSlot log;
  struct H264DecoderPrivate* priv;
} H264DecoderContext;

H264DecoderContext* _openh264_init_decoder(DecodeOpenStruct open);
// What _openh264_decode returns for an access unit refused untouched because
// a drain is under way.
#define H264DEC_REFUSED_WHILE_DRAINING (-2)

// Sets *gotPicture non-zero when planes/width/height/timestamp describe a new
// picture. Returns the decoder's state bits, -1 on an error, or
// H264DEC_REFUSED_WHILE_DRAINING while a drain is under way.
int _openh264_decode(H264DecoderContext* ctx, const unsigned char* data, int size, int* gotPicture,
                     int64_t pts);
// End of stream: hands out the next picture the decoder still holds back for
// reordering, one per call, described as _openh264_decode describes it.
// Returns 0, with *gotPicture non-zero when a picture is ready, or -1 on an
// error. The first call starts the drain; a call that delivers no picture
// (none is left, or an error) ends it, and the decoder then takes a new stream
// as after _openh264_init_decoder, keeping the parameter sets it was given.
int _openh264_drain(H264DecoderContext* ctx, int* gotPicture);
void _openh264_setExtraData(H264DecoderContext* ctx, const unsigned char* data, int size);
void _openh264_setVideoResolution(H264DecoderContext* ctx, int width, int height);
void _openh264_close_decoder(H264DecoderContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
