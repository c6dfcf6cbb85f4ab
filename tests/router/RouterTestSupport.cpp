/*
 * Helpers for the router tests that read /proc to find a process's children, its state letter,
 * whether all its threads are stopped and how many bytes wait unread in its sockets, plus a
 * steady-clock poll, script writing, session-id blocks and log parsing. The log helpers stack:
 * logMessages takes the messages from logEntries, which splits the lines readLines returns. The
 * only state shared across calls is the atomic counter behind sessionIds.
 */
#include "RouterTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Scans every /proc entry, keeps the numeric ones and samples each with get_proc_info. A process
// that ends between listing and sampling fails the sample and is skipped. An unopenable /proc
// gives an empty list.
std::vector<int> childrenOf(pid_t parent) {
  std::vector<int> children;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return children;
  while (dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // No digits read leaves end at the start, and a trailing non-digit leaves *end non-zero; both
    // reject entries such as "self" or "sys".
    if (end == entry->d_name || *end != '\0') continue;
    util::procinfo info{};
    if (util::get_proc_info(static_cast<int>(pid), &info) == 0 && info.ppid == parent) {
      children.push_back(static_cast<int>(pid));
    }
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Signal 0 checks existence only; EPERM means the process exists but may not be signalled by this
// one.
bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

char processState(pid_t pid) {
  util::procinfo info{};
  // A failed sample, such as for an ended process, gives 0 instead of a letter.
  if (util::get_proc_info(static_cast<int>(pid), &info) != 0) return 0;
  return info.state;
}

bool allThreadsStopped(pid_t pid) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(taskDir.c_str()), closedir);
  if (!dir) return false;
  int threads = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(taskDir + "/" + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has just ended
    // "tid (name) S ...": the name may hold anything, the state follows the
    // last parenthesis.
    const auto nameEnd = line.rfind(')');
    // The state letter sits two places after the last ')' (past the blank), so the line must reach
    // that far.
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) return false;
    if (line[nameEnd + 2] != 'T') return false;
    ++threads;
  }
  // If every thread ended between listing and reading, none is counted and the answer is false.
  return threads > 0;
}

long unreadSocketBytes(pid_t pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fdDir.c_str()), closedir);
  if (!dir) return -1;
  // pidfd_getfd copies each socket descriptor into this process so FIONREAD can be asked on the
  // copy, which is why the target must be a descendant.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  long total = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // readlink does not terminate its result; the zeroed buffer and the size minus one keep it
    // terminated, and "socket:[inode]" fits.
    char target[64] = {};
    const std::string link = fdDir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) continue;
    if (std::string(target).rfind("socket:", 0) != 0) continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
    int unread = 0;
    const bool counted = fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0;
    if (fd >= 0) close(fd);
    // One socket that cannot be counted turns the whole answer into -1 instead of a partial sum.
    if (!counted) {
      total = -1;
      break;
    }
    total += unread;
  }
  close(pidfd);
  return total;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The steady clock keeps wall-clock changes out of the deadline. The condition is tried before
  // the deadline, so even a zero timeout checks it once.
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
  // The stream above is closed when its scope ends, before the mode change makes it executable.
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> sessionIds(int count) {
  // Far from ids a person would pick; the pid keeps concurrent test
  // programs apart, the counter the blocks of one program.
  static std::atomic<int> next{0};
  const int start = next.fetch_add(count);
  // Each pid owns a range of 2000 ids: pid 12345 gives base 300000000 + 12345 * 2000 = 324690000.
  // The largest base, 499998000, stays below 2147483647.
  const long long base = 300000000LL + (static_cast<long long>(getpid()) % 100000) * 2000;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(std::to_string(base + start + i));
  return ids;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  // A missing file fails to open, getline fails at once, and the list stays empty.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<LogEntry> logEntries(const std::string& logPath) {
  // From "[d t] [basic_logger] [info] Run router", levelStart points at "info", the next "] " ends
  // it, and the message is "Run router".
  const std::string marker = "] [basic_logger] [";
  std::vector<LogEntry> entries;
  for (const std::string& line : readLines(logPath)) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const size_t levelStart = at + marker.size();
    const size_t levelEnd = line.find("] ", levelStart);
    // Lines without the marker or without "] " after the level are skipped.
    if (levelEnd == std::string::npos) continue;
    entries.push_back({line.substr(levelStart, levelEnd - levelStart), line.substr(levelEnd + 2)});
  }
  return entries;
}

std::vector<std::string> logMessages(const std::string& logPath) {
  std::vector<std::string> messages;
  // The entries are a temporary, so their messages are moved out, not copied.
  for (LogEntry& entry : logEntries(logPath)) messages.push_back(std::move(entry.message));
  return messages;
}

}  // namespace routertest
