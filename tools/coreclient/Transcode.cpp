#include "Transcode.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AbstractCodec.h"
#include "MediaFiles.h"
#include "PresentationTimes.h"

namespace coreclient {

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A decoded picture copied out of the decode session's area, waiting for
// the encoder.
struct Picture {
  std::vector<uint8_t> bytes;
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;  // presentation time, in the input's time base
  int64_t duration = 0;   // in the same unit; 0: unknown
};

// A fixed set of picture buffers passed between the decoding thread and the
// encoding thread: free buffers go to the decoder, filled ones to the
// encoder, in order. Its depth bounds how far decoding runs ahead.
class PictureQueue {
 public:
  explicit PictureQueue(int depth) : storage_(static_cast<size_t>(std::max(1, depth))) {
    for (auto& p : storage_) free_.push_back(&p);
  }

  // A free buffer; null once the queue is aborted.
  Picture* takeFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return aborted_ || !free_.empty(); });
    if (aborted_) return nullptr;
    Picture* p = free_.front();
    free_.pop_front();
    return p;
  }
  void push(Picture* p) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(p);
    }
    changed_.notify_all();
  }
  // The next filled buffer; null at the end (closed and drained) or once
  // aborted.
  Picture* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return aborted_ || closed_ || !ready_.empty(); });
    if (aborted_ || ready_.empty()) return nullptr;
    Picture* p = ready_.front();
    ready_.pop_front();
    return p;
  }
  void giveBack(Picture* p) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(p);
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void abort() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      aborted_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::vector<Picture> storage_;  // constant after construction
  std::mutex mutex_;              // guards everything below
  std::condition_variable changed_;
  std::deque<Picture*> free_;
  std::deque<Picture*> ready_;
  bool closed_ = false;
  bool aborted_ = false;
};

// The even size at or below `side`; 2 for 1.
int evenSizeBelow(int side) { return std::max(2, side & ~1); }

std::string describeFailure(const std::optional<SessionReply>& reply, const std::string& what) {
  if (!reply) return what + ": no answer from the router";
  if (reply->empty) return what + ": the request could not be served (empty answer)";
  return what + " failed";
}

// What the decoding thread hands back.
struct DecodeSide {
  std::string error;
  int64_t accessUnits = 0;
  int64_t pictures = 0;
  int64_t noPicture = 0;
  LatencyRecorder latency;
};

// The decoding thread's body: demux, decode through the session, hand each
// picture to the encoder. Never throws.
// `decoderCarriesTimes`: the decoder's pictures carry their own units' time
// stamps (the FFmpeg family), not the latest request's.
void runDecoder(VideoInput& input, SessionPeer& peer, ShmArea& area,
                const TranscodeOptions& options, bool decoderCarriesTimes, PictureQueue& queue,
                DecodeSide& side) {
  try {
    AccessUnit unit;
    PresentationTimes times;
    while (options.maxFrames == 0 || side.pictures < options.maxFrames) {
      if (!input.next(&unit)) break;
      const size_t size = unit.data.size();
      if (size == 0) continue;
      if (size > kAreaSize / 2) {
        side.error = "an access unit of " + std::to_string(size) + " bytes does not fit the area";
        break;
      }
      // Input at the top of the area, clear of the picture that the decoder
      // writes from byte 0.
      const size_t offset = (kAreaSize - size) & ~static_cast<size_t>(63);
      std::memcpy(area.data() + offset, unit.data.data(), size);
      times.sent(unit.pts, unit.duration);
      const auto sent = Clock::now();
      const auto reply = peer.call(
          makeDecodeRequest(peer.sessionId(), static_cast<int>(offset), static_cast<int>(size),
                            unit.pts, unit.pts),
          options.requestTimeout);
      side.latency.add(microsSince(sent));
      ++side.accessUnits;
      if (!reply || reply->empty || !reply->message.has_decode() ||
          !reply->message.decode().has_reply()) {
        side.error = describeFailure(reply, "decode request");
        break;
      }
      const DecodeReply& decoded = reply->message.decode().reply();
      if (!decoded.success()) {
        ++side.noPicture;  // no picture yet (or a broken access unit): go on
        continue;
      }
      const int pictureSize = decoded.size();
      if (pictureSize <= 0 || static_cast<size_t>(pictureSize) > kAreaSize || decoded.width() <= 0 ||
          decoded.height() <= 0) {
        side.error = "the decoder answered an impossible picture of " + std::to_string(pictureSize) + " bytes";
        break;
      }
      Picture* picture = queue.takeFree();
      if (picture == nullptr) break;  // the encoder gave up
      picture->bytes.assign(area.data(), area.data() + pictureSize);
      picture->width = decoded.width();
      picture->height = decoded.height();
      const std::optional<PresentationTimes::Time> time = times.take(
          decoderCarriesTimes ? std::optional<int64_t>(decoded.timestamp()) : std::nullopt);
      picture->timestamp = time ? time->pts : decoded.timestamp();
      picture->duration = time ? time->duration : 0;
      queue.push(picture);
      ++side.pictures;
    }
  } catch (const std::exception& e) {
    side.error = std::string("decoding: ") + e.what();
  }
  queue.close();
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

TranscodeResult transcode(const std::string& coreEndpoint, const TranscodeOptions& options,
                          const ProgressFn& progress) {
  TranscodeResult result;
  CreatedArea decodeArea, encodeArea;
  std::unique_ptr<SessionPeer> decodePeer, encodePeer;
  bool encodeSessionUsed = false;  // a message went to the encode session
  try {
    VideoInput input(options.input, options.keepAudio);
    const OutputPlan plan =
        planOutput(options.codec, options.output, options.format, input, options.keepAudio);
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

    // The core creates each session's area before the session's first open.
    decodeArea = createArea(decodeId);
    encodeArea = createArea(encodeId);
    decodePeer = std::make_unique<SessionPeer>(coreEndpoint, decodeId);
    encodePeer = std::make_unique<SessionPeer>(coreEndpoint, encodeId);

    DecoderSettings decoder;
    decoder.codec = input.codecName();
    decoder.framework = options.decodeFramework;
    decoder.width = input.width();
    decoder.height = input.height();
    decoder.nominator = input.fpsNum();
    decoder.denominator = input.fpsDen();
    const auto opened = decodePeer->call(makeDecodeOpen(decodeId, decoder), options.requestTimeout);
    if (!opened || opened->empty || !opened->message.decode().reply().success()) {
      std::string why = describeFailure(opened, "opening the decoder");
      if (opened && !opened->empty) why += ": " + opened->message.decode().reply().message();
      throw std::runtime_error(why);
    }
    result.decoderFamily = opened->message.decode().reply().pictype();
    if (!input.extraData().empty()) {
      const std::string extraData(input.extraData().begin(), input.extraData().end());
      const auto answered = decodePeer->call(
          makeDecodeExtraData(decodeId, extraData, static_cast<int>(extraData.size())),
          options.requestTimeout);
      if (!answered || answered->empty) throw std::runtime_error(describeFailure(answered, "configuring the decoder"));
    }

    PictureQueue queue(options.queueDepth);
    DecodeSide decodeSide;
    const auto started = Clock::now();
    std::thread decoding(runDecoder, std::ref(input), std::ref(*decodePeer), std::ref(*decodeArea),
                         std::cref(options), result.decoderFamily == kFamilyFFmpeg, std::ref(queue),
                         std::ref(decodeSide));

    // Encoding side, on this thread. One catch point: a failure aborts the
    // queue so the decoding thread stops too, and is reported after the join.
    std::string encodeError;
    std::unique_ptr<EncodedWriter> writer;
    bool encoderOpen = false;
    try {
      const int64_t total = options.maxFrames > 0 ? options.maxFrames : input.frameCountHint();
      while (Picture* picture = queue.pop()) {
        if (!encoderOpen) {
          EncoderSettings encoder;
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
          encodeSessionUsed = true;
          const auto answer = encodePeer->call(makeEncodeOpen(encodeId, encoder), options.requestTimeout);
          if (!answer || answer->empty || !answer->message.encode().reply().success()) {
            std::string why = describeFailure(answer, "opening the encoder");
            if (answer && !answer->empty) why += ": " + answer->message.encode().reply().message();
            throw std::runtime_error(why);
          }
          result.encoderFamily = answer->message.encode().reply().flags();
          result.width = encoder.width;
          result.height = encoder.height;
          encoderOpen = true;
        }
        const size_t size = picture->bytes.size();
        std::memcpy(encodeArea->data(), picture->bytes.data(), size);
        const auto sent = Clock::now();
        const auto answer = encodePeer->call(
            makeEncodeRequest(encodeId, 0, static_cast<int>(size), picture->width, picture->height, 0,
                              picture->timestamp),
            options.requestTimeout);
        result.encodeLatency.add(microsSince(sent));
        const int64_t pts = picture->timestamp;
        const int64_t duration = picture->duration;
        queue.giveBack(picture);
        if (!answer || answer->empty || !answer->message.has_encode() ||
            !answer->message.encode().has_reply() || !answer->message.encode().reply().success()) {
          throw std::runtime_error(describeFailure(answer, "encode request"));
        }
        const EncodeReply& encoded = answer->message.encode().reply();
        // Fragments lie back to back from byte 0; never read past the area.
        std::vector<std::pair<const uint8_t*, size_t>> fragments;
        size_t at = static_cast<size_t>(std::max(0, encoded.offset()));
        for (int fragment : encoded.sizes()) {
          if (fragment < 0 || at + static_cast<size_t>(fragment) > kAreaSize) {
            throw std::runtime_error("the encoder answered fragments outside the area");
          }
          fragments.emplace_back(encodeArea->data() + at, static_cast<size_t>(fragment));
          at += static_cast<size_t>(fragment);
        }
        if (!fragments.empty()) {
          writer->writePicture(fragments, pts, duration);
          ++result.picturesEncoded;
        }
        if (progress) progress(result.picturesEncoded, total);
      }
      if (writer) {
        writer->finish();
        result.bytesOut = writer->bytesWritten();
      }
    } catch (const std::exception& e) {
      encodeError = e.what();
      queue.abort();
    }
    decoding.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.accessUnits = decodeSide.accessUnits;
    result.picturesDecoded = decodeSide.pictures;
    result.noPicture = decodeSide.noPicture;
    result.decodeLatency = decodeSide.latency;
    if (!encodeError.empty()) {
      result.error = encodeError;
    } else if (!decodeSide.error.empty()) {
      result.error = decodeSide.error;
    } else if (result.picturesDecoded == 0) {
      result.error = "the decoder produced no picture";
    } else {
      result.ok = true;
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  }

  // Close both sessions: each worker ends after answering its close.
  const auto closeTimeout = result.ok ? options.requestTimeout : std::chrono::milliseconds(3000);
  if (decodePeer) decodePeer->call(makeDecodeClose(decodePeer->sessionId()), closeTimeout);
  if (encodePeer && encodeSessionUsed) {
    encodePeer->call(makeEncodeClose(encodePeer->sessionId()), closeTimeout);
  }
  return result;
}

}  // namespace coreclient
