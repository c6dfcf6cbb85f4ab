// The router's routing state without any socket: which session is served by
// which worker, the requests each session has waiting, the one request each
// worker owes an answer, and the started workers with their deadlines.
// Each event method takes what arrived and returns the actions that the
// router's I/O code performs, in order; the table never sends, logs, starts
// or kills anything itself. Used by the router thread only.
//
// Frames are given as the router's ROUTER sockets see them, with the
// identity frame already taken off, in the layouts of Frames.h (session
// message, worker hello, worker reply).
//
// A session's requests wait in its queue (at most RouteLimits::maxHeld) and
// go to its worker one at a time: a worker's REQ socket drops a request that
// reaches it while it still serves the previous one. Nothing goes to a
// worker before its hello, nor after a close was delivered to it (it ends
// after answering that): requests that arrive meanwhile wait, and once the
// worker is reaped a fresh worker is started for them. So every request
// gets exactly one answer: its worker's reply, or the empty answer
// (emptyAnswer(), Frames.h) when it cannot be served.
#ifndef ROUTER_ROUTE_TABLE_H
#define ROUTER_ROUTE_TABLE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ShmArea.h"
#include "ZmqHandles.h"

using RouteClock = std::chrono::steady_clock;

struct RouteAction {
  enum class Kind {
    // Send `message` on the worker socket to identity `peer`; report a
    // failed send with onDeliveryFailed.
    DeliverToWorker,
    // Send `message` on the core socket to session `peer`.
    ReplyToSession,
    // Send core peer `peer` the empty answer (emptyAnswer()): one request
    // of it will never be served. `message` is that request when the table
    // still held it (null for one that was in flight at its worker); nothing
    // of it is sent.
    AnswerEmpty,
    // Start a worker for session `peer`, then report onWorkerStarted or
    // onWorkerStartFailed.
    StartWorker,
    // Nothing to send.
    Drop,
    // Worker `pid` of session `peer` ended cleanly after answering its
    // close: remove `area` (the file found under the session's name when
    // the close was answered; nullopt: none was), if the name still stands
    // for that file.
    RemoveArea,
    // Kill worker `pid` of session `peer` (SIGKILL); its reap follows as
    // onWorkerReaped.
    KillWorker,
  };
  Kind kind = Kind::Drop;
  std::string peer;
  ZmsgPtr message;  // DeliverToWorker, ReplyToSession and AnswerEmpty
  pid_t pid = -1;   // RemoveArea and KillWorker only
  std::optional<ShmArea::FileId> area;  // RemoveArea only
  std::string log;  // a warning for the router log, before the action; empty for none
};
using RouteActions = std::vector<RouteAction>;

// Started workers not yet reaped: process id -> session id, ascending.
using WorkerList = std::map<int, std::string>;

struct RouteLimits {
  // Requests a session may have waiting (not yet delivered); one more is
  // answered empty at once. Bounds the router's memory per session.
  size_t maxHeld = 16;
  // A worker that has not said hello this long after its start is killed
  // (its waiting requests are then answered empty): a worker that hangs,
  // or whose identity another connection holds, must not hold its session
  // for ever.
  RouteClock::duration helloTimeout = std::chrono::seconds(10);
  // A worker that has not ended this long after answering its close is
  // killed, so that the requests waiting for the id's next worker go on.
  RouteClock::duration closeTimeout = std::chrono::seconds(10);
  // A worker may be reaped before its last answer has been read from the
  // worker socket (it sent it, then exited; the socket library reads it a
  // moment later): its route is kept this long for that answer before the
  // request is answered empty.
  RouteClock::duration answerGrace = std::chrono::seconds(1);
};

// Which file the area of a session is now (ShmArea::identify in the router);
// nullopt when there is none.
using AreaLookup = std::function<std::optional<ShmArea::FileId>(const std::string& sessionId)>;

class RouteTable {
 public:
  // `lookupArea` is asked when a worker answers its close, before that
  // answer is relayed: the core makes a new area under the id only once it
  // has the answer, so the file found then is the closed session's. Without
  // it no area is ever named for removal.
  explicit RouteTable(RouteLimits limits = RouteLimits(), AreaLookup lookupArea = nullptr);

  // A message from a core peer other than the control identity "1".
  //  - identity not a session id (SessionId rule): AnswerEmpty to that peer;
  //  - frames not an empty delimiter followed by a payload: Drop (there is
  //    no envelope to answer in);
  //  - session waiting with maxHeld requests already: AnswerEmpty;
  //  - otherwise the message joins the session's queue: with no worker for
  //    the session, StartWorker; with an idle worker that said hello and
  //    was sent no close, DeliverToWorker at once.
  RouteActions onCoreMessage(const std::string& identity, ZmsgPtr frames);

  // The worker asked for by StartWorker runs as `pid` since `now`.
  void onWorkerStarted(const std::string& sessionId, pid_t pid, RouteClock::time_point now);
  // It could not be started (`error`: errno of the fork): the session's
  // waiting requests are answered empty.
  RouteActions onWorkerStartFailed(const std::string& sessionId, int error);

  // A message on the worker socket from `identity`, sent by worker process
  // `sender` (as its authentication proved), at `now`.
  //  - from a routed identity but another process than the route's (an
  //    ended worker's message still on its way): Drop;
  //  - routed worker: ReplyToSession, or Drop when there are no frames; at
  //    the answer to a close request (any request holding a close member:
  //    its worker ends after answering it) the area is looked up; then the
  //    session's next waiting request goes out, unless that was a close;
  //  - otherwise it must be a hello: Drop when it lacks the session id
  //    frame, when no started worker of that session waits for its hello,
  //    when `sender` is not that worker, or when `identity` is not the
  //    session's worker identity (id + 1);
  //    else the route is recorded both ways and the first waiting request
  //    goes out.
  RouteActions onWorkerMessage(const std::string& identity, pid_t sender, ZmsgPtr frames,
                               RouteClock::time_point now);

  // The delivery of a DeliverToWorker action to `workerIdentity` failed:
  // that request is answered empty and the next one goes out.
  RouteActions onDeliveryFailed(const std::string& workerIdentity);

  // Process `pid` ended and was reaped at `now` (`cleanly`: it exited with
  // status 0). It leaves the worker list at once.
  //  - a worker that never said hello: its session's waiting requests are
  //    answered empty;
  //  - a routed worker: its route is removed, and requests that waited
  //    meanwhile (for instance behind its close) get a fresh worker
  //    (StartWorker). With a request in flight that happens once its answer
  //    is relayed, or, when none came within answerGrace, once onTick has
  //    answered it empty.
  // A worker that answered its close and ended cleanly gets RemoveArea
  // first; one that ended otherwise (a signal, a crash, killed by anyone)
  // leaves the area alone: the core may still use it. Unknown pids: nothing.
  RouteActions onWorkerReaped(pid_t pid, bool cleanly, RouteClock::time_point now);

  // The clock reached `now`: KillWorker for every worker past its hello or
  // close deadline, once each; the empty answer for a reaped worker's
  // request whose answer did not come within answerGrace (RouteLimits).
  RouteActions onTick(RouteClock::time_point now);

  // The current worker list. The object is never changed: every start or
  // reap replaces it, so another thread may read a published copy freely.
  std::shared_ptr<const WorkerList> workers() const { return workers_; }

  // True when worker identity `workerIdentity` said hello and is routed.
  bool routes(const std::string& workerIdentity) const {
    return workerRoutes_.count(workerIdentity) != 0;
  }

  // Requests of `sessionId` waiting, not yet delivered (for checks).
  size_t heldCount(const std::string& sessionId) const;

 private:
  struct Session {
    std::deque<ZmsgPtr> held;    // waiting requests, oldest first
    pid_t pid = -1;              // its worker; -1 until onWorkerStarted
    std::string workerIdentity;  // id + 1
    bool hello = false;          // the worker said hello: routed
    bool inFlight = false;       // a request delivered and not yet answered
    bool closeDelivered = false;  // nothing more goes to this worker
    bool closeAnswered = false;   // ... and it answered: it is ending
    std::optional<ShmArea::FileId> area;  // looked up when the close was answered
    bool reaped = false;          // its worker ended; its last answer is awaited
    bool reapedCleanly = false;
    RouteClock::time_point deadline{};  // in deadlines_ while it has one
    bool hasDeadline = false;
  };
  using SessionMap = std::unordered_map<std::string, Session>;

  // Sends the session's next waiting request when its worker can take one.
  void pump(Session& session, RouteActions& actions);
  // Answers every waiting request of the session empty; `why` is logged once.
  static void answerHeld(const std::string& sessionId, Session& session, const std::string& why,
                         RouteActions& actions);
  void setDeadline(const std::string& sessionId, Session& session,
                   RouteClock::time_point deadline);
  void clearDeadline(const std::string& sessionId, Session& session);
  // Ends the route of a reaped worker with nothing more to wait for: its
  // request in flight (if any) answered empty, then a fresh worker for the
  // waiting requests, or the session forgotten.
  void settle(SessionMap::iterator found, RouteActions& actions);
  RouteActions onHello(const std::string& identity, pid_t sender, ZmsgPtr frames);
  void setWorkers(WorkerList workers);

  const RouteLimits limits_;
  const AreaLookup lookupArea_;
  // Sessions with a worker started, starting or waiting to be started.
  // Session ids and worker identities live in separate maps, so that the
  // two never meet (ids one apart would collide).
  SessionMap sessions_;
  std::unordered_map<std::string, std::string> workerRoutes_;  // worker identity -> session id
  // (deadline, session id), earliest first: at most one per session.
  std::set<std::pair<RouteClock::time_point, std::string>> deadlines_;
  std::shared_ptr<const WorkerList> workers_;
};

#endif
