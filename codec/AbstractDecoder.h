// Decoder interface. Virtual slots in this order: destructors, init, destroy,
// decode, setResolution, getVideoResolution, setExtraDataBuffer, drain.
#ifndef CODEC_ABSTRACT_DECODER_H
#define CODEC_ABSTRACT_DECODER_H

#include <string>
#include <utility>

#include "AbstractCodec.h"
#include "CodecExceptions.h"
#include "CodecRecords.h"

class AbstractDecoder : public AbstractCodec {
 public:
  using AbstractCodec::AbstractCodec;
  ~AbstractDecoder() override = default;

  // Opens the back end; throws DecoderException on failure.
  virtual void init(DecodeOpenStruct* open) = 0;
  // Closes the back end if it is open; a second call does nothing. The
  // destructor closes it too, so a decoder deleted without this leaks nothing.
  virtual void destroy() = 0;
  // Decodes `size` bytes at data + offset. Negative when no picture is
  // delivered, 0 or more when `result` describes one. Output buffer rule:
  // *output non-null -> the picture is copied there (caller-owned: the rest of
  // the area, or width * height * 3 / 2 bytes outside it; a picture needing
  // more, i.e. of odd size, is refused); null with usingBufferPool ->
  // result->poolBuffer (a block of at least result->size bytes); null
  // otherwise -> *output is set to a malloc'd buffer the caller frees.
  // result->size is media::yuv420Size of the picture.
  virtual int decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
                     void** output, int extra1, int extra2, int extra3) = 0;
  virtual void setResolution(int width, int height) = 0;
  // (width, height)
  virtual std::pair<int, int> getVideoResolution() = 0;
  // Codec configuration bytes (e.g. parameter sets).
  virtual void setExtraDataBuffer(void* data, int size) = 0;
  // End of stream: delivers the next picture the decoder still holds back (a
  // stream that reorders holds some after its last access unit), one per
  // call, under decode's output buffer rule and return values. The first call
  // starts the drain; a call that delivers no picture (none is left, or an
  // error, which lastError() names) ends it, and the decoder then takes a new
  // stream as after init(), keeping its configuration bytes and output size.
  // While a drain is under way decode() refuses access units (lastError()
  // says so), so none is mixed into the old stream's tail.
  virtual int drain(DecodeResultStruct* result, void** output) = 0;

  bool debug() const { return debugEnabled; }

  // Process-wide: decoders handed no output buffer lease from libframepool.
  // Written only by the host bridge's configure call; false in the transcoder.
  static bool usingBufferPool;

 protected:
  bool debugEnabled = false;    // set by init() from the open record
};

#endif
