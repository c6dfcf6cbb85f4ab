// Timings and the log rotation of the router. The default timings are the
// production values the core relies on; tests pass short ones to run a
// router in-process quickly.
#ifndef ROUTER_ROUTER_OPTIONS_H
#define ROUTER_ROUTER_OPTIONS_H

#include <chrono>
#include <cstddef>

#include "LogFile.h"
#include "WorkerSandbox.h"

struct RouteLimits;

struct RouterOptions {
  using Duration = std::chrono::steady_clock::duration;

  // The route table's share of these options.
  RouteLimits routeLimits() const;

  // Longest wait of one loop pass for a message, a signal or an ended
  // worker; the PING time-out is checked after a pass that brought nothing.
  Duration pollPeriod = std::chrono::milliseconds(1000);
  // The router shuts down at the first idle pass once this long has passed
  // since the last PING (or since the loop began). A steady flow of session
  // messages, each within one poll period of the previous, keeps it alive.
  Duration pingTimeout = std::chrono::seconds(16);
  // The status thread samples the router and its workers this often; the
  // first report exists one period after start.
  Duration statusPeriod = std::chrono::seconds(5);
  // At shutdown: how long killed workers are waited for, and how often the
  // router looks for them meanwhile.
  Duration shutdownReapTimeout = std::chrono::seconds(2);
  Duration shutdownReapInterval = std::chrono::milliseconds(5);
  // At shutdown: how long the last answer (the "OK" to STOP) may take to
  // leave the core socket before it is closed.
  Duration shutdownLinger = std::chrono::seconds(2);
  // A started worker that has not said hello within helloTimeout, or has
  // not ended within closeTimeout of answering its close, is killed; the
  // requests waiting for it are then answered empty or get a fresh worker.
  Duration helloTimeout = std::chrono::seconds(10);
  Duration closeTimeout = std::chrono::seconds(10);
  // Requests a session may have waiting for its worker (before its hello,
  // behind the one it serves, or after its close until it is reaped); one
  // more is answered empty at once.
  size_t maxHeldRequests = 16;
  // Refused worker connections are logged at most once per this interval;
  // the line after says how many were refused meanwhile.
  Duration refusalLogInterval = std::chrono::seconds(10);
  // Size-capped rotation of router.log (off by default: one file, truncated
  // at start).
  LogRotation logRotation;
  // Whether workers are confined, and their memory limit (--no-sandbox,
  // --worker-memory-limit); handed to each worker by WorkerSpawner.
  sandbox::SandboxSettings sandbox;
};

#endif
