// A transcode through the transcoder, as the core would drive it: one
// decode session and one encode session, pipelined so that decoding the next
// picture overlaps encoding this one; and several such transcodes at once
// through one router, as a media server runs them.
#ifndef TOOLS_CORECLIENT_TRANSCODE_H
#define TOOLS_CORECLIENT_TRANSCODE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  bool overwrite = false;                 // an existing output file may be replaced
  // Readable once the transcode should stop early (see interruptPending);
  // -1 for none. The sessions are still closed and the areas removed.
  int interruptFd = -1;
  // True once the router is known to have ended (JobsWatch): the sessions'
  // closes are not sent then, since nothing would answer them. May be empty.
  std::function<bool()> routerEnded;
  // Output times keep the input's (its start time included) instead of
  // starting at 0.
  bool keepInputTimes = false;
  // Called from the job's thread with the path of each session area right
  // after it was created (RunGuard::watchArea); may be empty.
  std::function<void(const std::string&)> areaCreated;
  // Called from the job's thread with a session's id (and whether it is
  // the decode session) before its first request, which starts its
  // worker (RunGuard::watchSession); may be empty.
  std::function<void(const std::string&, bool)> sessionUsed;
};

struct TranscodeResult {
  bool ok = false;
  std::string error;                      // why it stopped, when !ok
  int64_t accessUnits = 0;                // sent to the decoder
  int64_t picturesDecoded = 0;
  int64_t picturesEncoded = 0;            // encode requests that produced output
  int64_t noPicture = 0;                  // decode requests answered without a picture
  int64_t heldPictures = 0;               // of picturesDecoded, drained at the end of the input
  int64_t damagedUnits = 0;               // input packets skipped: unreadable or refused by the decoder
  std::string lastDecoderRefusal;         // the decoder's reason for the last unit it refused
  // Where the failure lies: the transcoder's side (a worker or the router,
  // whose logs say more), or the input, the output or the command.
  bool transcoderFault = false;
  bool sessionsStarted = false;           // the sessions' areas were created
  // What the job left at its output when it did not end in order: "" when
  // it ended in order; otherwise for example "out.mp4 with the first 35
  // pictures, finalised" or "nothing was written".
  std::string outputLeft;
  bool interrupted = false;               // stopped by the interrupt descriptor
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

// Why `output` must not be written for a transcode of `input`, or empty
// when it may: it is the input file itself (also through hard or symbolic
// links: the same device and inode), or something already lies under its
// name (a file, a dangling link) and `overwrite` is false. Devices and
// pipes are written as they are. "-" stands for a standard stream and is
// never refused.
std::string outputRefusal(const std::string& input, const std::string& output, bool overwrite);

// Runs the transcode against the router at `coreEndpoint`. Refuses the
// output first (outputRefusal), before anything is opened or created.
// Creates the two sessions' shared-memory areas, sends the input's access
// units and, at its end, empty decode requests that take out the pictures
// the decoder still holds (until it answers with no picture); closes both
// sessions at the end (also after a failure or an interrupt, as far as the
// router still answers), and removes the areas.
TranscodeResult transcode(const std::string& coreEndpoint, const TranscodeOptions& options,
                          const ProgressFn& progress = ProgressFn());

// Called from each job's encoding thread after each picture of job `job`
// (an index into the jobs given to transcodeMany).
using JobProgressFn = std::function<void(size_t job, int64_t done, int64_t total)>;

// Why `jobs` must not run together, or empty: one job's output refused by
// outputRefusal, an output that is another job's input, two jobs writing
// one file, or two jobs sharing a session id.
std::string jobsRefusal(const std::vector<TranscodeOptions>& jobs);

// The session ids for job `index` of several whose first decode session is
// `firstId`: every job takes two ids in a row (decode, encode). nullopt when
// they are not both session ids.
std::optional<TranscodeSessions> jobSessions(int64_t firstId, size_t index);

// Runs `jobs` at the same time through the router at `coreEndpoint`, each
// as transcode() would, and returns their results in the order given. Runs
// nothing when jobsRefusal refuses them (every result then carries the
// reason).
std::vector<TranscodeResult> transcodeMany(const std::string& coreEndpoint,
                                           const std::vector<TranscodeOptions>& jobs,
                                           const JobProgressFn& progress = JobProgressFn());

}  // namespace coreclient

#endif
