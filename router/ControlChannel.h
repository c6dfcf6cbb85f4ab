// The core's control identity "1" on the core socket: answers its commands
// (what to answer is ControlCommands' part, socket-free), keeps the time of
// the last PING, and tells peers displaced from the identity to reconnect
// once the connection that took it ends (ControlConnections). Owned by the
// router's I/O; used by the router thread only.
#ifndef ROUTER_CONTROL_CHANNEL_H
#define ROUTER_CONTROL_CHANNEL_H

#include <czmq.h>

#include <chrono>
#include <string>

#include "ControlConnections.h"
#include "ZmqHandles.h"

namespace spdlog {
class logger;
}

class ControlChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // `logger` must outlive this object.
  explicit ControlChannel(spdlog::logger& logger) : logger_(logger) {}

  // The PING time-out counts from `now` (the router loop starting).
  void startClock(Clock::time_point now) { lastPing_ = now; }
  // True once `timeout` has passed since the last PING (or the start).
  bool pingTimedOut(Clock::time_point now, Clock::duration timeout) const {
    return now - lastPing_ >= timeout;
  }

  // A message of identity "1" (its identity frame taken off), received at
  // `received` on connection `sourceFd` (-1: unknown): answered on
  // `coreSocket`, with `report` (the serialised latest status report, null
  // while there is none) after a PONG. A message without a command frame is
  // dropped and logged. True when it was STOP: the router is to shut down,
  // the "OK" having been sent.
  bool handle(zsock_t* coreSocket, ZmsgPtr message, Clock::time_point received, int sourceFd,
              const std::string* report);

  // Receives one event from `watch`, the core socket's watch on ended
  // connections (RouterSockets::coreDisconnects).
  void noteDisconnect(zsock_t* watch);

 private:
  spdlog::logger& logger_;
  Clock::time_point lastPing_{};
  // The connections the control identity was heard on.
  ControlConnections connections_;
};

#endif
