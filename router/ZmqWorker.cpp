#include "ZmqWorker.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>

bool parseSessionId(const char* text, int* value) {
  if (text == nullptr || *text == '\0') return false;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v >= INT_MAX) return false;  // id + 1 must still be an int
  }
  *value = static_cast<int>(v);
  return true;
}

std::vector<std::string> split(std::string text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

ZmqWorker::ZmqWorker(const char* id, const char* endpoint, std::string logDir) : id(id) {
  // A logger that cannot open its file throws here, before any socket exists.
  logger = spdlog::basic_logger_mt("basic_logger", logDir + "/worker_" + id + ".log", true);

  int numericId = 0;
  parseSessionId(id, &numericId);
  socket.reset(zsock_new(ZMQ_REQ));
  if (socket) {
    zsock_set_identity(socket.get(), std::to_string(numericId + 1).c_str());
    if (zsock_connect(socket.get(), "%s", endpoint) != 0) {
      logger->info("Can not connect to {0}", endpoint);
    }
  }
}

ZmqWorker::~ZmqWorker() {
  if (thread && thread->joinable()) thread->join();
}

void ZmqWorker::start() {
  running = true;
  thread = std::make_unique<std::thread>(&ZmqWorker::_run, this);
  logger->info("Worker thread was started for id {0}", id);
}

void ZmqWorker::stop() { running = false; }

void ZmqWorker::join() {
  if (thread && thread->joinable()) thread->join();
}

void ZmqWorker::_run() {
  // Interrupts (SIGINT, SIGTERM) are blocked in every other thread of the
  // process (see main), so they land here and interrupt the blocking receive.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);

  if (!socket) {
    logger->info("Worker socket could not be created");
    return;
  }
  // Hello: one frame holding our session id. The REQ socket's send/receive
  // alternation holds only because this goes first and each request gets
  // exactly one reply.
  zsock_send(socket.get(), "s", id);

  // The receive wakes up once a second so that an interrupt that arrived
  // between two receives (and so did not break a blocking wait) is seen.
  zsock_set_rcvtimeo(socket.get(), 1000);
  while (running) {
    zmsg_t* received = zmsg_recv(socket.get());
    if (received == nullptr) {
      if (errno == EAGAIN && !zsys_interrupted) continue;  // idle second
      // Interrupted wait: nothing to answer; end as on a close.
      running = false;
      break;
    }
    zframe_t* payload = zmsg_pop(received);
    const std::string reply =
        payload != nullptr ? handlePayload(zframe_data(payload), zframe_size(payload))
                           : handlePayload(nullptr, 0);

    zmsg_t* out = zmsg_new();
    zmsg_addmem(out, reply.data(), reply.size());
    zmsg_send(&out, socket.get());
    zframe_destroy(&payload);
    zmsg_destroy(&received);
  }
  endSession();
}

std::string ZmqWorker::handlePayload(const void* data, size_t size) {
  TranscoderMessage request;
  TranscoderMessage reply;
  if (size > static_cast<size_t>(INT_MAX) ||
      !request.ParseFromArray(data, static_cast<int>(size))) {
    logger->info("Can not parse packet: {0}", request.DebugString());
    return std::string();  // a zero-byte reply
  }
  if (debug) logger->info("{0}", request.DebugString());

  reply.set_id(request.id());

  if (request.has_encode()) {
    EncodeReply* encodeReply = reply.mutable_encode()->mutable_reply();
    encodeReply->set_success(false);
    encodeReply->set_offset(0);
    encodeReply->set_totalsize(0);
    // The one catch point for this sub-request: whatever goes wrong becomes
    // its failure reply, and the loop keeps serving.
    try {
      handleEncode(request, encodeReply);
    } catch (const std::exception& e) {
      encodeReply->set_success(false);
      encodeReply->set_message(std::string("Encoder failure: ") + e.what());
    } catch (const DecoderException& e) {
      encodeReply->set_success(false);
      encodeReply->set_message(std::string("Encoder failure: ") + e.what());
    } catch (...) {
      encodeReply->set_success(false);
      encodeReply->set_message("Encoder failure: unknown error");
    }
  }

  if (request.has_decode()) {
    DecodeReply* decodeReply = reply.mutable_decode()->mutable_reply();
    decodeReply->set_success(false);
    decodeReply->set_offset(0);
    decodeReply->set_size(0);
    try {
      handleDecode(request, decodeReply);
    } catch (const DecoderException& e) {
      decodeReply->set_success(false);
      decodeReply->set_message(std::string("Decoder failure: ") + e.what());
    } catch (const std::exception& e) {
      decodeReply->set_success(false);
      decodeReply->set_message(std::string("Decoder failure: ") + e.what());
    } catch (...) {
      decodeReply->set_success(false);
      decodeReply->set_message("Decoder failure: unknown error");
    }
  }

  std::string out(reply.ByteSizeLong(), '\0');
  reply.SerializeToArray(out.data(), static_cast<int>(out.size()));
  if (debug) logger->info("{0}", reply.DebugString());
  return out;
}

void ZmqWorker::endSession() {
  if (encoder) {
    encoder->destroy();
    encoder.reset();  // also unmaps the area
  }
  if (decoder) {
    decoder->destroy();
    decoder.reset();
  }
  zsock_flush(socket.get());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  unlink((std::string("/dev/shm/") + id).c_str());
  socket.reset();
  spdlog::drop_all();
}
