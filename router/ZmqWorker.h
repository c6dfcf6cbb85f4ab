// One transcoding session per process: answers every request relayed by the
// router with exactly one reply, driving at most one decoder and one encoder
// over the session's shared-memory area.
#ifndef ROUTER_ZMQ_WORKER_H
#define ROUTER_ZMQ_WORKER_H

#include <czmq.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AbstractDecoder.h"
#include "AbstractEncoder.h"
#include "message.pb.h"

namespace spdlog {
class logger;
}

struct ZsockDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using ZsockPtr = std::unique_ptr<zsock_t, ZsockDeleter>;

// Parses a session id: plain decimal digits whose value plus one still fits
// a 32-bit int (the worker's identity is id + 1). Returns false otherwise.
bool parseSessionId(const char* text, int* value);

// Cuts `text` at every ","; empty pieces are dropped, pieces are not trimmed.
std::vector<std::string> split(std::string text);

class ZmqWorker {
 public:
  // `id` points into the process arguments and must outlive the worker; it
  // must satisfy parseSessionId (main checks it before building the worker).
  ZmqWorker(const char* id, const char* endpoint, std::string logDir);
  ~ZmqWorker();
  ZmqWorker(const ZmqWorker&) = delete;
  ZmqWorker& operator=(const ZmqWorker&) = delete;

  void start();
  void stop();  // the loop notices at the top of its next pass
  void join();

 private:
  void _run();
  // Handles one payload and returns the serialised reply (empty when the
  // payload does not parse). Never throws.
  std::string handlePayload(const void* data, size_t size);
  // Dispatch of the sub-messages; the reply skeleton is set by the caller.
  void handleEncode(const TranscoderMessage& request, EncodeReply* reply);
  void handleDecode(const TranscoderMessage& request, DecodeReply* reply);
  void openDecoder(const std::string& sessionId, const DecodeOpen& open, DecodeReply* reply);
  void openEncoder(const std::string& sessionId, const EncodeOpen& open, EncodeReply* reply);
  // Null after filling `reply` with the reason when no usable codec is open.
  AbstractDecoder* usableDecoder(DecodeReply* reply);
  AbstractEncoder* usableEncoder(EncodeReply* reply);
  void endSession();

  // Constant after construction.
  const char* id;
  std::shared_ptr<spdlog::logger> logger;

  // Used only by the worker thread once it runs.
  std::unique_ptr<AbstractEncoder> encoder;
  std::unique_ptr<AbstractDecoder> decoder;

  // Written by stop() (any thread) and the close handling; read by the loop.
  std::atomic<bool> running{true};

  std::unique_ptr<std::thread> thread;

  // Used only by the worker thread: whole-message logging on/off.
  bool debug = true;

  // Created by the constructor; used only by the worker thread afterwards.
  ZsockPtr socket;
};

#endif
