// The router's worker processes: starting one for a session (with a fresh
// secret from the WorkerAuthenticator), settling the session of one that
// ended (its secret forgotten, its log kept or dropped by WorkerLogs, the
// route table told), and at shutdown killing and reaping them all. Every
// change of the started workers is published to the StatusPublisher.
// Owned by the router's I/O; used by the router thread only. Every
// reference given must outlive this object; `auth` at least up to its
// last call.
#ifndef ROUTER_WORKER_SUPERVISOR_H
#define ROUTER_WORKER_SUPERVISOR_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "RouteTable.h"
#include "StatusPublisher.h"
#include "WorkerAuthenticator.h"
#include "WorkerLogs.h"
#include "WorkerSpawner.h"

namespace spdlog {
class logger;
}

class WorkerSupervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // `reapTimeout` and `reapInterval`: how long killed workers are waited for
  // at shutdown, and how often the router looks for them meanwhile.
  WorkerSupervisor(std::shared_ptr<spdlog::logger> logger, WorkerSpawner spawner,
                   RouteTable& table, WorkerLogs& logs, WorkerAuthenticator& auth,
                   StatusPublisher& status, Clock::duration reapTimeout,
                   Clock::duration reapInterval);

  // Starts the worker of `sessionId`; what the table says to do when it
  // could not be started (the error is logged by the table's actions).
  RouteActions start(const std::string& sessionId);

  // Kills the started, unreaped worker `pid` (so the pid cannot name another
  // process) at the table's word; its end is reaped as any other.
  void kill(pid_t pid);

  // Reaps at most one ended child, without waiting, and settles its session;
  // null when none had ended, else what the table says to do about it.
  std::optional<RouteActions> reapOne();

  // Kills every started worker and reaps them (bounded by the reap time-out).
  // Requests still waiting get no answer: the router is going away. Never
  // throws: a failure is logged ("Shutdown failed: ...").
  void shutdown() noexcept;

  // Hands the table's current worker list to the status thread.
  void publish() { status_.publish(table_.workers()); }

 private:
  // Settles the session of child `pid`, reaped with waitpid `status`;
  // `byItself` when the router did not kill it at shutdown.
  RouteActions settle(pid_t pid, int status, bool byItself);

  const std::shared_ptr<spdlog::logger> logger_;
  const WorkerSpawner spawner_;
  RouteTable& table_;
  WorkerLogs& logs_;
  WorkerAuthenticator& auth_;
  StatusPublisher& status_;
  const Clock::duration reapTimeout_;
  const Clock::duration reapInterval_;
};

#endif
