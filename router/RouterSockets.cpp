#include "RouterSockets.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

bool sendMessage(ZmsgPtr message, zsock_t* socket) {
  zmsg_t* raw = message.release();
  if (zmsg_send(&raw, socket) != 0) {
    zmsg_destroy(&raw);
    return false;
  }
  return true;
}

bool sendTo(const std::string& identity, ZmsgPtr message, zsock_t* socket) {
  if (zmsg_pushmem(message.get(), identity.data(), identity.size()) != 0) return false;
  return sendMessage(std::move(message), socket);
}


namespace {

// One whole message from `socket`, and the descriptor of the connection it
// came in on (-1 when unknown). Null when nothing could be received.
ZmsgPtr receiveWithSource(zsock_t* socket, int* sourceFd) {
  *sourceFd = -1;
  ZmsgPtr message(zmsg_new());
  for (bool more = true; more;) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, zsock_resolve(socket), 0) < 0) {
      zmq_msg_close(&part);
      return nullptr;
    }
    if (*sourceFd < 0) *sourceFd = zmq_msg_get(&part, ZMQ_SRCFD);
    zmsg_addmem(message.get(), zmq_msg_data(&part), zmq_msg_size(&part));
    more = zmq_msg_more(&part) != 0;
    zmq_msg_close(&part);
  }
  return message;
}

// Messages taken from one socket in one pass of the router's loop: enough
// for a burst from many sessions, few enough that the other socket, the
// signals and the handshakes are never kept waiting long.
constexpr int kRelayBatch = 32;

// Takes up to kRelayBatch messages that `socket` already holds (at least
// the one its poll reported), each with `receive` (null: nothing came), and
// hands each to `handle`.
template <class Receive, class Handle>
void relayBatch(zsock_t* socket, Receive&& receive, Handle&& handle) {
  for (int taken = 0; taken < kRelayBatch; ++taken) {
    if (taken > 0 && (zsock_events(socket) & ZMQ_POLLIN) == 0) return;
    ZmsgPtr message = receive();
    if (!message) return;
    handle(std::move(message));
  }
}

}  // namespace

ZsockPtr monitorSocket(zsock_t* socket, const std::string& endpoint, int events) {
  ZsockPtr monitor(zsock_new(ZMQ_PAIR));
  if (!monitor || zmq_socket_monitor(zsock_resolve(socket), endpoint.c_str(), events) != 0 ||
      zsock_connect(monitor.get(), "%s", endpoint.c_str()) != 0) {
    return nullptr;
  }
  return monitor;
}

std::optional<MonitorEvent> parseMonitorEvent(zmsg_t* event) {
  zframe_t* head = zmsg_first(event);
  zframe_t* address = zmsg_next(event);
  if (head == nullptr || zframe_size(head) != 6) return std::nullopt;
  MonitorEvent parsed;
  std::memcpy(&parsed.kind, zframe_data(head), sizeof(parsed.kind));
  std::memcpy(&parsed.value, zframe_data(head) + sizeof(parsed.kind), sizeof(parsed.value));
  if (address != nullptr) {
    parsed.endpoint.emplace(reinterpret_cast<const char*>(zframe_data(address)),
                            zframe_size(address));
  }
  return parsed;
}

namespace {

// A ROUTER socket on `endpoint` (a plain endpoint binds; CZMQ's "@" and ">"
// prefixes are honoured), with `configure` applied before it binds or
// connects; null when it cannot be created. The file of an ipc endpoint is
// created accessible to the owner only, whatever the process umask: anyone
// who can connect could otherwise speak as the core or as a worker.
template <class Configure>
ZsockPtr routerSocket(const std::string& endpoint, Configure&& configure) {
  ZsockPtr socket(zsock_new(ZMQ_ROUTER));
  if (!socket) return nullptr;
  configure(socket.get());
  const mode_t previous = umask(0077);
  const int rc = zsock_attach(socket.get(), endpoint.c_str(), true);
  umask(previous);
  if (rc != 0) return nullptr;
  return socket;
}

// Notes the socket files that binding `endpoint` created.
void noteSocketFiles(const std::string& endpoint, std::vector<BoundSocketFile>& files) {
  for (std::string& path : boundIpcPaths(endpoint)) files.emplace_back(std::move(path));
}

}  // namespace

RouterSockets::RouterSockets(spdlog::logger& logger, const std::string& coreEndpoint,
                             const std::string& workerEndpoint,
                             std::chrono::steady_clock::duration refusalLogInterval) {
  zsys_handler_set(nullptr);
  signals_ = std::make_unique<SignalPipe>(std::vector<int>{SIGTERM, SIGINT, SIGCHLD});
  const auto failed = [&logger](const std::string& endpoint) {
    logger.error("Can not create router socket on {0}", endpoint);
    return std::runtime_error("can not create router socket on " + endpoint);
  };
  // The core reconnects a session's peer under the same identity when it
  // reuses a session id; the new connection takes over at once rather than
  // being refused while the old one is still being torn down.
  core_ = routerSocket(coreEndpoint, [](zsock_t* socket) {
    zsock_set_router_handover(socket, 1);
  });
  if (!core_) throw failed(coreEndpoint);
  noteSocketFiles(coreEndpoint, socketFiles_);
  // The handler must exist before the first worker can connect.
  auth_ = std::make_unique<WorkerAuthenticator>(logger, refusalLogInterval);
  worker_ = routerSocket(workerEndpoint, &WorkerAuthenticator::guard);
  if (!worker_) throw failed(workerEndpoint);
  noteSocketFiles(workerEndpoint, socketFiles_);
  if (!auth_->watch(worker_.get())) throw failed(workerEndpoint);
  // Connections of the core socket that end: a control peer the control
  // identity was taken from is told to reconnect when the one that took it
  // goes (ControlChannel). The name only has to be unique in the process.
  coreMonitor_ = monitorSocket(
      core_.get(), "inproc://core-disconnects-" + std::to_string(reinterpret_cast<uintptr_t>(this)),
      ZMQ_EVENT_DISCONNECTED);
  if (!coreMonitor_) throw failed(coreEndpoint);
}

void RouterSockets::close(std::chrono::steady_clock::duration linger) {
  if (core_) {
    // The library's default would drop what was sent right before closing.
    zsock_set_linger(core_.get(),
                     static_cast<int>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(linger).count()));
    zmq_socket_monitor(zsock_resolve(core_.get()), nullptr, 0);
  }
  coreMonitor_.reset();
  core_.reset();
  if (worker_) auth_->unwatch(worker_.get());
  worker_.reset();
  auth_.reset();
}

void RouterSockets::takeFromWorkers(const std::function<void(ZmsgPtr)>& handle) {
  zsock_t* socket = worker_.get();
  relayBatch(socket, [socket] { return ZmsgPtr(zmsg_recv(socket)); }, handle);
}

void RouterSockets::takeFromCore(const std::function<void(ZmsgPtr, int)>& handle) {
  zsock_t* socket = core_.get();
  int sourceFd = -1;
  relayBatch(socket, [socket, &sourceFd] { return receiveWithSource(socket, &sourceFd); },
             [&handle, &sourceFd](ZmsgPtr message) { handle(std::move(message), sourceFd); });
}

std::optional<RouterSockets::Ready> RouterSockets::poll(std::chrono::milliseconds timeout) const {
  zmq_pollitem_t items[6] = {
      {zsock_resolve(worker_.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(core_.get()), 0, ZMQ_POLLIN, 0},
      {nullptr, signals_->fd(), ZMQ_POLLIN, 0},
      {zsock_resolve(auth_->handler()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(auth_->handshakes()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(coreMonitor_.get()), 0, ZMQ_POLLIN, 0},
  };
  if (zmq_poll(items, 6, static_cast<long>(timeout.count())) < 0 && errno == ETERM) {
    return std::nullopt;
  }
  Ready ready;
  ready.workers = items[0].revents & ZMQ_POLLIN;
  ready.core = items[1].revents & ZMQ_POLLIN;
  if (items[2].revents & ZMQ_POLLIN) {
    for (int signo : signals_->drain()) {
      if (signo != SIGCHLD) ready.termination = signo;
    }
  }
  ready.authRequest = items[3].revents & ZMQ_POLLIN;
  ready.failedHandshake = items[4].revents & ZMQ_POLLIN;
  ready.coreDisconnect = items[5].revents & ZMQ_POLLIN;
  return ready;
}
