// Encoder over libx264enc_layer (libx264), H.264 only. Family code 1, lock
// index 3. The back end is not linked: loadX264Library() loads it by name
// once per process, and an X264Encoder opens only where that succeeded.
//
// Output per picture: NAL units without start codes, pointing into the back
// end's buffers: callers copy them before the next encode on the same
// encoder, then call the result's release (freeX264Result). `picType` 1 makes
// the picture an IDR with parameter sets; otherwise the back end's own
// key-frame interval applies. The result's timestamp is the pts of the
// encoded picture as the back end reports it; syncTime is 0.
//
// Pictures of another size than the configured one are scaled to it (with
// libplanescale, into the encoder's scaling picture) when the back end asks
// for scaling, and otherwise make the encoder reconfigure itself to the
// picture's size first.
#ifndef CODEC_X264_ENCODER_H
#define CODEC_X264_ENCODER_H

#include <cstdint>
#include <memory>
#include <string>

#include "AbstractEncoder.h"
#include "CodecSelect.h"
#include "planescale.h"
#include "x264enc_layer.h"

class X264Encoder : public AbstractEncoder {
 public:
  X264Encoder(std::string name, CodecArea area);
  // Closes the back end if destroy() has not.
  ~X264Encoder() override;

  // Loads "libx264enc_layer.so" and looks up its ten functions. The first
  // call decides for the whole process; later calls (from any thread) return
  // that outcome at once: a failure is final, never retried. A library that
  // does not load, or lacks one of the functions, is reported on standard
  // error ("Can not load library ...") and leaves the back end unavailable.
  // Returns isAvailable().
  static int loadX264Library();
  // 1 after a successful load, 0 before any load and after a failed one.
  static int isAvailable();

  // Throws nothing: when the back end is unavailable or refuses the record,
  // handle stays null (isOpen() false), lastError() says which, and later
  // calls do nothing. A null record is ignored.
  void init(EncodeOpenStruct* open) override;
  // Closes the back end and frees the scaling picture. Idempotent.
  void destroy() override;
  // Refused with an empty result and a reason in lastError(): an encoder that
  // is not open, no picture or one that does not fit its size or the area
  // (see checkPicture), a picture to scale while no scaling picture exists,
  // a picture the back end refuses, a failed encode.
  void encode(unsigned char* data, int offset, int size, long pts, int width, int height,
              int picType, EncodeResult* result, void* extra) override;
  // Reconfigures the back end to width x height and renews the scaling
  // picture for the (new) configured size. Nothing when not open.
  void setResolution(int width, int height) override;

 protected:
  // 0: the back end does not scale; 1: a scaling picture exists; -1: it
  // could not be allocated. Called with the lock held.
  int checkAndAllocateScalingBuffer();
  // Frees the scaling picture, if any; returns 1. Called with the lock held.
  int checkAndFreeScalingBuffer();

  struct ScalePictureDeleter {
    void operator()(ScalePicture* picture) const;
  };

  // Used only by the thread that drives the encoder.
  int32_t frameCount = 0;  // encodes that produced output
  int64_t gopSize = 60;    // from the open record; the back end keeps the schedule
  // Scaling picture of the configured size; set while the back end scales.
  // Replaced only with the lock held.
  std::unique_ptr<ScalePicture, ScalePictureDeleter> scaleBuffer;
};

// Release function of X264Encoder results: frees the fragment entry array
// whenever there is one (the bytes belong to the back end).
void freeX264Result(EncodeResult* result);

// The plain H.264 maker for host-form codecs (see CodecSelect.h): X264Encoder
// when the x264 back end is available (isAvailable() non-zero when a codec is
// made), otherwise OpenH264Encoder. Makes host-form codecs without an area.
PlainH264EncoderMaker hostPlainH264EncoderMaker();

#endif
