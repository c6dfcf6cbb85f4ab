#include "WorkerRequests.h"

#include <spdlog/spdlog.h>

#include <climits>
#include <exception>

#include "CodecExceptions.h"
#include "message.pb.h"

namespace {

// The text of the exception being handled; call only inside a catch block.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The one catch point of a sub-request: runs `handle`, and whatever it throws
// becomes that sub-request's failure reply ("<prefix><text>"), so the loop
// keeps serving.
template <class Reply, class Handle>
SessionOutcome guarded(const char* prefix, Reply* reply, Handle&& handle) {
  try {
    return handle();
  } catch (...) {
    reply->set_success(false);
    reply->set_message(prefix + currentExceptionText());
    return {};
  }
}

}  // namespace

WorkerRequests::WorkerRequests(SessionArea& area, std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)), decodeSession_(area), encodeSession_(area) {}

std::string WorkerRequests::handle(const void* data, size_t size) {
  TranscoderMessage request;
  TranscoderMessage reply;
  if (size > static_cast<size_t>(INT_MAX) ||
      !request.ParseFromArray(data, static_cast<int>(size))) {
    logger_->warn("Can not parse packet: {0}", request.DebugString());
    return std::string();  // a zero-byte reply
  }
  if (debug_) logger_->info("{0}", request.DebugString());

  reply.set_id(request.id());

  // Encode first, then decode; one reply carries both answers.
  if (request.has_encode()) {
    EncodeReply* encodeReply = reply.mutable_encode()->mutable_reply();
    apply(guarded("Encoder failure: ", encodeReply,
                  [&] { return encodeSession_.handle(request.encode(), encodeReply); }));
  }
  if (request.has_decode()) {
    DecodeReply* decodeReply = reply.mutable_decode()->mutable_reply();
    apply(guarded("Decoder failure: ", decodeReply,
                  [&] { return decodeSession_.handle(request.decode(), decodeReply); }));
  }

  std::string out(reply.ByteSizeLong(), '\0');
  reply.SerializeToArray(out.data(), static_cast<int>(out.size()));
  if (debug_) logger_->info("{0}", reply.DebugString());
  return out;
}

void WorkerRequests::apply(const SessionOutcome& outcome) {
  if (outcome.closeRequested) closeRequested_ = true;
  if (outcome.debug) debug_ = *outcome.debug;
}

void WorkerRequests::release() {
  encodeSession_.release();
  decodeSession_.release();
}
