// What the worker does with one request payload, apart from the socket: parse
// it, hand the encode and decode sub-requests to the session's EncodeSession
// and DecodeSession, and serialise the one reply. ZmqWorker feeds it what it
// receives; tests and fuzz targets feed it bytes directly.
#ifndef ROUTER_WORKER_REQUESTS_H
#define ROUTER_WORKER_REQUESTS_H

#include <cstddef>
#include <memory>
#include <string>

#include "DecodeSession.h"
#include "EncodeSession.h"
#include "SessionArea.h"

namespace spdlog {
class logger;
}

class WorkerRequests {
 public:
  // `area` is the session's area and must outlive this object; `logger`
  // (not null) takes the whole-message log lines.
  WorkerRequests(SessionArea& area, std::shared_ptr<spdlog::logger> logger);
  WorkerRequests(const WorkerRequests&) = delete;
  WorkerRequests& operator=(const WorkerRequests&) = delete;

  // Handles one payload and returns the serialised reply: exactly one per
  // call, empty when the payload does not parse (or is larger than protobuf
  // can parse). A sub-request's failure, whatever it throws, becomes that
  // sub-request's failure reply. Never throws.
  std::string handle(const void* data, size_t size);

  // True once a close (decode or encode) has been answered: the worker ends
  // after sending that reply.
  bool closeRequested() const { return closeRequested_; }

  // Closes and deletes the encoder and the decoder, if any.
  void release();

 private:
  void apply(const SessionOutcome& outcome);

  // Constant after construction.
  std::shared_ptr<spdlog::logger> logger_;

  // Used by one thread at a time (the worker's).
  DecodeSession decodeSession_;
  EncodeSession encodeSession_;
  bool debug_ = true;  // whole-message logging on/off
  bool closeRequested_ = false;
};

#endif
