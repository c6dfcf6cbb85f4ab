// Which worker logs outlive their worker. Each worker writes
// "worker_<id>.log" in the router's log directory; a busy server runs
// hundreds of thousands of sessions a day, so the log of a session that went
// well is removed once its worker has ended:
//  - a worker that exited with status 0 (its session was closed) loses its
//    log, unless an open of the session (decode or encode) had `debug` set;
//  - a worker that failed, crashed or was killed keeps its log, also one the
//    router kills when it shuts down.
// The router removes the file rather than the worker, whose sandbox lets it
// remove nothing. Used by the router thread only.
#ifndef ROUTER_WORKER_LOGS_H
#define ROUTER_WORKER_LOGS_H

#include <czmq.h>

#include <set>
#include <string>

class WorkerLogs {
 public:
  // `logDir`: the directory handed to the workers, used unchanged.
  explicit WorkerLogs(std::string logDir);

  // A message from the core for session `sessionId` (any text from the
  // wire: one that is not a session id is ignored), `message` its frames
  // after the identity, left as they are. An open with `debug` set marks the
  // session's log to be kept; frames that are no session message (Frames.h)
  // and a payload that does not parse mark nothing (the router drops the
  // former, the worker answers the latter).
  void noteCoreMessage(const std::string& sessionId, zmsg_t* message);

  // The worker of `sessionId` was reaped with waitpid `status`. Removes its
  // log when the worker ended cleanly and no debug open was noted, and
  // forgets the session's mark either way (the session's next worker starts
  // without one). Only a regular file owned by this process's user is
  // removed: a link or someone else's file under the name is left alone.
  // Returns true when a log was removed.
  bool onWorkerEnded(const std::string& sessionId, int status);

 private:
  // Constant after construction.
  const std::string logDir_;
  // Sessions whose current worker had a debug open.
  std::set<std::string> keep_;
};

#endif
