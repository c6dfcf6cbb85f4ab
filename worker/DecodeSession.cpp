#include "DecodeSession.h"

#include <cstdint>
#include <string>
#include <utility>

#include "CodecSelect.h"
#include "SessionArea.h"

SessionOutcome DecodeSession::handle(const DecodeMessage& message, DecodeReply* reply) {
  reply->set_success(false);
  reply->set_offset(0);
  reply->set_size(0);

  if (message.has_open()) return open(message.open(), reply);
  if (message.has_close()) {
    // The decoder is released by the worker's end sequence, after this reply.
    reply->set_success(true);
    return SessionOutcome::close();
  }
  if (!message.has_setresolution() && !message.has_getresolution() && !message.has_request() &&
      !message.has_extra()) {
    return {};  // no member we handle (also a `reply`): success stays false
  }

  AbstractDecoder* decoder = decoder_.usable(reply);
  if (decoder == nullptr) return {};
  if (message.has_setresolution()) {
    setResolution(decoder, message.setresolution().width(), message.setresolution().height(),
                  reply);
  } else if (message.has_getresolution()) {
    const std::pair<int, int> size = decoder->getVideoResolution();
    reply->set_width(size.first);
    reply->set_height(size.second);
    reply->set_success(true);
  } else if (message.has_request()) {
    decode(decoder, message.request(), reply);
  } else {
    const DecodeExtraData& extra = message.extra();
    if (extra.size() < 0 || static_cast<size_t>(extra.size()) > extra.data().size()) {
      reply->set_message("Extra data size " + std::to_string(extra.size()) + " exceeds the " +
                         std::to_string(extra.data().size()) + " bytes sent");
      return {};
    }
    decoder->setExtraDataBuffer(const_cast<char*>(extra.data().data()), extra.size());
    reply->set_success(true);
  }
  return {};
}

SessionOutcome DecodeSession::open(const DecodeOpen& open, DecodeReply* reply) {
  DecodeOpenStruct record{};
  record.nominator = open.nominator();
  record.denominator = open.denominator();
  record.debug = open.debug() ? 1 : 0;
  record.width = open.width();
  record.height = open.height();
  record.codec = open.codec().c_str();  // valid while init() runs

  std::string message;
  const bool opened = decoder_.open(area_, &message, [&](std::shared_ptr<ShmArea> area) {
    return openDecoder(splitFrameworks(open.framework()), &record, area_.id().text(),
                       std::move(area));
  });
  if (opened) {
    reply->set_success(true);
    reply->set_pictype(decoder_->getType());
  } else {
    reply->set_message(message);
  }
  return SessionOutcome::open(open.debug());  // whatever the open's fate
}

void DecodeSession::decode(AbstractDecoder* decoder, const DecodeRequest& request,
                           DecodeReply* reply) {
  // An open decoder always works over the session's mapped area.
  unsigned char* area = decoder->getShmArea();
  // Size 0 is the end of the stream: the next held picture, if any. Its
  // offset is not read.
  const bool endOfStream = request.size() == 0;
  std::string refusal =
      endOfStream ? std::string()
                  : areaRangeRefusal("Access unit", request.offset(), request.size(),
                                                   decoder->getShmAreaSize());
  if (refusal.empty()) refusal = area_.sizeRefusal();
  if (!refusal.empty()) {
    reply->set_message(refusal);
    return;
  }
  DecodeResultStruct result{};
  void* output = area;  // pictures land at byte 0 of the area
  decoder->clearLastError();
  const int rc = endOfStream ? decoder->drain(&result, &output)
                             : decoder->decode(area, request.offset(), request.size(),
                                               request.timecode(), &result, &output, 0, 0, 0);
  if (rc < 0) {
    // No picture (yet). A decoder that refused for a reason says why.
    if (!decoder->lastError().empty()) reply->set_message(decoder->lastError());
    return;
  }
  reply->set_success(true);
  reply->set_pictype(result.picType);
  reply->set_width(result.width);
  reply->set_height(result.height);
  reply->set_synctime(request.synctime());
  reply->set_timestamp(result.timestamp);
  reply->set_size(result.size);
}
