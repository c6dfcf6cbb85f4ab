#include "Reaper.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "ChildStatus.h"

void killForks(const std::set<int>& forks, const std::shared_ptr<spdlog::logger>& logger) {
  for (int pid : forks) {
    logger->info("Kill child process {0:d}", pid);
    kill(pid, SIGKILL);
  }
}

bool reapOne(spdlog::logger& logger, const SettleChild& settle) {
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid <= 0) return false;
  // A worker ends with status 0 after its session's close; anything else
  // (a failed start, a crash, a kill from outside) is worth a warning.
  logger.log(endedCleanly(status) ? spdlog::level::info : spdlog::level::warn,
             "Peek up terminated process {0:d}: {1}", static_cast<int>(pid),
             describeChildEnd(status));
  settle(pid, status);
  return true;
}

void killAndReap(std::set<int> pids, const std::shared_ptr<spdlog::logger>& logger,
                 std::chrono::steady_clock::duration timeout,
                 std::chrono::steady_clock::duration interval, const SettleChild& settle) {
  using Clock = std::chrono::steady_clock;
  killForks(pids, logger);
  // SIGKILL is not ignorable; the wait is bounded all the same.
  const auto deadline = Clock::now() + timeout;
  while (!pids.empty() && Clock::now() < deadline) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      logger->info("Peek up terminated process {0:d}: {1}", static_cast<int>(pid),
                   describeChildEnd(status));
      pids.erase(pid);
      settle(pid, status);
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    std::this_thread::sleep_for(interval);
  }
}
