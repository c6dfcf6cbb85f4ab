// Decoder over libgpudec_layer (FFmpeg's CUDA path). Family code 3, family
// lock MUTEX_CUDA. init() throws "Can not init GPU" where no CUDA device
// opens; the worker then falls back to another family.
#ifndef CODEC_CUDA_DECODER_H
#define CODEC_CUDA_DECODER_H

#include <functional>
#include <string>
#include <utility>

#include "AbstractDecoder.h"

class CudaDecoder : public AbstractDecoder {
 public:
  CudaDecoder(std::string name, CodecArea area);

  void init(DecodeOpenStruct* open) override;
  void destroy() override;
  // *output null: the picture stays on the GPU and result->hwFrame is its
  // HwFrame (the caller releases it). *output set: the picture is brought to
  // the host into that buffer as planar YUV 4:2:0, like the other decoders.
  int decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
             void** output, int extra1, int extra2, int extra3) override;
  void setResolution(int width, int height) override;
  std::pair<int, int> getVideoResolution() override;
  void setExtraDataBuffer(void* data, int size) override;
  int drain(DecodeResultStruct* result, void** output) override;

 private:
  // Runs `produce` (a back-end call that stores an HwFrame* in the pointer it
  // is given, and describes the picture in `result`) and hands the picture out
  // as decode does: 0 with a picture, -1 without.
  int deliver(DecodeResultStruct* result, void** output,
              const std::function<int(void**)>& produce);
};

#endif
