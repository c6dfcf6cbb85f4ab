// H.264 decoder over libh264dec_layer (OpenH264). Family code 2, family lock
// MUTEX_OPENH264.
#ifndef CODEC_OPENH264_DECODER_H
#define CODEC_OPENH264_DECODER_H

#include <string>
#include <utility>

#include "AbstractDecoder.h"
#include "h264dec_layer.h"

class OpenH264Decoder : public AbstractDecoder {
 public:
  OpenH264Decoder(std::string name, CodecArea area);

  void init(DecodeOpenStruct* open) override;
  void destroy() override;
  // Returns 0 with a picture, -1 without; the picture type is not reported.
  // The time stamp is the picture's own, which a reordering stream carries
  // along from the access unit that held the picture.
  int decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
             void** output, int extra1, int extra2, int extra3) override;
  void setResolution(int width, int height) override;
  std::pair<int, int> getVideoResolution() override;
  void setExtraDataBuffer(void* data, int size) override;
  int drain(DecodeResultStruct* result, void** output) override;

 private:
  // Copies the picture the back end describes in ctx under the output buffer
  // rule and describes it in `result`: 0, or -1 with lastError() set.
  int copyPicture(H264DecoderContext* ctx, DecodeResultStruct* result, void** output);
};

#endif
