// The router's children ending: reaping one that ended by itself, and at
// shutdown killing every worker and reaping them (so that no zombie outlives
// the router: a parent that does not reap orphans would keep them). Each
// child reaped is logged ("Peek up terminated process ...", which the core's
// operators look for: keep the wording) and handed to `settle` with its
// waitpid status, for the caller to settle its session. Used by the router
// thread only.
#ifndef ROUTER_REAPER_H
#define ROUTER_REAPER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

namespace spdlog {
class logger;
}

using SettleChild = std::function<void(pid_t pid, int status)>;

// Logs "Kill child process {0:d}" and sends SIGKILL to every pid, in
// ascending order. Does not wait.
void killForks(const std::set<int>& forks, const std::shared_ptr<spdlog::logger>& logger);

// Reaps at most one ended child, without waiting; true if it did. A child
// that did not exit with status 0 is logged as a warning.
bool reapOne(spdlog::logger& logger, const SettleChild& settle);

// Kills `pids` (killForks) and reaps children until all of them are reaped,
// none is left, or `timeout` has passed, looking every `interval`. Every
// child reaped is logged at info level: killed on purpose, not a fault.
void killAndReap(std::set<int> pids, const std::shared_ptr<spdlog::logger>& logger,
                 std::chrono::steady_clock::duration timeout,
                 std::chrono::steady_clock::duration interval, const SettleChild& settle);

#endif
