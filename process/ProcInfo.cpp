#include "ProcInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace util {

namespace {

struct FdCloser {
  void operator()(int* fd) const {
    if (fd != nullptr && *fd >= 0) ::close(*fd);
    delete fd;
  }
};
using FdPtr = std::unique_ptr<int, FdCloser>;

// Reads one whitespace-separated decimal number starting at *cursor and
// advances past it. Negative numbers keep their two's complement bits, so
// the low 32 bits of the result are what a 32-bit field of either sign
// holds. Returns false when no number starts there.
bool nextNumber(const char** cursor, uint64_t* value) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0' || *p == '\n') return false;
  char* end = nullptr;
  errno = 0;
  if (*p == '-') {
    const long long v = std::strtoll(p, &end, 10);
    *value = static_cast<uint64_t>(v);
  } else {
    *value = std::strtoull(p, &end, 10);
  }
  if (end == p) return false;
  *cursor = end;
  return true;
}

}  // namespace

double uptime_seconds() {
  timespec now{};
  // The kernel counts `starttime` on the boot-time clock (it includes time
  // spent suspended); the monotonic clock would lag behind it after a
  // suspend and make a young process look older than the system.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int parse_proc_stat(const std::string& line, double uptimeSeconds, long ticksPerSecond,
                    procinfo* info) {
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    info->pid = -1;
    return -1;
  }

  info->pid = static_cast<int32_t>(std::strtoul(line.c_str(), nullptr, 10));
  const size_t nameLength = std::min(close - open - 1, sizeof(info->comm) - 1);
  std::memcpy(info->comm, line.data() + open + 1, nameLength);
  info->comm[nameLength] = '\0';

  // ") S 1 2 ...": the state letter is the second character after ')'.
  if (close + 2 >= line.size()) {
    info->pid = -1;
    return -1;
  }
  info->state = line[close + 2];
  const char* cursor = line.c_str() + close + 3;

  // Fields 4 to 35 in stat order. The tick counts and start time are kept
  // whole as well, for the CPU figure.
  uint64_t v[32] = {};
  int parsed = 0;
  while (parsed < 32 && nextNumber(&cursor, &v[parsed])) ++parsed;

  auto s32 = [](uint64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); };
  auto u32 = [](uint64_t x) { return static_cast<uint32_t>(x); };
  info->ppid = s32(v[0]);
  info->pgrp = s32(v[1]);
  info->session = s32(v[2]);
  info->tty_nr = s32(v[3]);
  info->tpgid = s32(v[4]);
  info->flags = u32(v[5]);
  info->minflt = u32(v[6]);
  info->cminflt = u32(v[7]);
  info->majflt = u32(v[8]);
  info->cmajflt = u32(v[9]);
  info->utime = s32(v[10]);
  info->stime = s32(v[11]);
  info->cutime = s32(v[12]);
  info->cstime = s32(v[13]);
  info->priority = s32(v[14]);
  info->nice = s32(v[15]);
  info->num_threads = u32(v[16]);
  info->itrealvalue = u32(v[17]);
  info->starttime = s32(v[18]);
  info->vsize = u32(v[19]);
  info->rss = u32(v[20]);
  info->rsslim = u32(v[21]);
  info->startcode = u32(v[22]);
  info->endcode = u32(v[23]);
  info->startstack = u32(v[24]);
  info->kstkesp = u32(v[25]);
  info->kstkeip = u32(v[26]);
  info->signal = s32(v[27]);
  info->blocked = s32(v[28]);
  info->sigignore = s32(v[29]);
  info->sigcatch = s32(v[30]);
  info->wchan = u32(v[31]);

  info->cpu = 0.0;
  if (ticksPerSecond > 0 && parsed > 18) {
    const double hz = static_cast<double>(ticksPerSecond);
    // Children's waited-for time counts too. The counts are taken whole
    // (a long-lived system overflows 32-bit tick counts) and summed as
    // doubles: a damaged line can hold counts whose integer sum overflows.
    const double busy = (static_cast<double>(static_cast<int64_t>(v[10])) +
                         static_cast<double>(static_cast<int64_t>(v[11])) +
                         static_cast<double>(static_cast<int64_t>(v[12])) +
                         static_cast<double>(static_cast<int64_t>(v[13]))) /
                        hz;
    const double age = uptimeSeconds - static_cast<double>(v[18]) / hz;
    if (age > 0.0 && busy >= 0.0) info->cpu = busy * 100.0 / age;
  }
  return 0;
}

int get_proc_info(int pid, procinfo* info) {
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(pid));

  struct stat status {};
  if (::stat(path, &status) == 0) {
    info->uid = static_cast<int32_t>(status.st_uid);
    info->gid = static_cast<int32_t>(status.st_gid);
  } else {
    info->uid = -1;
    info->gid = -1;
  }

  FdPtr fd(new int(::open(path, O_RDONLY | O_CLOEXEC)));
  if (*fd < 0) {
    info->pid = -1;
    return -1;
  }
  // One line of at most 2047 characters.
  char buffer[2048];
  size_t length = 0;
  while (length < sizeof(buffer) - 1) {
    const ssize_t n = ::read(*fd, buffer + length, sizeof(buffer) - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  if (length == 0) {
    info->pid = -1;
    return -1;
  }
  buffer[length] = '\0';
  char* newline = std::strchr(buffer, '\n');
  if (newline != nullptr) *newline = '\0';

  return parse_proc_stat(buffer, uptime_seconds(), sysconf(_SC_CLK_TCK), info);
}

}  // namespace util
