// Decode sessions: what the worker does with a DecodeMessage.
#include <cstdint>

#include "CodecFactory.h"
#include "ZmqWorker.h"

namespace {

// Largest picture side we hand to a back end; bigger values are refused
// before they reach a scaler.
constexpr int kMaxSide = 16384;

bool validSize(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

}  // namespace

void ZmqWorker::openDecoder(const std::string& sessionId, const DecodeOpen& open,
                            DecodeReply* reply) {
  const std::vector<std::string> frameworks = split(open.framework());
  const std::string first = frameworks.empty() ? std::string() : frameworks[0];
  const bool h264 = open.codec() == "H264";

  DecodeOpenStruct record{};
  record.nominator = open.nominator();
  record.denominator = open.denominator();
  record.debug = open.debug() ? 1 : 0;
  record.width = open.width();
  record.height = open.height();
  record.codec = open.codec().c_str();  // valid while init() runs

  CodecFamily family = kFamilyFFmpeg;
  if (first == "OPENH264" && h264) {
    family = kFamilyOpenH264;
  } else if (first == "CUDA" && h264) {
    family = kFamilyCuda;
  }

  // A second open replaces the session's decoder; release the old one first
  // so its back end and mapping do not leak until the end of the session.
  if (decoder) {
    decoder->destroy();
    decoder.reset();
  }

  decoder = createDecoder(family, sessionId);
  try {
    try {
      decoder->init(&record);
    } catch (const DecoderException&) {
      if (family != kFamilyCuda) throw;
      // No usable GPU decoder: fall back to the second choice, without
      // destroy() (the GPU back end never opened).
      decoder.reset();
      const bool openh264Next = frameworks.size() > 1 && frameworks[1] == "OPENH264" && h264;
      decoder = createDecoder(openh264Next ? kFamilyOpenH264 : kFamilyFFmpeg, sessionId);
      decoder->init(&record);
    }
    reply->set_success(true);
    reply->set_pictype(decoder->getType());
  } catch (const DecoderException& e) {
    reply->set_success(false);
    reply->set_message(e.what());
  }
  debug = decoder->debug();
}

AbstractDecoder* ZmqWorker::usableDecoder(DecodeReply* reply) {
  if (!decoder) {
    reply->set_message("No decoder is open in this session");
    return nullptr;
  }
  if (!decoder->isOpen()) {
    reply->set_message("The decoder of this session failed to open");
    return nullptr;
  }
  return decoder.get();
}

void ZmqWorker::handleDecode(const TranscoderMessage& request, DecodeReply* reply) {
  const DecodeMessage& message = request.decode();

  if (message.has_open()) {
    openDecoder(request.id(), message.open(), reply);
    return;
  }
  if (message.has_close()) {
    // The codecs are released by the end sequence, after this reply.
    running = false;
    reply->set_success(true);
    return;
  }
  if (message.has_setresolution()) {
    AbstractDecoder* dec = usableDecoder(reply);
    if (dec == nullptr) return;
    const DecodeSetResolution& r = message.setresolution();
    if (!validSize(r.width(), r.height())) {
      reply->set_message("Invalid resolution " + std::to_string(r.width()) + "x" +
                         std::to_string(r.height()));
      return;
    }
    dec->setResolution(r.width(), r.height());
    reply->set_success(true);
    return;
  }
  if (message.has_getresolution()) {
    AbstractDecoder* dec = usableDecoder(reply);
    if (dec == nullptr) return;
    const std::pair<int, int> size = dec->getVideoResolution();
    reply->set_width(size.first);
    reply->set_height(size.second);
    reply->set_success(true);
    return;
  }
  if (message.has_request()) {
    AbstractDecoder* dec = usableDecoder(reply);
    if (dec == nullptr) return;
    unsigned char* area = dec->getShmArea();
    if (area == nullptr) {
      reply->set_message("No shared-memory area is mapped for session " + request.id());
      return;
    }
    const DecodeRequest& r = message.request();
    const int64_t offset = r.offset();
    const int64_t size = r.size();
    if (offset < 0 || size <= 0 || offset + size > media::kShmAreaSize) {
      reply->set_message("Access unit out of bounds: offset " + std::to_string(offset) +
                         " size " + std::to_string(size) + " in an area of " +
                         std::to_string(media::kShmAreaSize) + " bytes");
      return;
    }
    DecodeResultStruct result{};
    void* output = area;  // pictures land at byte 0 of the area
    dec->clearLastError();
    const int rc = dec->decode(area, r.offset(), r.size(), r.timecode(), &result, &output, 0, 0, 0);
    if (rc < 0) {
      // No picture (yet). A decoder that refused for a reason says why.
      if (!dec->lastError().empty()) reply->set_message(dec->lastError());
      return;
    }
    reply->set_success(true);
    reply->set_pictype(result.picType);
    reply->set_width(result.width);
    reply->set_height(result.height);
    reply->set_synctime(r.synctime());
    reply->set_timestamp(result.timestamp);
    reply->set_size(result.size);
    return;
  }
  if (message.has_extra()) {
    AbstractDecoder* dec = usableDecoder(reply);
    if (dec == nullptr) return;
    const DecodeExtraData& extra = message.extra();
    if (extra.size() < 0 || static_cast<size_t>(extra.size()) > extra.data().size()) {
      reply->set_message("Extra data size " + std::to_string(extra.size()) + " exceeds the " +
                         std::to_string(extra.data().size()) + " bytes sent");
      return;
    }
    dec->setExtraDataBuffer(const_cast<char*>(extra.data().data()), extra.size());
    reply->set_success(true);
    return;
  }
  // No member we handle (also a `reply`): success stays false.
}
