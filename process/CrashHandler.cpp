#include "CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "LogFile.h"

namespace {

constexpr int kMaxFrames = 20;
// An alternate stack lets the handler run after a stack overflow too.
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char gAltStack[kAltStackSize];

// Async-signal-safe decimal formatting into `out`; returns the length.
size_t formatInt(int value, char* out) {
  char tmp[16];
  size_t n = 0;
  unsigned int v = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof(tmp));
  size_t len = 0;
  if (value < 0) out[len++] = '-';
  while (n > 0) out[len++] = tmp[--n];
  return len;
}

void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The crash log held open by holdCrashLogOpen(), or -1.
int gHeldLog = -1;
// Set by installSystemCallTrap.
const char* (*gSystemCallName)(long) = nullptr;

int openCrashLog() {
  // O_NOFOLLOW: a link planted in the log directory must not have a root
  // process append to (or create) some other file.
  return open(kCrashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
              0640);
}

// Appends one entry: the header, `detail` (may be empty) and the frames.
void writeEntry(int signal, const char* detail, size_t detailLength) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);

  const int fd = gHeldLog >= 0 ? gHeldLog : openCrashLog();
  if (fd >= 0) {
    char header[48];
    size_t len = 0;
    static const char kPrefix[] = "Error: signal ";
    std::memcpy(header, kPrefix, sizeof(kPrefix) - 1);
    len += sizeof(kPrefix) - 1;
    len += formatInt(signal, header + len);
    header[len++] = ':';
    header[len++] = '\n';
    // One write per entry header: with O_APPEND it lands whole even when the
    // router and a worker crash at the same moment.
    writeAll(fd, header, len);
    writeAll(fd, detail, detailLength);
    backtrace_symbols_fd(frames, count, fd);
    if (fd != gHeldLog) close(fd);
  }
}

void handler(int signal) {
  writeEntry(signal, nullptr, 0);
  _exit(1);
}

void systemCallHandler(int signal, siginfo_t* info, void*) {
  char detail[128];
  size_t len = 0;
  const auto append = [&](const char* text) {
    while (*text != '\0' && len < sizeof(detail) - 1) detail[len++] = *text++;
  };
  const char* name = gSystemCallName != nullptr ? gSystemCallName(info->si_syscall) : nullptr;
  append("Refused system call ");
  append(name != nullptr ? name : "unknown");
  append(" (");
  char number[16];
  number[formatInt(info->si_syscall, number)] = '\0';
  append(number);
  append(")\n");
  writeEntry(signal, detail, len);
  _exit(1);
}

}  // namespace

void installCrashHandler() {
  // On a fresh machine nothing has made the directory yet; the handler
  // itself cannot (it only makes async-signal-safe calls on one file).
  createDirectories(kCrashLogDirectory, 0755);

  // backtrace() loads its unwinder lazily, which allocates; do it now, while
  // allocating is still safe, rather than inside the handler.
  void* warm[1];
  backtrace(warm, 1);

  stack_t altStack{};
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof(gAltStack);
  sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int signo : kCrashSignals) sigaction(signo, &action, nullptr);
}

void holdCrashLogOpen() {
  if (gHeldLog < 0) gHeldLog = openCrashLog();
}

void installSystemCallTrap(const char* (*nameOf)(long number)) {
  gSystemCallName = nameOf;
  struct sigaction action {};
  action.sa_sigaction = systemCallHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigaction(SIGSYS, &action, nullptr);
}
