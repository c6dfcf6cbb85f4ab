// The router's routing state without any socket: which session is served by
// which worker, the first message of each session until its worker says
// hello, the requests each worker owes an answer, and the started workers.
// Each event method takes what arrived and returns the actions that the
// router's I/O code performs, in order; the table never sends, logs or
// starts anything itself. Used by the router thread only.
//
// Frames are given as the router's ROUTER sockets see them, with the
// identity frame already taken off:
//   core session message: empty delimiter, payload, further frames
//   worker hello:         empty delimiter, session id, further frames
//   worker reply:         empty delimiter, payload
#ifndef ROUTER_ROUTE_TABLE_H
#define ROUTER_ROUTE_TABLE_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZmqHandles.h"

struct RouteAction {
  enum class Kind {
    // Send `message` on the worker socket to identity `peer`; report a
    // failed send with onDeliveryFailed.
    DeliverToWorker,
    // Send `message` on the core socket to session `peer`.
    ReplyToSession,
    // Send session `peer` the empty answer (delimiter and a zero-byte
    // payload): one request of it will never be served.
    AnswerEmpty,
    // Start a worker for session `peer`, then report onWorkerStarted or
    // onWorkerStartFailed.
    StartWorker,
    // Nothing to send.
    Drop,
    // Session `peer`'s worker `pid` answered its close: note which file the
    // session's area is now (before the answer that follows this action
    // leaves: until the core has it, the name stands for the session's own
    // area).
    RecordArea,
    // Worker `pid` of session `peer` ended cleanly after answering its
    // close: remove the area noted by RecordArea, if the name still stands
    // for that file.
    RemoveArea,
  };
  Kind kind = Kind::Drop;
  std::string peer;
  pid_t pid = -1;   // RecordArea and RemoveArea only
  ZmsgPtr message;  // DeliverToWorker and ReplyToSession only
  std::string log;  // a warning for the router log, before the action; empty for none
};
using RouteActions = std::vector<RouteAction>;

// Started workers not yet reaped: process id -> session id, ascending.
using WorkerList = std::map<int, std::string>;

class RouteTable {
 public:
  RouteTable();

  // A message from a core peer other than the control identity "1".
  //  - identity not a session id (SessionId rule): Drop;
  //  - frames not an empty delimiter followed by a payload: Drop;
  //  - session routed: DeliverToWorker, one more request in flight;
  //  - first message held, worker not yet said hello: Drop (one request per
  //    session at a time; a second worker is never started);
  //  - otherwise: the message is held and StartWorker returned.
  RouteActions onCoreMessage(const std::string& identity, ZmsgPtr frames);

  // The worker asked for by StartWorker runs as `pid`.
  void onWorkerStarted(const std::string& sessionId, pid_t pid);
  // It could not be started (`error`: errno of the fork): the held message
  // is given up and the session gets AnswerEmpty.
  RouteActions onWorkerStartFailed(const std::string& sessionId, int error);

  // A message on the worker socket from `identity`.
  //  - routed worker: ReplyToSession (one request fewer in flight), or Drop
  //    when there are no frames; the answer to a close request (any request
  //    holding a close member: its worker ends after answering it) is
  //    preceded by RecordArea;
  //  - otherwise it must be a hello: Drop when it lacks the session id
  //    frame, when nothing is held for that session, or when `identity` is
  //    not the session's worker identity (id + 1); else the route is
  //    recorded both ways and the held message goes out (DeliverToWorker,
  //    one request in flight).
  RouteActions onWorkerMessage(const std::string& identity, ZmsgPtr frames);

  // The delivery of a DeliverToWorker action to `workerIdentity` failed:
  // that request is not in flight.
  void onDeliveryFailed(const std::string& workerIdentity);

  // Process `pid` ended and was reaped (`cleanly`: it exited with status 0).
  // For a worker that never said hello its session's held message is
  // answered empty; for a routed worker every request in flight is answered
  // empty and the route is removed, so the session's next message starts a
  // fresh worker. A worker that answered its close and ended cleanly gets
  // RemoveArea first; one that ended otherwise (a signal, a crash, killed by
  // anyone) leaves the area alone: the core may still use it. Unknown
  // pids: nothing.
  RouteActions onWorkerReaped(pid_t pid, bool cleanly);

  // The current worker list. The object is never changed: every start or
  // reap replaces it, so another thread may read a published copy freely.
  std::shared_ptr<const WorkerList> workers() const { return workers_; }

 private:
  struct Route {
    std::string workerIdentity;
    pid_t pid = -1;    // the worker process serving the session
    int inFlight = 0;  // requests delivered and not yet answered
    // Replies still to come up to and including the close's answer, once a
    // close was delivered; -1 before that.
    int repliesUntilClose = -1;
    bool closeAnswered = false;  // the worker answered a close and is ending
  };
  struct Held {
    ZmsgPtr message;  // the session's first message, until its worker's hello
    pid_t pid = -1;   // the worker started for it; -1 until onWorkerStarted
  };

  RouteActions onHello(const std::string& identity, ZmsgPtr frames);
  // Counts a delivery of `frames` to `route`, noting a close request.
  static void noteDelivery(Route& route, zmsg_t* frames);
  void setWorkers(WorkerList workers);

  // Two maps, one per direction, so that a session id never meets a worker
  // identity (ids one apart would collide).
  std::unordered_map<std::string, Route> sessionRoutes_;       // session id -> route
  std::unordered_map<std::string, std::string> workerRoutes_;  // worker identity -> session id
  std::unordered_map<std::string, Held> held_;                 // session id -> first message
  std::shared_ptr<const WorkerList> workers_;
};

#endif
