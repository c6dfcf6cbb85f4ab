// A transcode through the transcoder, as the core would drive it: one
// decode session and one encode session, pipelined so that decoding the next
// picture overlaps encoding this one.
#ifndef TOOLS_CORECLIENT_TRANSCODE_H
#define TOOLS_CORECLIENT_TRANSCODE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CoreClient.h"

namespace coreclient {

struct TranscodeOptions {
  std::string input;
  std::string output;                     // "-": standard output (reserveStandardOutputForMedia)
  std::string format;                     // the output's form when its name does not say (planOutput)
  bool keepAudio = true;                  // copy the input's audio where the output takes it
  std::function<void(const std::string&)> notice;  // one line each: what the output leaves out
  std::string codec = "H264";            // output codec: H264, VP8 or MPEG1
  std::string encodeFramework = "FFMPEG";
  std::string decodeFramework = "FFMPEG";
  int bitRate = 2000000;
  int gopSize = 60;
  int64_t maxFrames = 0;                  // 0: the whole input
  std::string decodeSessionId;            // the encode session is this id + 1
  std::chrono::milliseconds requestTimeout{20000};
  int queueDepth = 3;                     // decoded pictures waiting for the encoder
};

struct TranscodeResult {
  bool ok = false;
  std::string error;                      // why it stopped, when !ok
  int64_t accessUnits = 0;                // sent to the decoder
  int64_t picturesDecoded = 0;
  int64_t picturesEncoded = 0;            // encode requests that produced output
  int64_t noPicture = 0;                  // decode requests answered without a picture
  uint64_t bytesOut = 0;
  int width = 0;
  int height = 0;
  int decoderFamily = 0;                  // the codec family codes from the open replies
  int encoderFamily = 0;
  double seconds = 0;                     // first request to last reply
  LatencyRecorder decodeLatency;          // per request round trip, microseconds
  LatencyRecorder encodeLatency;
};

// The two sessions of one transcode: `decodeId` and, for encoding, the id
// after it. nullopt unless both are session ids (SessionId::parse).
struct TranscodeSessions {
  SessionId decode;
  SessionId encode;
};
std::optional<TranscodeSessions> transcodeSessions(const std::string& decodeId);

// Called from the encoding thread after each picture: pictures done so far
// and the expected total (0 when unknown).
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Runs the transcode against the router at `coreEndpoint`. Creates and
// removes the two sessions' shared-memory areas, and closes both sessions
// at the end (also after a failure, as far as the router still answers).
TranscodeResult transcode(const std::string& coreEndpoint, const TranscodeOptions& options,
                          const ProgressFn& progress = ProgressFn());

}  // namespace coreclient

#endif
