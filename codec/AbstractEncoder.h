// Encoder interface. Virtual slots in this order: destructors, init, destroy,
// encode, setResolution.
#ifndef CODEC_ABSTRACT_ENCODER_H
#define CODEC_ABSTRACT_ENCODER_H

#include <string>

#include "AbstractCodec.h"
#include "CodecExceptions.h"
#include "CodecRecords.h"

class AbstractEncoder : public AbstractCodec {
 public:
  using AbstractCodec::AbstractCodec;
  ~AbstractEncoder() override = default;

  // Opens the back end; throws EncoderException on failure (OpenH264Encoder
  // throws nothing and keeps a null handle).
  virtual void init(EncodeOpenStruct* open) = 0;
  // Closes the back end if it is open; a second call does nothing. The
  // destructor closes it too, so an encoder deleted without this leaks nothing.
  virtual void destroy() = 0;
  // Encodes `size` bytes of planar YUV 4:2:0 at data + offset into `result`
  // (zero-filled by the caller). Failure leaves result->fragments.count at 0.
  virtual void encode(unsigned char* data, int offset, int size, long pts, int width, int height,
                      int picType, EncodeResult* result, void* extra) = 0;
  virtual void setResolution(int width, int height) = 0;

  bool debug() const { return debugEnabled; }

 protected:
  bool debugEnabled = false;    // set by init() from the open record
};

#endif
