// Encode sessions: what the worker does with an EncodeMessage. Owns the
// session's encoder; knows nothing of sockets, so it can be driven directly.
#ifndef ROUTER_ENCODE_SESSION_H
#define ROUTER_ENCODE_SESSION_H

#include "AbstractEncoder.h"
#include "CodecSlot.h"
#include "SessionSupport.h"
#include "message.pb.h"

class EncodeSession {
 public:
  // `area` is the session's area, shared with its DecodeSession; it must
  // outlive this object.
  explicit EncodeSession(SessionArea& area) : area_(area) {}
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  // Answers `message` in `reply`, from the skeleton (success false, offset 0,
  // totalSize 0) on. Exceptions other than an open's EncoderException leave
  // here; the caller turns them into this sub-request's failure reply.
  SessionOutcome handle(const EncodeMessage& message, EncodeReply* reply);

  // Closes and deletes the encoder, if any.
  void release() { encoder_.release(); }

 private:
  SessionOutcome open(const EncodeOpen& open, EncodeReply* reply);
  void encode(AbstractEncoder* encoder, const EncodeRequest& request, EncodeReply* reply);

  SessionArea& area_;
  CodecSlot<AbstractEncoder, EncoderException> encoder_{"encoder"};
};

#endif
