#include "WorkerSpawner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The first part of a log line in the logger's default layout, for the one
// line a child writes after a failed exec.
std::string logLinePrefix() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm local {};
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer),
                "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [basic_logger] [error] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(pid_t parent, const sigset_t& noSignals, char* const* argv,
                           char* const* envp, const char* logPath,
                           const std::string& failurePrefix) {
  // Die with the thread that forked this child, whatever ends it (even
  // SIGKILL), so that no worker outlives the router; if it already ended
  // before this took effect, give up now.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  // The parent's handlers write into its descriptors; none may run here.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      sigaction(signo, &defaults, nullptr);
    }
  }
  pthread_sigmask(SIG_SETMASK, &noSignals, nullptr);
  // The worker needs none of the parent's descriptors (its log file,
  // sockets, pipes); they close at the exec, and stay open for the failure
  // line below if the exec fails.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(argv[0], argv, envp);
  // The exec failed. Write the line straight to the file: the logger takes
  // a lock another thread of the parent may have held at the fork. The
  // router's file is in append mode, so neither writer overwrites the
  // other.
  const char* text = strerrordesc_np(errno);
  if (text == nullptr) text = "Unknown error";
  const int fd = open(logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    writeAll(fd, failurePrefix.data(), failurePrefix.size());
    writeAll(fd, text, std::strlen(text));
    writeAll(fd, "\n", 1);
    close(fd);
  }
  _exit(1);
}

}  // namespace

WorkerSpawner::WorkerSpawner(std::string programPath, std::string workerEndpoint,
                             std::string logDir, const sandbox::SandboxSettings& sandbox)
    : programPath_(std::move(programPath)),
      workerEndpoint_(std::move(workerEndpoint)),
      logDir_(std::move(logDir)),
      logPath_(logDir_ + "/router.log"),
      sandboxEntry_(std::string(sandbox::kSandboxVariable) + "=" +
                    sandbox::environmentValue(sandbox)) {}

WorkerSpawner::Result WorkerSpawner::spawn(const std::string& sessionId,
                                           const std::string& secret) const {
  std::vector<std::string> args = {programPath_, sessionId, workerEndpoint_, logDir_};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string prefix = std::string(kWorkerSecretVariable) + "=";
  const std::string sandboxPrefix = std::string(sandbox::kSandboxVariable) + "=";
  std::string secretEntry = prefix + secret;
  std::string sandboxEntry = sandboxEntry_;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0 &&
        std::strncmp(*entry, sandboxPrefix.c_str(), sandboxPrefix.size()) != 0) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(secretEntry.data());
  envp.push_back(sandboxEntry.data());
  envp.push_back(nullptr);
  const std::string failurePrefix = logLinePrefix() + "Can not run program: ";
  const pid_t parent = getpid();
  sigset_t allSignals;
  sigset_t noSignals;
  sigset_t previousMask;
  sigfillset(&allSignals);
  sigemptyset(&noSignals);

  pthread_sigmask(SIG_SETMASK, &allSignals, &previousMask);
  const pid_t pid = fork();
  if (pid == 0) {
    runChild(parent, noSignals, argv.data(), envp.data(), logPath_.c_str(), failurePrefix);
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  Result result;
  result.pid = pid;
  if (pid < 0) result.error = error;
  return result;
}
