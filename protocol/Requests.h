// The requests of the core: the one place that spells out each request
// message (which members an open sets, and to what). The core client, the
// tests and the benchmarks build theirs here. Each builder returns the
// message only; it goes on the wire as a session message's payload
// (Frames.h).
#ifndef PROTOCOL_REQUESTS_H
#define PROTOCOL_REQUESTS_H

#include <cstdint>
#include <string>

#include "message.pb.h"

namespace protocol {

struct DecoderSettings {
  std::string codec = "H264";
  std::string framework = "FFMPEG";
  int width = 0;
  int height = 0;
  int nominator = 25;
  int denominator = 1;
  bool debug = false;
};

struct EncoderSettings {
  std::string codec = "H264";
  std::string framework = "FFMPEG";
  int width = 0;
  int height = 0;
  int bitRate = 2000000;
  int gopSize = 60;
  int nominator = 25;
  int denominator = 1;
  int crf = 0;
  int qMin = 0;
  int qMax = 0;
  int profile = 0;
  int level = 0;
  bool resample = false;  // pictures of another size are scaled to width x height
  bool debug = false;
};

TranscoderMessage makeDecodeOpen(const std::string& id, const DecoderSettings& settings);
TranscoderMessage makeDecodeRequest(const std::string& id, int offset, int size,
                                    int64_t timeCode, int64_t syncTime);
TranscoderMessage makeDecodeGetResolution(const std::string& id);
TranscoderMessage makeDecodeSetResolution(const std::string& id, int width, int height);
// Extra data (for example an avcC record); `size` is the size the request
// claims, normally data.size().
TranscoderMessage makeDecodeExtraData(const std::string& id, const std::string& data, int size);
TranscoderMessage makeDecodeClose(const std::string& id);
TranscoderMessage makeEncodeOpen(const std::string& id, const EncoderSettings& settings);
TranscoderMessage makeEncodeRequest(const std::string& id, int offset, int size, int width,
                                    int height, int picType, int64_t timeCode);
TranscoderMessage makeEncodeResolution(const std::string& id, int width, int height);
TranscoderMessage makeEncodeClose(const std::string& id);

}  // namespace protocol

#endif
