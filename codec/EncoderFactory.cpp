// Encoder classes by family, for the worker.
#include "CodecFactory.h"
#include "CudaEncoder.h"
#include "FFmpegEncoder.h"
#include "OpenH264Encoder.h"

// OpenH264 and CUDA get their own classes; kFamilyFFmpeg and any value outside the listed families
// fall through to an FFmpegEncoder.
std::unique_ptr<AbstractEncoder> createEncoder(CodecFamily family, const std::string& name) {
  switch (family) {
    case kFamilyOpenH264:
      return std::make_unique<OpenH264Encoder>(name);
    case kFamilyCuda:
      return std::make_unique<CudaEncoder>(name);
    case kFamilyFFmpeg:
      break;
  }
  return std::make_unique<FFmpegEncoder>(name);
}
