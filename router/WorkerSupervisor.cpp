/*
 * Worker lifetimes connect the spawner, authenticator, worker logs, route table and status
 * publisher. Start issues a secret and spawns a worker. reapOne and shutdown both pass each reaped
 * child through settle, which forgets the secret, settles the log and asks the table what to do.
 * The table's worker list is republished after each successful start and each self-ended reap, and
 * once after the shutdown reaping.
 */
#include "WorkerSupervisor.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <set>
#include <utility>

#include "ChildStatus.h"
#include "Reaper.h"

WorkerSupervisor::WorkerSupervisor(std::shared_ptr<spdlog::logger> logger,
                                   WorkerSpawner spawner, RouteTable& table,
                                   WorkerLogs& logs, WorkerAuthenticator& auth,
                                   StatusPublisher& status, Clock::duration reapTimeout,
                                   Clock::duration reapInterval)
    : logger_(std::move(logger)),
      spawner_(std::move(spawner)),
      table_(table),
      logs_(logs),
      auth_(auth),
      status_(status),
      reapTimeout_(reapTimeout),
      reapInterval_(reapInterval) {}

RouteActions WorkerSupervisor::start(const std::string& sessionId) {
  // The secret is issued before the fork so the child's environment can hold it; after a failed
  // fork it is forgotten again, so the authenticator keeps no secret for a worker that never
  // started.
  const WorkerSpawner::Result spawned = spawner_.spawn(sessionId, auth_.issue(sessionId));
  if (spawned.pid < 0) {
    auth_.forget(sessionId);
    return table_.onWorkerStartFailed(sessionId, spawned.error);
  }
  table_.onWorkerStarted(sessionId, spawned.pid, Clock::now());
  publish();
  logger_->info("Run worker with pid {0:d}", static_cast<int>(spawned.pid));
  return {};
}

void WorkerSupervisor::kill(pid_t pid) { ::kill(pid, SIGKILL); }

std::optional<RouteActions> WorkerSupervisor::reapOne() {
  std::optional<RouteActions> actions;
  ::reapOne(*logger_, [&](pid_t pid, int status) { actions = settle(pid, status, true); });
  return actions;
}

void WorkerSupervisor::shutdown() noexcept {
  try {
    std::set<int> started;
    // The started pids are copied out before killAndReap, whose callback settles each one through
    // the table.
    for (const auto& entry : *table_.workers()) started.insert(entry.first);
    killAndReap(started, logger_, reapTimeout_, reapInterval_,
                [this](pid_t pid, int status) { settle(pid, status, false); });
    publish();
  } catch (const std::exception& e) {
    logger_->error("Shutdown failed: {0}", e.what());
  }
}

RouteActions WorkerSupervisor::settle(pid_t pid, int status, bool byItself) {
  const auto workers = table_.workers();
  const auto worker = workers->find(pid);
  if (worker != workers->end()) {
    auth_.forget(worker->second);
    // Before a new worker of the session can start and write its own log;
    // one that had ended by itself after its close still loses its log.
    logs_.onWorkerEnded(worker->second, status);
  }
  // Killed on purpose at shutdown: not a fault, whatever the status says.
  RouteActions actions = table_.onWorkerReaped(pid, byItself && endedCleanly(status), Clock::now());
  // At shutdown the list is published once, after all workers are reaped.
  if (byItself) publish();
  return actions;
}
