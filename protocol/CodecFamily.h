// Codec family codes: what a codec's getType() reports and what open replies
// carry in their flags, so the core learns which family serves a session.
#ifndef PROTOCOL_CODEC_FAMILY_H
#define PROTOCOL_CODEC_FAMILY_H

#include <cstdint>

enum CodecFamily : int32_t {
  kFamilyFFmpeg = 1,    // FFmpegDecoder, FFmpegEncoder, X264Encoder
  kFamilyOpenH264 = 2,  // OpenH264Decoder, OpenH264Encoder
  kFamilyCuda = 3,      // CudaDecoder, CudaEncoder
};

#endif
