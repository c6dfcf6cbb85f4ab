/*
 * Sends requests and takes replies on one session's DEALER socket while counting in owed_ how many
 * replies are still outstanding. send and sendRaw raise the count, and receive and receiveRaw
 * lower it. close relies on that count: it takes in the late replies before it sends the close
 * request.
 */
#include "SessionPeer.h"

#include "Frames.h"
#include "SocketFrames.h"

namespace coreclient {

SessionPeer::SessionPeer(const std::string& coreEndpoint, const std::string& sessionId)
    : sessionId_(sessionId), socket_(newDealer(sessionId, coreEndpoint)) {}

SessionPeer::~SessionPeer() = default;

bool SessionPeer::sendRaw(const std::vector<std::string>& framesAfterIdentity) {
  if (!sendFrames(socket_.get(), framesAfterIdentity)) return false;
  // Counted only once the frames are queued, so a failed send leaves no reply owed.
  ++owed_;
  return true;
}

bool SessionPeer::send(const TranscoderMessage& request) {
  std::string payload;
  if (!request.SerializeToString(&payload)) return false;
  return sendRaw(sessionFrames(payload));
}

std::optional<std::vector<std::string>> SessionPeer::receiveRaw(std::chrono::milliseconds timeout) {
  auto frames = receiveFrames(socket_.get(), timeout);
  // The count never drops below zero, so a reply nobody asked for cannot make owed_ negative.
  if (frames && owed_ > 0) --owed_;
  return frames;
}

std::optional<SessionReply> SessionPeer::receive(std::chrono::milliseconds timeout,
                                                 int interruptFd) {
  auto frames = receiveFrames(socket_.get(), timeout, interruptFd);
  // A message that arrived settles a request even if its payload turns out unusable below.
  if (frames && owed_ > 0) --owed_;
  if (!frames) return std::nullopt;
  const std::optional<std::string> payload = sessionPayload(*frames);
  if (!payload) return std::nullopt;
  SessionReply reply;
  // A zero-byte payload is a valid answer; ParseFromString would accept it as an empty message, so
  // it is marked empty first.
  if (payload->empty()) {
    reply.empty = true;
    return reply;
  }
  if (!reply.message.ParseFromString(*payload)) return std::nullopt;
  return reply;
}

std::optional<SessionReply> SessionPeer::call(const TranscoderMessage& request,
                                              std::chrono::milliseconds timeout, int interruptFd) {
  if (!send(request)) return std::nullopt;
  return receive(timeout, interruptFd);
}

std::optional<SessionReply> SessionPeer::close(const TranscoderMessage& closeRequest,
                                               std::chrono::milliseconds timeout) {
  // The worker takes a request only once it answered the one before: a
  // request that reaches it earlier is dropped when it sends that answer.
  while (owed_ > 0) {
    if (!receiveRaw(timeout)) return std::nullopt;
  }
  return call(closeRequest, timeout);
}

}  // namespace coreclient
