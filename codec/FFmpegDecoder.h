// Decoder over libavdec_layer (libavcodec): every codec FFmpeg decodes.
// Family code 1, family lock MUTEX_FFMPEG.
#ifndef CODEC_FFMPEG_DECODER_H
#define CODEC_FFMPEG_DECODER_H

#include <functional>
#include <string>
#include <utility>

#include "AbstractDecoder.h"
#include "avdec_layer.h"

class FFmpegDecoder : public AbstractDecoder {
 public:
  FFmpegDecoder(std::string name, CodecArea area);

  // Does nothing; kept for callers that construct in two steps.
  void init();
  void init(DecodeOpenStruct* open) override;
  void destroy() override;
  int decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
             void** output, int extra1, int extra2, int extra3) override;
  void setResolution(int width, int height) override;
  std::pair<int, int> getVideoResolution() override;
  void setExtraDataBuffer(void* data, int size) override;
  int drain(DecodeResultStruct* result, void** output) override;

 private:
  // Runs `produce` (decodeFrame or drainFrame on ctx, given the got-picture
  // flag) with the back end set up to write the picture under the output
  // buffer rule, and describes the picture in `result`. `fallbackPts` is the
  // time stamp of a picture that carries none of its own. Returns what
  // `produce` returned (> 0) with a picture; -1 without one; the back end's
  // error code (an AVERROR, never -1) when it failed.
  int deliver(AvDecoderContext* ctx, DecodeResultStruct* result, void** output,
              long fallbackPts, const std::function<int(int*)>& produce);
};

#endif
