// Decoder over libavdec_layer (libavcodec): every codec FFmpeg decodes.
// Family code 1, family lock MUTEX_FFMPEG.
#ifndef CODEC_FFMPEG_DECODER_H
#define CODEC_FFMPEG_DECODER_H

#include <string>
#include <utility>

#include "AbstractDecoder.h"
#include "avdec_layer.h"

class FFmpegDecoder : public AbstractDecoder {
 public:
  FFmpegDecoder(std::string name, std::shared_ptr<ShmArea> area);
  FFmpegDecoder(std::string name, void* area);

  // Does nothing; kept for callers that construct in two steps.
  void init();
  void init(DecodeOpenStruct* open) override;
  void destroy() override;
  int decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
             void** output, int extra1, int extra2, int extra3) override;
  void setResolution(int width, int height) override;
  std::pair<int, int> getVideoResolution() override;
  void setExtraDataBuffer(void* data, int size) override;
};

#endif
