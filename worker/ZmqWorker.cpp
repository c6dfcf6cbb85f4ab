#include "ZmqWorker.h"

#include <spdlog/spdlog.h>

#include <cerrno>

#include "LogFile.h"
#include "SignalPipe.h"
#include "SpinThenBlock.h"
#include "ZmqHandles.h"

struct ZmqWorker::Connection {
  ZsockPtr socket;
  // SIGINT and SIGTERM end the session as a close does; whichever thread
  // takes them, the loop sees the pipe become readable.
  std::unique_ptr<SignalPipe> interrupts;
  // The next request often follows a reply within microseconds (a core that
  // pipelines); a short spin takes it without a sleep and a wake-up.
  zmqwait::SpinPolicy spin;

  // Waits for the next request. Null when an interrupt arrived, when stop()
  // cleared `running` (seen within a second) or when the socket fails.
  ZmsgPtr receive(const std::atomic<bool>& running);
};

ZmsgPtr ZmqWorker::Connection::receive(const std::atomic<bool>& running) {
  zmq_pollitem_t items[2] = {
      {zsock_resolve(socket.get()), 0, ZMQ_POLLIN, 0},
      {nullptr, interrupts->fd(), ZMQ_POLLIN, 0},
  };
  while (running) {
    items[0].revents = items[1].revents = 0;
    if (zmqwait::pollSpinThenBlock(items, 2, 1000, spin) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      interrupts->drain();
      return nullptr;
    }
    if (items[0].revents & ZMQ_POLLIN) return ZmsgPtr(zmsg_recv(socket.get()));
  }
  return nullptr;
}

namespace {

// How long the last reply may take to leave once the session has ended.
constexpr int kReplyLingerMillis = 2000;

}  // namespace

ZmqWorker::ZmqWorker(const SessionId& id, const char* endpoint, const std::string& logDir,
                     const std::string& secret, const StartHook& beforeConnect)
    : id(id), area(id), connection(std::make_unique<Connection>()) {
  // A logger that cannot open its file throws here, before any socket exists.
  logger = openLogFile("basic_logger", logDir + "/" + id.workerLogName());
  if (beforeConnect) beforeConnect(area, *logger);
  requests = std::make_unique<WorkerRequests>(area, logger);

  // The socket library would otherwise install its own SIGINT/SIGTERM
  // handlers with the first socket; the worker takes them through its pipe.
  zsys_handler_set(nullptr);
  connection->interrupts = std::make_unique<SignalPipe>(std::vector<int>{SIGINT, SIGTERM});
  connection->socket.reset(zsock_new(ZMQ_REQ));
  zsock_t* socket = connection->socket.get();
  if (socket != nullptr) {
    zsock_set_identity(socket, id.workerIdentity().c_str());
    if (!secret.empty()) {
      zsock_set_plain_username(socket, id.text().c_str());
      zsock_set_plain_password(socket, secret.c_str());
    }
    if (zsock_connect(socket, "%s", endpoint) != 0) {
      logger->error("Can not connect to {0}", endpoint);
    }
  }
}

ZmqWorker::~ZmqWorker() { join(); }

void ZmqWorker::start() {
  running = true;
  thread = std::make_unique<std::thread>(&ZmqWorker::_run, this);
  logger->info("Worker thread was started for id {0}", id.text());
}

void ZmqWorker::stop() { running = false; }

void ZmqWorker::join() {
  if (thread && thread->joinable()) thread->join();
}

void ZmqWorker::_run() {
  zsock_t* socket = connection->socket.get();
  if (socket == nullptr) {
    logger->error("Worker socket could not be created");
    return;
  }
  // Hello: one frame holding our session id. The REQ socket's send/receive
  // alternation holds only because this goes first and each request gets
  // exactly one reply.
  zsock_send(socket, "s", id.text().c_str());

  while (running) {
    ZmsgPtr received = connection->receive(running);
    if (!received) {
      // Interrupted wait (or stop()): nothing to answer; end as on a close.
      running = false;
      break;
    }
    ZframePtr payload(zmsg_pop(received.get()));
    const std::string reply =
        payload ? requests->handle(zframe_data(payload.get()), zframe_size(payload.get()))
                : requests->handle(nullptr, 0);
    if (requests->closeRequested()) running = false;

    zmsg_t* out = zmsg_new();
    zmsg_addmem(out, reply.data(), reply.size());
    zmsg_send(&out, socket);
  }
  endSession();
}

void ZmqWorker::endSession() {
  requests->release();
  area.release();  // the last hold: unmapped now
  // The area file stays: the router removes it once this process has ended
  // cleanly after a close. An end by SIGTERM or SIGINT (a Ctrl-C to the
  // process group) must not take the core's file with it.
  // The close's reply may still be queued. Closing the socket with a linger
  // lets it leave (the socket library's context waits for it at exit, up to
  // the linger) instead of dropping it, without holding the session open.
  zsock_set_linger(connection->socket.get(), kReplyLingerMillis);
  connection->socket.reset();
}
