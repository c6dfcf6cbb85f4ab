// Core client: whole messages over the client's ZeroMQ sockets, waits that
// an interrupt descriptor cuts short, and the DEALER sockets its peers use.
#ifndef TOOLS_CORECLIENT_SOCKET_FRAMES_H
#define TOOLS_CORECLIENT_SOCKET_FRAMES_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ZmqHandles.h"

namespace coreclient {

// A DEALER socket with `identity` (empty: one the library makes up),
// connected to `endpoint`, that never lingers on close. Throws
// std::runtime_error when it cannot be made or connected.
ZsockPtr newDealer(const std::string& identity, const std::string& endpoint);

// An interrupt descriptor is a file descriptor that becomes readable when
// the caller should give up waiting (a SignalPipe's read end); it is only
// polled, never read, so every thread sees it until its owner drains it.
// -1 stands for none.

// True when `interruptFd` is readable now; false for -1.
bool interruptPending(int interruptFd);

// Waits up to `timeout` for input on `socket` (a wait interrupted by a
// signal goes on). False on time-out, on error, or as soon as `interruptFd`
// is readable.
bool waitReadable(zsock_t* socket, std::chrono::milliseconds timeout, int interruptFd = -1);
// All frames of the next message; nullopt on time-out or interrupt.
std::optional<std::vector<std::string>> receiveFrames(zsock_t* socket,
                                                      std::chrono::milliseconds timeout,
                                                      int interruptFd = -1);
// Sends `frames` as one message; false when it could not be sent.
bool sendFrames(zsock_t* socket, const std::vector<std::string>& frames);

}  // namespace coreclient

#endif
