// What the router waits on: the signals that end it or report an ended
// worker, the core socket, the worker socket (behind its
// WorkerAuthenticator) and the watch on the core socket's connections,
// created in an order that never leaves the worker socket without its
// handler and closed in the reverse; and the small send helpers the router
// thread uses on them. A RouterSockets is created by the router's
// constructor, then used (and closed) by the router thread alone.
#ifndef ROUTER_ROUTER_SOCKETS_H
#define ROUTER_ROUTER_SOCKETS_H

#include <czmq.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndpointProbe.h"
#include "SignalPipe.h"
#include "WorkerAuthenticator.h"
#include "ZmqHandles.h"

namespace spdlog {
class logger;
}

// Sends `message`; false (the message freed) when the socket refuses it.
bool sendMessage(ZmsgPtr message, zsock_t* socket);
// Puts `identity` in front of `message` and sends it.
bool sendTo(const std::string& identity, ZmsgPtr message, zsock_t* socket);

// A PAIR socket receiving the `events` of `socket` through the inproc
// `endpoint` (unique within the process); null when it cannot be set up.
ZsockPtr monitorSocket(zsock_t* socket, const std::string& endpoint, int events);

// One event of a socket monitor: frames of 2 bytes event, 4 bytes value
// (host order; a descriptor for connection events), then the endpoint.
struct MonitorEvent {
  uint16_t kind = 0;
  uint32_t value = 0;
  std::optional<std::string> endpoint;
};
// Null when the first frame is not such a head.
std::optional<MonitorEvent> parseMonitorEvent(zmsg_t* event);

class RouterSockets {
 public:
  // Takes over SIGTERM, SIGINT and SIGCHLD for the process (before any
  // socket exists, so that the socket library installs no handler of its
  // own; the previous handlers come back when this object goes), then
  // creates the core socket, the authentication handler, the worker socket
  // and the watches, as ROUTER sockets on the endpoints exactly as given (a
  // plain endpoint binds; an ipc file is created accessible to its owner
  // only, so this runs before the router's threads exist: the umask is
  // process-wide). The core socket lets a new connection take over an
  // identity still held by an old one. Throws std::runtime_error, after
  // logging why, when one cannot be created, and std::invalid_argument when
  // another router (or SignalPipe) of this process holds those signals
  // (before any endpoint is touched); whatever was made is closed again.
  // `logger` must outlive this object.
  RouterSockets(spdlog::logger& logger, const std::string& coreEndpoint,
                const std::string& workerEndpoint,
                std::chrono::steady_clock::duration refusalLogInterval);
  RouterSockets(const RouterSockets&) = delete;
  RouterSockets& operator=(const RouterSockets&) = delete;

  // Closes every socket, the core socket after giving what it still holds
  // `linger` to leave (the last answer, the "OK" to STOP), the handler last.
  // Their socket files are removed only when this object goes.
  void close(std::chrono::steady_clock::duration linger);

  // What one wait found ready.
  struct Ready {
    bool workers = false;          // worker socket
    bool core = false;             // core socket
    int termination = 0;           // SIGTERM or SIGINT came (0: neither)
    bool authRequest = false;      // WorkerAuthenticator::handler
    bool failedHandshake = false;  // WorkerAuthenticator::handshakes
    bool coreDisconnect = false;   // coreDisconnects
  };
  // Waits up to `timeout` for any of them, or a signal. SIGCHLD only ends
  // the wait: the caller reaps at every pass. Null when the socket library
  // is shutting down.
  std::optional<Ready> poll(std::chrono::milliseconds timeout) const;

  // Valid until close; used by the router thread only once it runs.
  zsock_t* core() const { return core_.get(); }
  zsock_t* worker() const { return worker_.get(); }
  zsock_t* coreDisconnects() const { return coreMonitor_.get(); }
  WorkerAuthenticator& auth() const { return *auth_; }

  // Take what the socket already holds, up to a batch (enough for a burst
  // from many sessions, few enough that the other inputs never wait long),
  // each message handed to `handle`. Worker messages are received whole, so that their frames
  // carry the connection's authenticated user; core messages come with the
  // descriptor of their connection (-1 when unknown).
  void takeFromWorkers(const std::function<void(ZmsgPtr)>& handle);
  void takeFromCore(const std::function<void(ZmsgPtr, int sourceFd)>& handle);

 private:
  // Declared first so that the socket files are removed after the sockets
  // are closed, however the router ends (or its construction fails).
  std::vector<BoundSocketFile> socketFiles_;
  std::unique_ptr<SignalPipe> signals_;
  // Before the worker socket, so that it goes after it.
  std::unique_ptr<WorkerAuthenticator> auth_;
  ZsockPtr core_;
  ZsockPtr worker_;
  ZsockPtr coreMonitor_;  // connections of core_ that ended
};

#endif
