// The interrupt descriptor a run's jobs wait on (see interruptPending): it
// becomes readable once a signal arrived on the client's SignalPipe, or
// once the router the client started has ended under the jobs. Without the
// second, a job would wait out its request time-out for replies that can no
// longer come.
#ifndef TOOLS_CORECLIENT_JOBS_WATCH_H
#define TOOLS_CORECLIENT_JOBS_WATCH_H

#include <atomic>
#include <string>
#include <thread>

#include "RouterProcess.h"
#include "SocketFrames.h"

namespace coreclient {

class JobsWatch {
 public:
  // Watches `signalFd` (a SignalPipe's read end, only polled, never read)
  // and, when not null, `router`, on a thread of its own, every 50 ms.
  // `router` is not touched by others until this object is destroyed.
  // Throws std::system_error when the pipe cannot be made.
  JobsWatch(int signalFd, RouterProcess* router);
  // Stops and joins the thread, then closes the pipe.
  ~JobsWatch();
  JobsWatch(const JobsWatch&) = delete;
  JobsWatch& operator=(const JobsWatch&) = delete;

  // Readable once either happened; owned by this object.
  int fd() const { return readFd_; }
  // True once the router was found ended (then fd() is readable).
  bool routerEnded() const { return routerEnded_.load(); }

 private:
  void run();

  // Constant after construction.
  const int signalFd_;
  RouterProcess* const router_;  // used by the thread only
  int readFd_ = -1;
  int writeFd_ = -1;

  std::atomic<bool> stop_{false};
  std::atomic<bool> routerEnded_{false};
  std::thread thread_;  // started last
};

// How a router that ended did so, for the user: "exited with status 3",
// "killed by signal 9 (Killed)".
std::string describeEnd(RouterProcess& router);

}  // namespace coreclient

#endif
