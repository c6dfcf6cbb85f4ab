// Core client: one session's peer towards the router and its replies.
#ifndef TOOLS_CORECLIENT_SESSION_PEER_H
#define TOOLS_CORECLIENT_SESSION_PEER_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ZmqHandles.h"
#include "message.pb.h"

namespace coreclient {

// One reply on a session: a parsed TranscoderMessage, or the zero-byte
// payload that the worker gives for an unparsable request and the router
// for a request it could not deliver.
struct SessionReply {
  bool empty = false;
  TranscoderMessage message;
};

// A session's own peer towards the router: a DEALER socket whose identity is
// the session id, speaking as a REQ socket would (empty delimiter first).
// The worker serves one request at a time: one that reaches it while it
// still serves the one before is dropped when it answers that one, so a
// request is sent only once the previous reply came (send/receive are for
// probing exactly that). Used by one thread at a time.
class SessionPeer {
 public:
  SessionPeer(const std::string& coreEndpoint, const std::string& sessionId);
  ~SessionPeer();
  SessionPeer(const SessionPeer&) = delete;
  SessionPeer& operator=(const SessionPeer&) = delete;

  bool send(const TranscoderMessage& request);
  bool sendRaw(const std::vector<std::string>& framesAfterIdentity);
  // nullopt on time-out, on interrupt (see interruptPending) or when the
  // answer is not (delimiter, payload).
  std::optional<SessionReply> receive(std::chrono::milliseconds timeout, int interruptFd = -1);
  std::optional<std::vector<std::string>> receiveRaw(std::chrono::milliseconds timeout);
  // send + receive.
  std::optional<SessionReply> call(const TranscoderMessage& request,
                                   std::chrono::milliseconds timeout, int interruptFd = -1);
  // Takes in (and drops) the replies still owed for requests whose wait was
  // given up (time-out, interrupt), then sends `closeRequest` and returns its
  // reply. nullopt when a reply did not come within `timeout`.
  std::optional<SessionReply> close(const TranscoderMessage& closeRequest,
                                    std::chrono::milliseconds timeout);

  const std::string& sessionId() const { return sessionId_; }
  zsock_t* socket() const { return socket_.get(); }

 private:
  // Constant after construction.
  std::string sessionId_;
  ZsockPtr socket_;
  // Requests sent whose reply has not been taken in yet.
  int owed_ = 0;
};

}  // namespace coreclient

#endif
