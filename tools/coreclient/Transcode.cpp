#include "Transcode.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "CodecFamily.h"
#include "EncodeSlots.h"
#include "MediaFiles.h"
#include "PresentationTimes.h"
#include "media_limits.h"

namespace coreclient {

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The interrupt descriptor became readable while waiting for a reply.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Most pictures a decoder may still hold at the end of its input (H.264's
// largest reordering buffer is 16); a worker that answered more would keep
// the transcode from ever ending.
constexpr int kMaxHeldPictures = 64;

// The even size at or below `side`; 2 for 1.
int evenSizeBelow(int side) { return std::max(2, side & ~1); }

std::string describeFailure(const std::optional<SessionReply>& reply, const std::string& what) {
  if (!reply) return what + ": no answer from the router";
  if (reply->empty) return what + ": the request could not be served (empty answer)";
  return what + " failed";
}

// Throws Interrupted when `reply` is missing because of the interrupt.
void throwIfInterrupted(const std::optional<SessionReply>& reply, int interruptFd) {
  if (!reply && interruptPending(interruptFd)) throw Interrupted();
}

// Returns when `answer` is a successful open; throws Interrupted, or
// std::runtime_error "<what> failed: <the worker's reason>" when refused.
void checkOpened(const std::optional<SessionReply>& answer, const std::string& what,
                 int interruptFd) {
  throwIfInterrupted(answer, interruptFd);
  if (answer && !answer->empty) {
    const TranscoderMessage& m = answer->message;
    const bool decode = m.has_decode() && m.decode().has_reply();
    const bool encode = m.has_encode() && m.encode().has_reply();
    if ((decode && m.decode().reply().success()) || (encode && m.encode().reply().success())) {
      return;
    }
    const std::string& reason = decode   ? m.decode().reply().message()
                                : encode ? m.encode().reply().message()
                                         : m.message();
    throw std::runtime_error(what + " failed: " + reason);
  }
  throw std::runtime_error(describeFailure(answer, what));
}

// What the decoding thread hands back.
struct DecodeSide {
  std::string error;
  bool interrupted = false;
  int64_t accessUnits = 0;
  int64_t pictures = 0;
  int64_t heldPictures = 0;
  int64_t noPicture = 0;
  int64_t refused = 0;       // units the decoder refused with a reason
  std::string lastRefusal;   // that reason, for the last one
  bool inputFault = false;   // `error` comes from reading the input
  LatencyRecorder latency;
};

// Copies the picture a successful decode reply announces out of the decode
// session's area into a free slot of the encode session's area and queues
// it for the encoder, with the presentation time `times` matches it to.
// False when the encoder gave up; throws for a picture that cannot be.
bool handOver(const DecodeReply& decoded, const ShmArea& decodeArea, ShmArea& encodeArea,
              bool decoderCarriesTimes, PresentationTimes& times, EncodeSlots& slots) {
  const int pictureSize = decoded.size();
  if (pictureSize <= 0 || pictureSize > decodeArea.size() || decoded.width() <= 0 ||
      decoded.height() <= 0) {
    throw std::runtime_error("the decoder answered an impossible picture of " +
                             std::to_string(pictureSize) + " bytes");
  }
  SlotPicture* picture = slots.takeFree(static_cast<size_t>(pictureSize));
  if (picture == nullptr) {
    if (slots.layout().count == 0) {
      throw std::runtime_error("a decoded picture of " + std::to_string(decoded.width()) + "x" +
                               std::to_string(decoded.height()) + " does not fit the encode area");
    }
    return false;
  }
  std::memcpy(encodeArea.data() + picture->offset, decodeArea.data(), picture->size);
  picture->width = decoded.width();
  picture->height = decoded.height();
  const std::optional<PresentationTimes::Time> time = times.take(
      decoderCarriesTimes ? std::optional<int64_t>(decoded.timestamp()) : std::nullopt);
  picture->timestamp = time ? time->pts : decoded.timestamp();
  picture->duration = time ? time->duration : 0;
  slots.push(picture);
  return true;
}

// One encoded picture copied out of the encode session's area.
struct EncodedPicture {
  bool present = false;        // taken and not yet written
  std::vector<uint8_t> bytes;  // the fragments back to back
  std::vector<size_t> sizes;   // each fragment's bytes; empty: no output
  int64_t pts = 0;
  int64_t duration = 0;
};

// Copies the fragments an encode reply announces out of `area` into `out`.
// Throws for fragments outside the area, and for output that reached the
// pictures waiting in their slots above it.
void takeOutput(const EncodeReply& encoded, const ShmArea& area, const SlotLayout& layout,
                EncodedPicture& out) {
  out.sizes.clear();
  const size_t start = static_cast<size_t>(std::max(0, encoded.offset()));
  size_t at = start;
  for (int fragment : encoded.sizes()) {
    if (fragment < 0 || at + static_cast<size_t>(fragment) > static_cast<size_t>(area.size())) {
      throw std::runtime_error("the encoder answered fragments outside the area");
    }
    out.sizes.push_back(static_cast<size_t>(fragment));
    at += static_cast<size_t>(fragment);
  }
  if (layout.outputReachesSlots(at)) {
    throw std::runtime_error("the encoded picture of " + std::to_string(at - start) +
                             " bytes reached the pictures waiting in the area");
  }
  out.bytes.assign(area.data() + start, area.data() + at);
  out.present = true;
}

const DecodeReply* decodeReplyOf(const std::optional<SessionReply>& reply) {
  if (!reply || reply->empty || !reply->message.has_decode() ||
      !reply->message.decode().has_reply()) {
    return nullptr;
  }
  return &reply->message.decode().reply();
}

// The decoding thread's body: demux, decode through the session, hand each
// picture to the encoder; at the end of the input, take out the pictures
// the decoder still holds. Never throws.
// `decoderCarriesTimes`: the decoder's pictures carry their own units' time
// stamps (the FFmpeg family), not the latest request's.
void runDecoder(VideoInput& input, SessionPeer& peer, ShmArea& area, ShmArea& encodeArea,
                const TranscodeOptions& options, bool decoderCarriesTimes, EncodeSlots& slots,
                DecodeSide& side) {
  const auto wanted = [&] { return options.maxFrames == 0 || side.pictures < options.maxFrames; };
  // Units go at the top of the area, clear of the picture the decoder
  // writes from byte 0: at most half the area, and never into the room of a
  // picture of the input's size.
  const size_t areaSize = static_cast<size_t>(area.size());
  const size_t expectedPicture =
      media::validPictureSize(input.width(), input.height())
          ? static_cast<size_t>(media::yuv420Size(input.width(), input.height()))
          : 0;
  const size_t maxUnit = std::min(areaSize / 2, areaSize - std::min(areaSize, expectedPicture));
  try {
    AccessUnit unit;
    PresentationTimes times;
    bool inputEnded = false;
    // A picture's own time, as the decoder carries it through, is its
    // presentation time only when the container gave one. Containers that
    // stamp only the decoding order (AVI, raw streams) have units of
    // reordered pictures carry their decode time, which a picture must not
    // keep: there each picture takes the earliest time still pending, which
    // gives the presentation order's times.
    bool carriedTimesArePresentation = decoderCarriesTimes;
    while (wanted()) {
      if (!input.next(&unit)) {
        inputEnded = true;
        break;
      }
      const size_t size = unit.data.size();
      if (size == 0) continue;
      if (!unit.presentationTimeKnown) carriedTimesArePresentation = false;
      if (size > maxUnit) {
        side.error = "an access unit of " + std::to_string(size) + " bytes does not fit the area";
        break;
      }
      // Input at the top of the area, clear of the picture that the decoder
      // writes from byte 0.
      const size_t offset = (areaSize - size) & ~static_cast<size_t>(63);
      std::memcpy(area.data() + offset, unit.data.data(), size);
      times.sent(unit.pts, unit.duration);
      const auto sent = Clock::now();
      const auto reply =
          peer.call(protocol::makeDecodeRequest(peer.sessionId(), static_cast<int>(offset),
                                                static_cast<int>(size), unit.pts, unit.pts),
                    options.requestTimeout, options.interruptFd);
      side.latency.add(microsSince(sent));
      ++side.accessUnits;
      throwIfInterrupted(reply, options.interruptFd);
      const DecodeReply* decoded = decodeReplyOf(reply);
      if (decoded == nullptr) throw std::runtime_error(describeFailure(reply, "decode request"));
      if (!decoded->success()) {
        ++side.noPicture;  // no picture yet (or a broken access unit): go on
        if (!decoded->message().empty()) {
          ++side.refused;
          side.lastRefusal = decoded->message();
        }
        continue;
      }
      if (!handOver(*decoded, area, encodeArea, carriedTimesArePresentation, times, slots)) {
        break;  // the encoder gave up
      }
      ++side.pictures;
    }
    // A decode request of size 0 asks for the next picture the decoder still
    // holds (reordered B-frames); "no picture" means none is left. A worker
    // that does not know the request refuses it the same way.
    for (int held = 0; inputEnded && held < kMaxHeldPictures && wanted(); ++held) {
      const auto sent = Clock::now();
      const auto reply = peer.call(protocol::makeDecodeRequest(peer.sessionId(), 0, 0, 0, 0),
                                   options.requestTimeout, options.interruptFd);
      side.latency.add(microsSince(sent));
      throwIfInterrupted(reply, options.interruptFd);
      const DecodeReply* decoded = decodeReplyOf(reply);
      if (decoded == nullptr)
        throw std::runtime_error(describeFailure(reply, "draining the decoder"));
      if (!decoded->success()) {
        if (!decoded->message().empty()) side.lastRefusal = decoded->message();
        break;
      }
      if (!handOver(*decoded, area, encodeArea, carriedTimesArePresentation, times, slots)) break;
      ++side.pictures;
      ++side.heldPictures;
    }
  } catch (const Interrupted&) {
    side.interrupted = true;
  } catch (const InputError& e) {
    side.error = e.what();
    side.inputFault = true;
  } catch (const std::exception& e) {
    side.error = std::string("decoding: ") + e.what();
  }
  slots.close();
}

// What the encoding side hands back.
struct EncodeSide {
  std::string error;
  bool interrupted = false;
  bool outputFault = false;  // `error` comes from writing the output
  bool used = false;         // a request went to the encode session
  int64_t pictures = 0;      // encode requests that produced output, written
  uint64_t bytesOut = 0;
  int family = 0;            // the codec family from the open reply
  int width = 0;             // the encoded size
  int height = 0;
  LatencyRecorder latency;
  // What the output holds at the end: "nothing was written to <path>",
  // "<path> holds the first N pictures, finalised (it plays)", ...
  std::string outputLeft;
};

// The encoding side's body, on the calling thread: opens the encoder with
// the first picture's size, encodes each picture the decoding side put in a
// slot, and writes each picture's output while the worker encodes the next.
// Whatever ends it, what was written is finalised so that it plays. A
// failure aborts the slots, so that the decoding side stops too. Never
// throws.
void runEncoder(VideoInput& input, const OutputPlan& plan, SessionPeer& peer, ShmArea& area,
                const TranscodeOptions& options, EncodeSlots& slots, const ProgressFn& progress,
                int64_t total, EncodeSide& side) {
  const std::string& encodeId = peer.sessionId();
  std::unique_ptr<EncodedWriter> writer;
  bool encoderOpen = false;
  // The previous picture's output, copied out of the area: it is written
  // to the file while the encoder works on the next picture.
  EncodedPicture pending;
  const auto writePending = [&] {
    if (!pending.present) return;
    pending.present = false;
    if (!pending.sizes.empty()) {
      std::vector<std::pair<const uint8_t*, size_t>> fragments;
      size_t at = 0;
      for (size_t size : pending.sizes) {
        fragments.emplace_back(pending.bytes.data() + at, size);
        at += size;
      }
      writer->writePicture(fragments, pending.pts, pending.duration);
      ++side.pictures;
    }
    if (progress) progress(side.pictures, total);
  };
  bool ended = false;  // the input's pictures are all written and the file complete
  try {
    while (SlotPicture* picture = slots.pop()) {
      if (!encoderOpen) {
        protocol::EncoderSettings encoder;
        encoder.codec = options.codec;
        encoder.framework = options.encodeFramework;
        // H.264 takes only even sizes: an odd picture is encoded at the
        // even size below it, scaled by the encoder itself.
        const bool evenOnly = options.codec == "H264";
        encoder.width = evenOnly ? evenSizeBelow(picture->width) : picture->width;
        encoder.height = evenOnly ? evenSizeBelow(picture->height) : picture->height;
        encoder.resample = encoder.width != picture->width || encoder.height != picture->height;
        if (encoder.resample && options.notice) {
          options.notice("H264 needs an even size: the " + std::to_string(picture->width) + "x" +
                         std::to_string(picture->height) + " pictures are encoded at " +
                         std::to_string(encoder.width) + "x" + std::to_string(encoder.height));
        }
        encoder.bitRate = options.bitRate;
        encoder.gopSize = options.gopSize;
        encoder.nominator = input.fpsNum();
        encoder.denominator = input.fpsDen();
        writer = std::make_unique<EncodedWriter>(plan, input, encoder.width, encoder.height);
        side.used = true;
        if (options.sessionUsed) options.sessionUsed(encodeId, false);
        const auto answer = peer.call(protocol::makeEncodeOpen(encodeId, encoder),
                                      options.requestTimeout, options.interruptFd);
        checkOpened(answer, "opening the encoder", options.interruptFd);
        side.family = answer->message.encode().reply().flags();
        side.width = encoder.width;
        side.height = encoder.height;
        encoderOpen = true;
      }
      const auto sent = Clock::now();
      if (!peer.send(protocol::makeEncodeRequest(encodeId, static_cast<int>(picture->offset),
                                                 static_cast<int>(picture->size), picture->width,
                                                 picture->height, 0, picture->timestamp))) {
        throw std::runtime_error("encode request: could not be sent");
      }
      writePending();
      const auto answer = peer.receive(options.requestTimeout, options.interruptFd);
      side.latency.add(microsSince(sent));
      throwIfInterrupted(answer, options.interruptFd);
      if (!answer || answer->empty || !answer->message.has_encode() ||
          !answer->message.encode().has_reply() || !answer->message.encode().reply().success()) {
        std::string why = describeFailure(answer, "encode request");
        // The worker's reason (a picture its encoder refused, output that
        // does not fit the area) is the user's to see.
        if (answer && !answer->empty && answer->message.encode().has_reply() &&
            !answer->message.encode().reply().message().empty()) {
          why += ": " + answer->message.encode().reply().message();
        }
        throw std::runtime_error(why);
      }
      takeOutput(answer->message.encode().reply(), area, slots.layout(), pending);
      pending.pts = picture->timestamp;
      pending.duration = picture->duration;
      // The worker is done with the picture, and its output is out of the
      // area: the slot may take the next picture.
      slots.giveBack(picture);
    }
    writePending();
    if (writer) writer->finish();
    ended = true;
  } catch (const Interrupted&) {
    side.interrupted = true;
    slots.abort();
  } catch (const OutputError& e) {
    side.error = e.what();
    side.outputFault = true;
    slots.abort();
  } catch (const std::exception& e) {
    side.error = e.what();
    slots.abort();
  }
  // What is written stays a file that plays: the picture already encoded,
  // then the container's index and trailer.
  const std::string where = options.output == "-" ? "standard output" : options.output;
  if (!writer || !writer->started()) {
    side.outputLeft = "nothing was written to " + where;
  } else if (side.outputFault) {
    side.outputLeft = where + " is incomplete: writing it failed";
  } else {
    try {
      if (!ended) {
        writePending();
        writer->finish();
      }
      side.outputLeft = where + " holds the first " + std::to_string(side.pictures) +
                        " pictures, finalised (it plays)";
    } catch (const std::exception& e) {
      side.outputLeft = where + " holds " + std::to_string(side.pictures) +
                        " pictures but could not be finalised: " + e.what();
    }
  }
  if (writer) side.bytesOut = writer->bytesWritten();
}

// The file a name stands for, following links; nullopt when there is none.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The same file, or (for names with no file yet) the same place.
bool sameFile(const std::string& a, const std::string& b) {
  const auto idA = fileIdentity(a);
  const auto idB = fileIdentity(b);
  if (idA || idB) return idA == idB;
  std::error_code ec;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

std::optional<TranscodeSessions> transcodeSessions(const std::string& decodeId) {
  const std::optional<SessionId> decode = SessionId::parse(decodeId);
  if (!decode) return std::nullopt;
  const std::optional<SessionId> encode =
      SessionId::parse(std::to_string(int64_t{decode->value()} + 1));
  if (!encode) return std::nullopt;
  return TranscodeSessions{*decode, *encode};
}

std::string outputRefusal(const std::string& input, const std::string& output, bool overwrite) {
  if (output == "-") return std::string();
  struct stat name {};
  if (::lstat(output.c_str(), &name) != 0) return std::string();  // nothing there yet
  struct stat target {};
  const bool resolves = ::stat(output.c_str(), &target) == 0;
  if (resolves && input != "-" && sameFile(input, output)) {
    return "the output " + output + " is the input file; choose another output";
  }
  if (resolves && !S_ISREG(target.st_mode)) return std::string();  // a device or a pipe
  if (!overwrite) return "the output " + output + " exists; give -y (--overwrite) to replace it";
  return std::string();
}

std::string jobsRefusal(const std::vector<TranscodeOptions>& jobs) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string refusal = outputRefusal(jobs[i].input, jobs[i].output, jobs[i].overwrite);
    if (!refusal.empty()) return refusal;
    const auto sessions = transcodeSessions(jobs[i].decodeSessionId);
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (j == i) continue;
      if (jobs[j].input != "-" && jobs[i].output != "-" &&
          sameFile(jobs[i].output, jobs[j].input)) {
        return "the output " + jobs[i].output + " is the input of another job";
      }
      if (j > i && jobs[i].output != "-" && sameFile(jobs[i].output, jobs[j].output)) {
        return "two jobs write " + jobs[i].output;
      }
      if (j > i && jobs[i].output == "-" && jobs[j].output == "-") {
        return "two jobs write standard output";
      }
      const auto other = transcodeSessions(jobs[j].decodeSessionId);
      if (j > i && sessions && other &&
          (sessions->decode == other->decode || sessions->decode == other->encode ||
           sessions->encode == other->decode || sessions->encode == other->encode)) {
        return "two jobs share session " + jobs[i].decodeSessionId + " or the id after it";
      }
    }
  }
  return std::string();
}

std::optional<TranscodeSessions> jobSessions(int64_t firstId, size_t index) {
  const int64_t id = firstId + 2 * static_cast<int64_t>(index);
  if (firstId < 0 || id > INT32_MAX) return std::nullopt;
  return transcodeSessions(std::to_string(id));
}

std::vector<TranscodeResult> transcodeMany(const std::string& coreEndpoint,
                                           const std::vector<TranscodeOptions>& jobs,
                                           const JobProgressFn& progress) {
  std::vector<TranscodeResult> results(jobs.size());
  const std::string refusal = jobsRefusal(jobs);
  if (!refusal.empty()) {
    for (TranscodeResult& result : results) result.error = refusal;
    return results;
  }
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      // transcode() reports every failure in its result; a thread that threw
      // would end the process.
      try {
        results[i] = transcode(coreEndpoint, jobs[i], [&](int64_t done, int64_t total) {
          if (progress) progress(i, done, total);
        });
      } catch (const std::exception& e) {
        results[i].error = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

TranscodeResult transcode(const std::string& coreEndpoint, const TranscodeOptions& options,
                          const ProgressFn& progress) {
  TranscodeResult result;
  CreatedArea decodeArea, encodeArea;
  std::unique_ptr<SessionPeer> decodePeer, encodePeer;
  bool encodeSessionUsed = false;  // a message went to the encode session
  bool transcoderSide = false;     // the sessions exist
  bool outputFault = false;        // writing the output failed
  bool inputFault = false;         // reading the input failed
  try {
    const std::string refusal = outputRefusal(options.input, options.output, options.overwrite);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    VideoInput input(options.input, options.keepAudio);
    OutputPlan plan =
        planOutput(options.codec, options.output, options.format, input, options.keepAudio);
    plan.timeShift = options.keepInputTimes ? 0 : input.startTime();
    if (options.notice) {
      for (const std::string& notice : plan.notices) options.notice(notice);
    }
    if (options.decodeSessionId.empty()) throw std::runtime_error("no session id");
    const std::optional<TranscodeSessions> sessions = transcodeSessions(options.decodeSessionId);
    if (!sessions) {
      throw std::runtime_error("\"" + options.decodeSessionId +
                               "\" and the id after it are not both session ids");
    }
    const std::string decodeId = sessions->decode.text();
    const std::string encodeId = sessions->encode.text();

    // The core creates each session's area before the session's first open,
    // sized for the input's pictures.
    const size_t pictureSize =
        media::validPictureSize(input.width(), input.height())
            ? static_cast<size_t>(media::yuv420Size(input.width(), input.height()))
            : 0;
    const AreaSizes areas = planAreas(kAreaSize, pictureSize, options.queueDepth);
    decodeArea = createArea(decodeId, areas.decode);
    if (options.areaCreated) options.areaCreated(sessions->decode.areaPath());
    encodeArea = createArea(encodeId, areas.encode);
    if (options.areaCreated) options.areaCreated(sessions->encode.areaPath());
    // From here on a failure that is not the input's or the output's lies
    // with the transcoder.
    transcoderSide = true;
    result.sessionsStarted = true;
    decodePeer = std::make_unique<SessionPeer>(coreEndpoint, decodeId);
    encodePeer = std::make_unique<SessionPeer>(coreEndpoint, encodeId);

    protocol::DecoderSettings decoder;
    decoder.codec = input.codecName();
    decoder.framework = options.decodeFramework;
    decoder.width = input.width();
    decoder.height = input.height();
    decoder.nominator = input.fpsNum();
    decoder.denominator = input.fpsDen();
    if (options.sessionUsed) options.sessionUsed(decodeId, true);
    const auto opened = decodePeer->call(protocol::makeDecodeOpen(decodeId, decoder),
                                         options.requestTimeout, options.interruptFd);
    checkOpened(opened, "opening the decoder", options.interruptFd);
    result.decoderFamily = opened->message.decode().reply().pictype();
    if (!input.extraData().empty()) {
      const std::string extraData(input.extraData().begin(), input.extraData().end());
      const auto answered = decodePeer->call(
          protocol::makeDecodeExtraData(decodeId, extraData, static_cast<int>(extraData.size())),
          options.requestTimeout, options.interruptFd);
      throwIfInterrupted(answered, options.interruptFd);
      if (!answered || answered->empty) throw std::runtime_error(describeFailure(answered, "configuring the decoder"));
    }

    EncodeSlots slots(static_cast<size_t>(encodeArea->size()), areas.depth);
    DecodeSide decodeSide;
    const auto started = Clock::now();
    std::thread decoding(runDecoder, std::ref(input), std::ref(*decodePeer), std::ref(*decodeArea),
                         std::ref(*encodeArea), std::cref(options),
                         result.decoderFamily == kFamilyFFmpeg, std::ref(slots),
                         std::ref(decodeSide));

    // Encoding side, on this thread.
    EncodeSide encodeSide;
    const int64_t total = options.maxFrames > 0 ? options.maxFrames : input.frameCountHint();
    runEncoder(input, plan, *encodePeer, *encodeArea, options, slots, progress, total, encodeSide);
    decoding.join();
    encodeSessionUsed = encodeSide.used;
    outputFault = encodeSide.outputFault;
    const std::string& encodeError = encodeSide.error;
    result.interrupted = encodeSide.interrupted || decodeSide.interrupted;
    result.picturesEncoded = encodeSide.pictures;
    result.bytesOut = encodeSide.bytesOut;
    result.encoderFamily = encodeSide.family;
    result.width = encodeSide.width;
    result.height = encodeSide.height;
    result.encodeLatency = encodeSide.latency;
    if (result.interrupted || !encodeError.empty() || !decodeSide.error.empty()) {
      result.outputLeft = encodeSide.outputLeft;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.accessUnits = decodeSide.accessUnits;
    result.picturesDecoded = decodeSide.pictures;
    result.heldPictures = decodeSide.heldPictures;
    result.noPicture = decodeSide.noPicture;
    result.damagedUnits = input.damagedPackets() + decodeSide.refused;
    result.lastDecoderRefusal = decodeSide.lastRefusal;
    result.decodeLatency = decodeSide.latency;
    if (result.interrupted) {
      result.error = Interrupted().what();
    } else if (!encodeError.empty()) {
      result.error = encodeError;
    } else if (!decodeSide.error.empty()) {
      result.error = decodeSide.error;
      inputFault = decodeSide.inputFault;
    } else if (result.picturesDecoded == 0) {
      result.error = "the decoder produced no picture";
      if (!decodeSide.lastRefusal.empty()) result.error += ": " + decodeSide.lastRefusal;
    } else {
      result.ok = true;
    }
  } catch (const Interrupted& e) {
    result.interrupted = true;
    result.error = e.what();
  } catch (const OutputError& e) {
    result.error = e.what();
    outputFault = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  result.transcoderFault =
      !result.ok && !result.interrupted && transcoderSide && !outputFault && !inputFault;

  // Close both sessions: each worker ends after answering its close. The
  // closes are not cut short by the interrupt: they are what it asks for.
  const auto closeTimeout = result.ok ? options.requestTimeout : std::chrono::milliseconds(3000);
  if (options.routerEnded && options.routerEnded()) return result;
  if (decodePeer) {
    decodePeer->close(protocol::makeDecodeClose(decodePeer->sessionId()), closeTimeout);
  }
  if (encodePeer && encodeSessionUsed) {
    encodePeer->close(protocol::makeEncodeClose(encodePeer->sessionId()), closeTimeout);
  }
  return result;
}

}  // namespace coreclient
