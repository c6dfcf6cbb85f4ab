// Cleans up after a client that is killed outright (SIGKILL, the OOM
// killer), which runs no code of its own at its end.
//
// The guard is a small process forked while the client still has a single
// thread. It leaves the terminal's session (hang-ups and Ctrl-C are the
// client's), holds none of the client's descriptors but its end of a
// socket pair, and learns over it what the run creates: its router, the
// session areas, the router's private directory. When the client's end closes
// without the client saying that the run ended in order, the guard waits
// for the router to end (a router started by the client is sent SIGTERM by
// the kernel when the client dies, and otherwise ends by its PING time-out,
// killing its workers), then removes the areas that are still the files the
// client created (same device and inode: an id taken over by a new session
// meanwhile keeps its area) and the private directory, and exits. A run
// attached to a shared router (which goes on serving others) has no router
// of its own to wait for: there the guard closes the sessions the client
// used, as the client would have, so that their workers end now rather than
// when that router stops, and then removes what is left of the areas.
//
// Owned by the program's main thread; the watch* calls may come from any
// thread (each record is one datagram, so records of several threads never
// mix).
#ifndef TOOLS_CORECLIENT_RUN_GUARD_H
#define TOOLS_CORECLIENT_RUN_GUARD_H

#include <sys/types.h>

#include <chrono>
#include <string>

namespace coreclient {

class RunGuard {
 public:
  // How long the guard waits for a router to end before it removes what
  // the run left anyway: the router's PING time-out (16 s) with a margin.
  static constexpr std::chrono::seconds kRouterGrace{25};

  // Forks the guard. Call while the process has one thread, before any
  // thread or socket library starts. Throws std::system_error when the socket
  // or the process cannot be made.
  RunGuard();
  // Closes the client's end: after dismiss() the guard exits at once and is reaped
  // here; otherwise it cleans up as after a kill, and is not waited for.
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // The router process the client started; waited for before cleaning up.
  void watchRouter(pid_t pid);
  // A session area the client created (lstat now: its device and inode).
  void watchArea(const std::string& path);
  // The shared router the client attached to, at `coreEndpoint`: the
  // sessions watched with watchSession are closed through it.
  void watchSharedRouter(const std::string& coreEndpoint);
  // A session whose worker the client started (its first request is about
  // to go); `decode` tells which kind of close ends it.
  void watchSession(const std::string& sessionId, bool decode);
  // The router's private directory: its endpoint files always, and the
  // directory itself unless `keepLogs` and the logs are in it.
  void watchRunDirectory(const std::string& runDir, const std::string& logDir, bool keepLogs);
  // The run ended in order: the client removed what it made itself.
  void dismiss();

  pid_t pid() const { return pid_; }

 private:
  void send(const std::string& record);

  // Constant after construction.
  pid_t pid_ = -1;
  int writeFd_ = -1;
  // Main thread only.
  bool dismissed_ = false;
};

}  // namespace coreclient

#endif
