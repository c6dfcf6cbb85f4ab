// CPU time of the processes a router benchmark runs (itself, a router, the
// router's workers), and the router's children.
#ifndef BENCH_ROUTER_PROCESS_CPU_H
#define BENCH_ROUTER_PROCESS_CPU_H

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ProcInfo.h"

namespace bench {

// User + system seconds of a getrusage sample.
inline double cpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The same for RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return cpuSeconds(usage);
}

// User + system seconds live process `pid` has used itself, its reaped
// children not counted; nullopt when its stat file cannot be read.
inline std::optional<double> processCpuSeconds(pid_t pid) {
  util::procinfo info{};
  if (util::get_proc_info(pid, &info) != 0) return std::nullopt;
  return (static_cast<double>(info.utime) + static_cast<double>(info.stime)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processes (zombies too) whose parent is `parent`.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    util::procinfo info{};
    if (util::get_proc_info(std::stoi(name), &info) == 0 && info.ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

}  // namespace bench

#endif
