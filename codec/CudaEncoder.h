// Encoder over libgpuenc_layer (NVENC), H.264 only. Family code 3, lock
// index 2.
//
// Output per picture: NAL units without start codes, all in one block that
// the result's release (freeData) frees.
#ifndef CODEC_CUDA_ENCODER_H
#define CODEC_CUDA_ENCODER_H

#include <string>

#include "AbstractEncoder.h"

class CudaEncoder : public AbstractEncoder {
 public:
  CudaEncoder(std::string name, CodecArea area);

  // Throws EncoderException "Can not init GPU" when no GPU encoder is usable
  // or it does not open; the worker then falls back to a CPU encoder.
  void init(EncodeOpenStruct* open) override;
  void destroy() override;
  // `extra` goes to the back end untouched.
  void encode(unsigned char* data, int offset, int size, long pts, int width, int height,
              int picType, EncodeResult* result, void* extra) override;
  void setResolution(int width, int height) override;
};

#endif
