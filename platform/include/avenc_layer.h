// libavenc_layer: FFmpeg (libavcodec) encoding back end.
#ifndef PLATFORM_AVENC_LAYER_H
#define PLATFORM_AVENC_LAYER_H

#include "CodecRecords.h"
#include "slogger.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AvEncoderPrivate;

typedef struct AvEncoderContext {
  const struct AVCodec* codec;           // codec in use; its id is read
  struct AVCodecContext* codecContext;   // rtp_payload_size is the VP8 piece limit
  struct AVFrame* frame;                 // filled by the codec before each encode_internal
  SLogSlot log;
  void* mutex;                           // set by the codec: the family lock's mutex
  struct AvEncoderPrivate* priv;         // back-end state
  // Preferred largest RTP payload (the open record's sliceSize), 0 for none.
  // FFmpeg 5 no longer has AVCodecContext::rtp_payload_size, so the value the
  // codec cuts VP8 frames by is published here instead.
  int32_t rtpPayloadSize;
} AvEncoderContext;

// Null when the codec name is unknown or the encoder cannot be opened.
AvEncoderContext* init_encoder(EncodeOpenStruct open);
// Encodes ctx->frame. Returns -1 on failure; otherwise fills `packet` and sets
// *gotPacket to 1 when a packet is ready (0 when none).
int encode_internal(AvEncoderContext* ctx, struct AVPacket* packet, int* gotPacket);
void setVideoResolutions(AvEncoderContext* ctx, int width, int height);
void close_encoder(AvEncoderContext* ctx);

// Position of the next Annex B start code in [p, end) (including the leading
// zero of a four-byte code), or `end`.
const unsigned char* ff_avc_find_startcode(const unsigned char* p, const unsigned char* end);
// Position just after the next MPEG start code in [p, end); *state holds the
// last four bytes seen (0x000001xx when a code was found).
const unsigned char* ff_mpeg_find_startcode(const unsigned char* p, const unsigned char* end,
                                            uint32_t* state);

#ifdef __cplusplus
}
#endif

#endif
