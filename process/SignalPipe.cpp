#include "SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Process-wide, because a handler is: per signal, the write end of the
// pipe that owns it (-1: none) and whether it arrived since the last drain.
// Lock-free atomics are async-signal-safe.
std::atomic<int> g_writeFd[NSIG];
std::atomic<bool> g_arrived[NSIG];
// Handlers running right now, so that a pipe is never closed under one.
std::atomic<int> g_handlersRunning{0};

struct Init {
  Init() {
    for (auto& fd : g_writeFd) fd.store(-1);
    for (auto& arrived : g_arrived) arrived.store(false);
  }
} g_init;

static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2,
              "signal handlers need lock-free atomics");

extern "C" void onSignal(int signo) {
  const int savedErrno = errno;
  g_handlersRunning.fetch_add(1);
  const int fd = g_writeFd[signo].load();
  if (fd >= 0) {
    g_arrived[signo].store(true);
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe is already readable; the arrival flag keeps the signal.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  g_handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe(std::vector<int> signals) : signals_(std::move(signals)) {
  std::sort(signals_.begin(), signals_.end());
  signals_.erase(std::unique(signals_.begin(), signals_.end()), signals_.end());
  for (int signo : signals_) {
    if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
      throw std::invalid_argument("signal " + std::to_string(signo) + " cannot be caught");
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "can not create the signal pipe");
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];

  previous_.resize(signals_.size());
  size_t taken = 0;
  auto undo = [this, &taken] {
    for (size_t i = taken; i-- > 0;) {
      sigaction(signals_[i], &previous_[i], nullptr);
      g_writeFd[signals_[i]].store(-1);
    }
    close(readFd_);
    close(writeFd_);
  };
  for (; taken < signals_.size(); ++taken) {
    const int signo = signals_[taken];
    int expected = -1;
    if (!g_writeFd[signo].compare_exchange_strong(expected, writeFd_)) {
      undo();
      throw std::invalid_argument("signal " + std::to_string(signo) +
                                  " already belongs to another signal pipe");
    }
    g_arrived[signo].store(false);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | (signo == SIGCHLD ? SA_NOCLDSTOP : 0);
    if (sigaction(signo, &action, &previous_[taken]) != 0) {
      const int error = errno;
      g_writeFd[signo].store(-1);
      undo();
      throw std::system_error(error, std::generic_category(),
                              "can not handle signal " + std::to_string(signo));
    }
  }
}

SignalPipe::~SignalPipe() {
  for (size_t i = 0; i < signals_.size(); ++i) {
    sigaction(signals_[i], &previous_[i], nullptr);
    g_writeFd[signals_[i]].store(-1);
  }
  // A handler that loaded the write end before it was withdrawn may still
  // be writing on another thread; one that starts now finds -1.
  while (g_handlersRunning.load() != 0) std::this_thread::yield();
  close(readFd_);
  close(writeFd_);
}

std::vector<int> SignalPipe::drain() {
  unsigned char buffer[64];
  while (read(readFd_, buffer, sizeof(buffer)) > 0) {
  }
  std::vector<int> arrived;
  for (int signo : signals_) {
    if (g_arrived[signo].exchange(false)) {
      arrived.push_back(signo);
    }
  }
  return arrived;
}
