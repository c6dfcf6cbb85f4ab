/*
 * A thread watches for a signal on signalFd or for the router's end, reports the first of them by
 * writing one byte to a pipe, then stops. The destructor sets stop_ and joins before closing both
 * pipe ends.
 */
#include "JobsWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace coreclient {

JobsWatch::JobsWatch(int signalFd, RouterProcess* router) : signalFd_(signalFd), router_(router) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "can not create a pipe");
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  thread_ = std::thread(&JobsWatch::run, this);
}

JobsWatch::~JobsWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

void JobsWatch::run() {
  while (!stop_) {
    pollfd item = {signalFd_, POLLIN, 0};
    // A negative signalFd polls no items, so poll only sleeps 50 ms; that timeout also bounds how
    // long the destructor waits.
    const bool signalled = ::poll(&item, signalFd_ >= 0 ? 1 : 0, 50) > 0 &&
                           (item.revents & POLLIN) != 0;
    if (!signalled && router_ != nullptr && !router_->running()) routerEnded_ = true;
    if (signalled || routerEnded_) {
      const char byte = 1;
      while (::write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
      }
      return;
    }
  }
}

std::string describeEnd(RouterProcess& router) {
  // A zero timeout only reads the state and does not wait for the router.
  const int status = router.waitExit(std::chrono::milliseconds(0));
  if (status >= 0) return "exited with status " + std::to_string(status);
  const int signo = router.terminatingSignal();
  if (signo > 0) return "killed by signal " + std::to_string(signo) + " (" + sigdescr_np(signo) + ")";
  return "still running";
}

}  // namespace coreclient
