// Encoder over libh264enc_layer (libopenh264), H.264 only. Family code 2,
// lock index 1.
//
// Output per picture: NAL units without start codes, pointing into the back
// end's output buffers: callers copy them before the next encode on the same
// encoder. Key frames (IDR pictures) follow the encoder's own schedule (every
// gopSize-th call) and come whenever the caller asks with picType 1.
#ifndef CODEC_OPENH264_ENCODER_H
#define CODEC_OPENH264_ENCODER_H

#include <cstdint>
#include <string>

#include "AbstractEncoder.h"

class OpenH264Encoder : public AbstractEncoder {
 public:
  OpenH264Encoder(std::string name, CodecArea area);

  // Throws nothing: a back end that does not open leaves handle null, and
  // later calls then do nothing (encode reports why in lastError()).
  void init(EncodeOpenStruct* open) override;
  void destroy() override;
  void encode(unsigned char* data, int offset, int size, long pts, int width, int height,
              int picType, EncodeResult* result, void* extra) override;
  void setResolution(int width, int height) override;

 protected:
  // Used only by the thread that drives the encoder.
  int32_t frameCount = 0;  // encode calls that did not fail
  int64_t gopSize = 60;    // key frame every gopSize calls; 0: every call
};

#endif
