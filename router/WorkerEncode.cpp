// Encode sessions: what the worker does with an EncodeMessage.
#include <cstdint>
#include <cstring>

#include "CodecFactory.h"
#include "ZmqWorker.h"

namespace {

// The same bound the decode path uses: 16384x16384 passes, while 0 or 16385 on either side is
// refused before it reaches the encoder.
constexpr int kMaxSide = 16384;

bool validSize(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// Calls the result's release exactly once, however the reply ends.
struct ResultReleaser {
  EncodeResult* result;
  ~ResultReleaser() {
    if (result->release != nullptr) result->release(result);
  }
};

}  // namespace

void ZmqWorker::openEncoder(const std::string& sessionId, const EncodeOpen& open,
                            EncodeReply* reply) {
  const std::vector<std::string> frameworks = split(open.framework());
  // Only the first framework listed decides the family, and only for H264. Example:
  // "CUDA,OPENH264" with H264 tries CUDA and then OpenH264; with any other codec, FFmpeg is used
  // whatever the list says.
  const std::string first = frameworks.empty() ? std::string() : frameworks[0];
  const bool h264 = open.codec() == "H264";

  EncodeOpenStruct record{};
  record.nominator = open.nominator();
  record.denominator = open.denominator();
  record.mpi = open.mpi();
  record.width = open.width();
  record.height = open.height();
  record.bitRate = open.bitrate();
  record.crf = open.crf();
  record.profile = open.profile();
  record.level = open.level();
  record.sliceSize = open.slicesize();
  record.sliceCount = open.slicecount();
  record.qMin = open.qmin();
  record.qMax = open.qmax();
  record.threshold = open.threshold();
  record.trellis = open.trellis();
  record.gopSize = open.gopsize();
  record.codec = open.codec().c_str();  // valid while init() runs
  record.resample = open.resample();
  record.resampleFmtOnly = open.resamplefmtonly();
  record.debug = open.debug();

  CodecFamily family = kFamilyFFmpeg;
  if (first == "OPENH264" && h264) {
    family = kFamilyOpenH264;
  } else if (first == "CUDA" && h264) {
    family = kFamilyCuda;
  }

  // A second open replaces the session's encoder; release the old one first.
  if (encoder) {
    encoder->destroy();
    encoder.reset();
  }

  // If this init throws for a non-CUDA family, or the fallback's init throws, the outer catch
  // reports the failure, and the failed encoder stays in place.
  encoder = createEncoder(family, sessionId);
  try {
    try {
      encoder->init(&record);
    } catch (const EncoderException&) {
      if (family != kFamilyCuda) throw;
      // No usable GPU encoder: fall back without destroy() (never opened).
      encoder.reset();
      // The fallback is OpenH264 only when it is listed second; otherwise it is FFmpeg.
      const bool openh264Next = frameworks.size() > 1 && frameworks[1] == "OPENH264" && h264;
      encoder = createEncoder(openh264Next ? kFamilyOpenH264 : kFamilyFFmpeg, sessionId);
      encoder->init(&record);
    }
    if (encoder->isOpen()) {
      reply->set_flags(encoder->getType());
      reply->set_success(true);
    } else {
      // An encoder whose back end refused to open without throwing would
      // otherwise be reported as a success and then encode nothing.
      reply->set_success(false);
      reply->set_message("Can not open encoder");
    }
  } catch (const EncoderException& e) {
    reply->set_success(false);
    reply->set_message(e.what());
  }
  // Taken from whichever encoder remains, whether or not it opened.
  debug = encoder->debug();
}

// Returns null with the reason in the reply; success stays false there.
AbstractEncoder* ZmqWorker::usableEncoder(EncodeReply* reply) {
  if (!encoder) {
    reply->set_message("No encoder is open in this session");
    return nullptr;
  }
  if (!encoder->isOpen()) {
    reply->set_message("The encoder of this session failed to open");
    return nullptr;
  }
  return encoder.get();
}

// Each branch handles one member of the message and returns; a reply whose success is never set
// reports failure.
void ZmqWorker::handleEncode(const TranscoderMessage& request, EncodeReply* reply) {
  const EncodeMessage& message = request.encode();

  if (message.has_open()) {
    openEncoder(request.id(), message.open(), reply);
    return;
  }
  if (message.has_close()) {
    // The codecs are released by the end sequence, after this reply.
    running = false;
    reply->set_success(true);
    return;
  }
  if (message.has_resolution()) {
    AbstractEncoder* enc = usableEncoder(reply);
    if (enc == nullptr) return;
    const EncodeSetResolution& r = message.resolution();
    if (!validSize(r.width(), r.height())) {
      reply->set_message("Invalid resolution " + std::to_string(r.width()) + "x" +
                         std::to_string(r.height()));
      return;
    }
    enc->setResolution(r.width(), r.height());
    reply->set_success(true);
    return;
  }
  if (message.has_request()) {
    AbstractEncoder* enc = usableEncoder(reply);
    if (enc == nullptr) return;
    unsigned char* area = enc->getShmArea();
    if (area == nullptr) {
      reply->set_message("No shared-memory area is mapped for session " + request.id());
      return;
    }
    const EncodeRequest& r = message.request();
    const int64_t offset = r.offset();
    const int64_t size = r.size();
    // 64-bit operands keep offset + size from overflowing. Example: offset 0 with the full area
    // size passes, while offset 1 with the same size is refused.
    if (offset < 0 || size <= 0 || offset + size > media::kShmAreaSize) {
      reply->set_message("Picture out of bounds: offset " + std::to_string(offset) + " size " +
                         std::to_string(size) + " in an area of " +
                         std::to_string(media::kShmAreaSize) + " bytes");
      return;
    }
    if (!validSize(r.width(), r.height())) {
      reply->set_message("Invalid picture size " + std::to_string(r.width()) + "x" +
                         std::to_string(r.height()));
      return;
    }
    // Bytes of one 4:2:0 picture: 1920x1080 needs 1920*1080*3/2 = 3110400 bytes.
    const int64_t needed = static_cast<int64_t>(r.width()) * r.height() * 3 / 2;
    if (size < needed) {
      reply->set_message("Picture of " + std::to_string(size) + " bytes is too small for " +
                         std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                         " YUV 4:2:0 (" + std::to_string(needed) + " bytes)");
      return;
    }

    // Zeroed, so that a result the encoder leaves untouched has no fragments and no release
    // function.
    EncodeResult result{};
    enc->clearLastError();
    // The return value is not used; the outcome is read from result and lastError.
    enc->encode(area, r.offset(), r.size(), r.timecode(), r.width(), r.height(), r.pictype(),
                &result, nullptr);
    ResultReleaser releaser{&result};

    // An encoder that refused the picture (a size its codec cannot take, a
    // back end that failed) says why; that is a failure, not an empty success.
    if (result.fragments.count == 0 && !enc->lastError().empty()) {
      reply->set_message(enc->lastError());
      return;
    }

    int64_t total = 0;
    // Every fragment is checked before any byte is copied, so a bad fragment leaves the area
    // untouched.
    for (int i = 0; i < result.fragments.count; ++i) {
      const FragmentEntry& entry = result.fragments.entries[i];
      if (entry.size < 0 || (entry.size > 0 && entry.data == nullptr)) {
        reply->set_message("Encoder returned a malformed fragment");
        return;
      }
      total += entry.size;
    }
    // The fragments are packed from byte 0, so together they must fit in the area.
    if (total > media::kShmAreaSize) {
      reply->set_message("Encoded output of " + std::to_string(total) +
                         " bytes does not fit the " + std::to_string(media::kShmAreaSize) +
                         "-byte area");
      return;
    }

    reply->set_offset(0);
    reply->set_success(true);
    reply->set_flags(result.flags);
    reply->set_timestamp(result.timestamp);
    reply->set_synctime(result.syncTime);
    // Example: fragments of 100 and 50 bytes land at bytes 0-99 and 100-149, giving sizes [100,
    // 50] and a total size of 150.
    int64_t cursor = 0;
    for (int i = 0; i < result.fragments.count; ++i) {
      const FragmentEntry& entry = result.fragments.entries[i];
      // memmove: the input picture lies in the same area and is overwritten
      // from byte 0; a fragment is never read after its bytes are replaced.
      if (entry.size > 0) std::memmove(area + cursor, entry.data, static_cast<size_t>(entry.size));
      reply->add_sizes(entry.size);
      cursor += entry.size;
    }
    // cursor now equals the total checked against the area size above.
    reply->set_totalsize(static_cast<int32_t>(cursor));
    return;
  }

  // Reached when no handled member is set; the reply carries the message's debug text.
  reply->set_success(false);
  reply->set_message("Unknow packet receive: " + message.ShortDebugString());
}
