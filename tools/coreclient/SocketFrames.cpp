/*
 * Builds the client's DEALER sockets and moves whole multi-frame messages over them. Every wait is
 * a zmq_poll that can also watch an interrupt descriptor. receiveFrames waits through waitReadable
 * before it receives, so it never blocks past its timeout.
 */
#include "SocketFrames.h"

#include <czmq.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "Frames.h"

namespace coreclient {

ZsockPtr newDealer(const std::string& identity, const std::string& endpoint) {
  // The library's own SIGINT/SIGTERM handler would make waits return early;
  // the client keeps the default behaviour of those signals.
  zsys_handler_set(nullptr);
  ZsockPtr socket(zsock_new(ZMQ_DEALER));
  if (!socket) throw std::runtime_error("can not create a socket");
  // Without an identity the router sees one the library generates.
  if (!identity.empty()) zsock_set_identity(socket.get(), identity.c_str());
  // Nothing queued for a dead router should hold up the client's exit.
  zsock_set_linger(socket.get(), 0);
  if (zsock_connect(socket.get(), "%s", endpoint.c_str()) != 0) {
    throw std::runtime_error("can not connect to " + endpoint);
  }
  return socket;
}

bool interruptPending(int interruptFd) {
  if (interruptFd < 0) return false;
  pollfd item = {interruptFd, POLLIN, 0};
  // A zero timeout makes this a check, not a wait. The descriptor is not read, so the interrupt
  // stays pending for later checks.
  return ::poll(&item, 1, 0) > 0 && (item.revents & POLLIN) != 0;
}

bool waitReadable(zsock_t* socket, std::chrono::milliseconds timeout, int interruptFd) {
  // The second item polls a plain file descriptor, since its socket is null. With count 1 it is
  // ignored.
  zmq_pollitem_t items[2] = {{zsock_resolve(socket), 0, ZMQ_POLLIN, 0},
                             {nullptr, interruptFd, ZMQ_POLLIN, 0}};
  const int count = interruptFd >= 0 ? 2 : 1;
  // The deadline is fixed once. A wait cut short by a signal then polls only for the time left:
  // with 300 ms, an EINTR after 120 ms leaves 180 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    items[0].revents = items[1].revents = 0;
    // Clamped to 0, because a negative timeout would make zmq_poll wait without end.
    const int rc = zmq_poll(items, count, std::max<long>(0, left.count()));
    // When the socket and the interrupt are both ready, the interrupt wins.
    if (rc > 0) return (items[1].revents & ZMQ_POLLIN) == 0;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<std::vector<std::string>> receiveFrames(zsock_t* socket,
                                                      std::chrono::milliseconds timeout,
                                                      int interruptFd) {
  if (!waitReadable(socket, timeout, interruptFd)) return std::nullopt;
  ZmsgPtr message(zmsg_recv(socket));
  if (!message) return std::nullopt;
  return frameTexts(message.get());
}

bool sendFrames(zsock_t* socket, const std::vector<std::string>& frames) {
  // Ownership leaves the smart pointer here. On success the send consumes the message, and on
  // failure it is destroyed below.
  zmsg_t* raw = messageOf(frames).release();
  if (zmsg_send(&raw, socket) != 0) {
    zmsg_destroy(&raw);
    return false;
  }
  return true;
}

}  // namespace coreclient
