// Builds decoders by family for the worker, which holds them only through
// AbstractDecoder.
#include <stdexcept>

#include "CodecFactory.h"
#include "CudaDecoder.h"
#include "FFmpegDecoder.h"
#include "OpenH264Decoder.h"

std::unique_ptr<AbstractDecoder> createDecoder(CodecFamily family, const std::string& name) {
  switch (family) {
    case kFamilyFFmpeg:
      return std::make_unique<FFmpegDecoder>(name);
    case kFamilyOpenH264:
      return std::make_unique<OpenH264Decoder>(name);
    case kFamilyCuda:
      return std::make_unique<CudaDecoder>(name);
  }
  throw std::invalid_argument("No decoder family " + std::to_string(static_cast<int>(family)));
}
