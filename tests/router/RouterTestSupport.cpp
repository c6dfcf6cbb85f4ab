#include "RouterTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ProcInfo.h"

namespace routertest {

std::vector<int> childrenOf(pid_t parent) {
  std::vector<int> children;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return children;
  while (dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    util::procinfo info{};
    if (util::get_proc_info(static_cast<int>(pid), &info) == 0 && info.ppid == parent) {
      children.push_back(static_cast<int>(pid));
    }
  }
  std::sort(children.begin(), children.end());
  return children;
}

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

char processState(pid_t pid) {
  util::procinfo info{};
  if (util::get_proc_info(static_cast<int>(pid), &info) != 0) return 0;
  return info.state;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string writeScript(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> sessionIds(int count) {
  // Far from ids a person would pick; the pid keeps concurrent test
  // programs apart, the counter the blocks of one program.
  static std::atomic<int> next{0};
  const int start = next.fetch_add(count);
  const long long base = 300000000LL + (static_cast<long long>(getpid()) % 100000) * 2000;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(std::to_string(base + start + i));
  return ids;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> logMessages(const std::string& logPath) {
  // "[date time] [basic_logger] [info] message"
  std::vector<std::string> messages;
  for (const std::string& line : readLines(logPath)) {
    const std::string marker = "] [info] ";
    const size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

}  // namespace routertest
