#include "EncodeSession.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "CodecExceptions.h"
#include "CodecSelect.h"
#include "SessionArea.h"
#include "media_limits.h"
#include "slogger.h"

namespace {

// Calls the result's release exactly once, however the reply ends.
struct ResultReleaser {
  EncodeResult* result;
  ~ResultReleaser() {
    if (result->release != nullptr) result->release(result);
  }
};

EncodeOpenStruct openRecord(const EncodeOpen& open) {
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
  return record;
}

}  // namespace

SessionOutcome EncodeSession::handle(const EncodeMessage& message, EncodeReply* reply) {
  reply->set_success(false);
  reply->set_offset(0);
  reply->set_totalsize(0);

  if (message.has_open()) return open(message.open(), reply);
  if (message.has_close()) {
    // The encoder is released by the worker's end sequence, after this reply.
    reply->set_success(true);
    return SessionOutcome::close();
  }
  if (!message.has_resolution() && !message.has_request()) {
    reply->set_message("Unknow packet receive: " + message.ShortDebugString());
    return {};
  }

  AbstractEncoder* encoder = encoder_.usable(reply);
  if (encoder == nullptr) return {};
  if (message.has_resolution()) {
    setResolution(encoder, message.resolution().width(), message.resolution().height(), reply);
  } else {
    encode(encoder, message.request(), reply);
  }
  return {};
}

SessionOutcome EncodeSession::open(const EncodeOpen& open, EncodeReply* reply) {
  EncodeOpenStruct record = openRecord(open);
  std::string message;
  slogger_clear_last_error();
  const bool opened = encoder_.open(area_, &message, [&](std::shared_ptr<ShmArea> area) {
    // Every picture must lie whole in the area this worker mapped: an
    // encoder opened for a size whose picture never fits would take its
    // memory (about 0.9 GB for VP8 at 8192x4320) and then refuse every encode.
    const int64_t picture = media::yuv420Size(open.width(), open.height());
    if (picture > area->size()) {
      throw EncoderException("A " + std::to_string(open.width()) + "x" +
                             std::to_string(open.height()) + " picture (" +
                             std::to_string(picture) +
                             " bytes of YUV 4:2:0) can never fit the shared area of " +
                             std::to_string(area->size()) + " bytes");
    }
    return openEncoder(splitFrameworks(open.framework()), &record, area_.id().text(),
                       std::move(area));
  });
  if (opened) {
    reply->set_flags(encoder_->getType());
    reply->set_success(true);
  } else {
    // The fixed message first, for peers that look for it; then the back
    // end's own reason, which the core's user otherwise never sees.
    const std::string reason = slogger_last_error();
    reply->set_message(reason.empty() ? message : message + ": " + reason);
  }
  return SessionOutcome::open(open.debug());  // whatever the open's fate
}

void EncodeSession::encode(AbstractEncoder* encoder, const EncodeRequest& request,
                           EncodeReply* reply) {
  // An open encoder always works over the session's mapped area.
  unsigned char* area = encoder->getShmArea();
  std::string refusal = areaRangeRefusal("Picture", request.offset(), request.size(),
                                          encoder->getShmAreaSize());
  if (refusal.empty()) {
    refusal = pictureSizeRefusal("Invalid picture size", request.width(), request.height());
  }
  if (refusal.empty()) refusal = area_.sizeRefusal();
  if (!refusal.empty()) {
    reply->set_message(refusal);
    return;
  }
  // The encoder reads a whole planar YUV 4:2:0 picture (chroma planes of
  // ceil(w/2) x ceil(h/2); w * h * 3 / 2 for even sizes).
  const int64_t needed = media::yuv420Size(request.width(), request.height());
  if (request.size() < needed) {
    reply->set_message("Picture of " + std::to_string(request.size()) +
                       " bytes is too small for " + std::to_string(request.width()) + "x" +
                       std::to_string(request.height()) + " YUV 4:2:0 (" +
                       std::to_string(needed) + " bytes)");
    return;
  }

  EncodeResult result{};
  encoder->clearLastError();
  encoder->encode(area, request.offset(), request.size(), request.timecode(), request.width(),
                  request.height(), request.pictype(), &result, nullptr);
  ResultReleaser releaser{&result};

  // An encoder that refused the picture (a size its codec cannot take, a
  // back end that failed) says why; that is a failure, not an empty success.
  if (result.fragments.count == 0 && !encoder->lastError().empty()) {
    reply->set_message(encoder->lastError());
    return;
  }

  int64_t total = 0;
  for (int i = 0; i < result.fragments.count; ++i) {
    const FragmentEntry& entry = result.fragments.entries[i];
    if (entry.size < 0 || (entry.size > 0 && entry.data == nullptr)) {
      reply->set_message("Encoder returned a malformed fragment");
      return;
    }
    total += entry.size;
  }
  if (total > encoder->getShmAreaSize()) {
    reply->set_message("Encoded output of " + std::to_string(total) + " bytes does not fit the " +
                       std::to_string(encoder->getShmAreaSize()) + "-byte area");
    return;
  }

  reply->set_offset(0);
  reply->set_success(true);
  reply->set_flags(result.flags);
  reply->set_timestamp(result.timestamp);
  reply->set_synctime(result.syncTime);
  int64_t cursor = 0;
  for (int i = 0; i < result.fragments.count; ++i) {
    const FragmentEntry& entry = result.fragments.entries[i];
    // memmove: the input picture lies in the same area and is overwritten
    // from byte 0; a fragment is never read after its bytes are replaced.
    if (entry.size > 0) std::memmove(area + cursor, entry.data, static_cast<size_t>(entry.size));
    reply->add_sizes(entry.size);
    cursor += entry.size;
  }
  reply->set_totalsize(static_cast<int32_t>(cursor));
}
