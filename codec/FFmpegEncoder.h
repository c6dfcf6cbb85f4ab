// Encoder over libavenc_layer (libavcodec): H.264, VP8, MPEG-1 video, FLV1,
// PNG, H.263 and H.263+. Family code 1, lock index 0.
//
// Output per picture: H.264 as NAL units without start codes, VP8 as pieces
// of at most the payload size, MPEG-1 video as RFC 2250 packets, the others as
// one whole frame. Fragments stay valid until the result's release.
#ifndef CODEC_FFMPEG_ENCODER_H
#define CODEC_FFMPEG_ENCODER_H

#include <string>

#include "AbstractEncoder.h"

class FFmpegEncoder : public AbstractEncoder {
 public:
  FFmpegEncoder(std::string name, CodecArea area);

  // Does nothing; the open below calls it first.
  void init();
  // Throws EncoderException "Can not open encoder" when the back end does not
  // open (unknown codec name, settings the codec refuses).
  void init(EncodeOpenStruct* open) override;
  void destroy() override;
  // `picType` 1 asks for a key frame. Refused input (no picture, a size too
  // small for width x height, a picture outside the area) leaves the result
  // empty and says why in lastError().
  void encode(unsigned char* data, int offset, int size, long pts, int width, int height,
              int picType, EncodeResult* result, void* extra) override;
  // Reopens the back end at the new size; the next picture is a key frame.
  void setResolution(int width, int height) override;
};

#endif
