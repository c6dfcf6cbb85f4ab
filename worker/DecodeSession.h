// Decode sessions: what the worker does with a DecodeMessage. Owns the
// session's decoder; knows nothing of sockets, so it can be driven directly.
#ifndef ROUTER_DECODE_SESSION_H
#define ROUTER_DECODE_SESSION_H

#include "AbstractDecoder.h"
#include "CodecSlot.h"
#include "SessionSupport.h"
#include "message.pb.h"

class DecodeSession {
 public:
  // `area` is the session's area, shared with its EncodeSession; it must
  // outlive this object.
  explicit DecodeSession(SessionArea& area) : area_(area) {}
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;

  // Answers `message` in `reply`, from the skeleton (success false, offset 0,
  // size 0) on. A decode request of size 0 asks for the next picture the
  // decoder still holds at the end of the stream (success false, without a
  // message, once none is left; the decoder then takes a new stream).
  // Exceptions other than an open's DecoderException leave here; the caller
  // turns them into this sub-request's failure reply.
  SessionOutcome handle(const DecodeMessage& message, DecodeReply* reply);

  // Closes and deletes the decoder, if any.
  void release() { decoder_.release(); }

 private:
  SessionOutcome open(const DecodeOpen& open, DecodeReply* reply);
  void decode(AbstractDecoder* decoder, const DecodeRequest& request, DecodeReply* reply);

  SessionArea& area_;
  CodecSlot<AbstractDecoder, DecoderException> decoder_{"decoder"};
};

#endif
