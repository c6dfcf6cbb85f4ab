/*
 * Each event handler updates the session map, the worker-route map, the deadline set and the
 * published worker list, and appends actions for the caller to perform in order. A session goes
 * from StartWorker through onWorkerStarted (hello deadline) and onHello (route recorded) to worker
 * answers that pump the next request, and ends in onWorkerReaped and settle, which forget it or
 * restart it for requests still held. pump alone emits deliveries, keeping at most one request in
 * flight per worker. setDeadline and clearDeadline keep a session's deadline fields and deadlines_
 * in step.
 */
#include "RouteTable.h"

#include <climits>
#include <system_error>
#include <utility>

#include "Frames.h"
#include "SessionId.h"
#include "message.pb.h"

namespace {

// Builds one action; pid and area keep their defaults, so callers that need them set them
// afterwards.
RouteAction action(RouteAction::Kind kind, std::string peer, ZmsgPtr message = nullptr,
                   std::string log = std::string()) {
  RouteAction result;
  result.kind = kind;
  result.peer = std::move(peer);
  result.message = std::move(message);
  result.log = std::move(log);
  return result;
}

RouteAction withPid(RouteAction::Kind kind, std::string peer, pid_t pid, std::string log = {}) {
  RouteAction result = action(kind, std::move(peer), nullptr, std::move(log));
  result.pid = pid;
  return result;
}

RouteActions one(RouteAction single) {
  RouteActions actions;
  actions.push_back(std::move(single));
  return actions;
}

RouteActions drop(std::string log) {
  return one(action(RouteAction::Kind::Drop, std::string(), nullptr, std::move(log)));
}

// True when the session message `frames` (delimiter, payload, ...) asks its
// worker to end: the worker parses the payload the same way and ends after
// answering any request that holds a close member, whatever its value.
bool isClose(zmsg_t* frames) {
  zframe_t* payload = sessionPayload(frames);
  // A message without a well-formed payload, or one too large for the parser's int size, is not a
  // close.
  if (payload == nullptr || zframe_size(payload) > static_cast<size_t>(INT_MAX)) return false;
  // Parsed as the worker does (a message missing a required field is no
  // request), without the library's console line for each such payload.
  TranscoderMessage request;
  if (!request.ParsePartialFromArray(zframe_data(payload), static_cast<int>(zframe_size(payload))) ||
      !request.IsInitialized()) {
    return false;
  }
  // has_close tests presence only, so a close member of either request kind ends the worker
  // whatever it holds.
  return (request.has_encode() && request.encode().has_close()) ||
         (request.has_decode() && request.decode().has_close());
}

std::string seconds(RouteClock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

// The worker list starts as an empty shared object, so workers() never returns null.
RouteTable::RouteTable(RouteLimits limits, AreaLookup lookupArea)
    : limits_(limits),
      lookupArea_(std::move(lookupArea)),
      workers_(std::make_shared<const WorkerList>()) {}

size_t RouteTable::heldCount(const std::string& sessionId) const {
  const auto session = sessions_.find(sessionId);
  return session == sessions_.end() ? 0 : session->second.held.size();
}

RouteActions RouteTable::onCoreMessage(const std::string& identity, ZmsgPtr frames) {
  if (!SessionId::parse(identity)) {
    // A core waiting for its answer would otherwise wait for ever.
    return one(action(RouteAction::Kind::AnswerEmpty, identity, std::move(frames),
                      "Answer message from core peer " + printable(identity) +
                          " empty: its identity is not a session id"));
  }
  // A session message must reach the worker's REQ socket as an empty
  // delimiter and a payload; anything else would stall the session.
  if (sessionPayload(frames.get()) == nullptr) {
    return drop("Drop message of session " + identity +
                ": expected an empty delimiter and a payload frame");
  }
  RouteActions actions;
  const auto found = sessions_.find(identity);
  // First request of an unknown session: the session is created holding it and its worker is
  // started; nothing is delivered before that worker's hello.
  if (found == sessions_.end()) {
    sessions_[identity].held.push_back(std::move(frames));
    actions.push_back(action(RouteAction::Kind::StartWorker, identity));
    return actions;
  }
  Session& session = found->second;
  // Only an existing session is capped: with maxHeld 16 and 16 waiting, the seventeenth is
  // answered empty, while a new session's first request always joins.
  if (session.held.size() >= limits_.maxHeld) {
    return one(action(RouteAction::Kind::AnswerEmpty, identity, std::move(frames),
                      "Answer message of session " + identity + " empty: " +
                          std::to_string(session.held.size()) + " requests wait already"));
  }
  session.held.push_back(std::move(frames));
  pump(session, actions);
  return actions;
}

void RouteTable::pump(Session& session, RouteActions& actions) {
  // Each condition holds a request back: no hello yet, one unanswered already (a REQ socket takes
  // one at a time), a close sent, or nothing waiting.
  if (!session.hello || session.inFlight || session.closeDelivered || session.held.empty()) {
    return;
  }
  ZmsgPtr next = std::move(session.held.front());
  session.held.pop_front();
  session.inFlight = true;
  // Set as the close goes out, so nothing more is pumped to a worker that ends after answering it.
  session.closeDelivered = isClose(next.get());
  actions.push_back(
      action(RouteAction::Kind::DeliverToWorker, session.workerIdentity, std::move(next)));
}

void RouteTable::answerHeld(const std::string& sessionId, Session& session, const std::string& why,
                            RouteActions& actions) {
  // Only the first empty answer carries the reason, so five held requests log one line, not five.
  bool first = true;
  for (ZmsgPtr& request : session.held) {
    actions.push_back(action(RouteAction::Kind::AnswerEmpty, sessionId, std::move(request),
                             first ? why : std::string()));
    first = false;
  }
  session.held.clear();
}

void RouteTable::setDeadline(const std::string& sessionId, Session& session,
                             RouteClock::time_point deadline) {
  // Removes any earlier entry first, keeping at most one deadline per session in deadlines_.
  clearDeadline(sessionId, session);
  session.deadline = deadline;
  session.hasDeadline = true;
  deadlines_.emplace(deadline, sessionId);
}

void RouteTable::clearDeadline(const std::string& sessionId, Session& session) {
  if (!session.hasDeadline) return;
  // The set is keyed by the pair, so the session's stored deadline is needed to find its entry.
  deadlines_.erase({session.deadline, sessionId});
  session.hasDeadline = false;
}

void RouteTable::onWorkerStarted(const std::string& sessionId, pid_t pid,
                                 RouteClock::time_point now) {
  // Without a session the pid still enters the worker list, so its later reap is recognised and
  // only removes that entry.
  const auto session = sessions_.find(sessionId);
  if (session != sessions_.end()) {
    session->second.pid = pid;
    // Sessions are only created for identities that parsed in onCoreMessage, so the optional holds
    // a value.
    session->second.workerIdentity = SessionId::parse(sessionId)->workerIdentity();
    setDeadline(sessionId, session->second, now + limits_.helloTimeout);
  }
  // Copied and replaced, never edited in place, because readers may hold the previous shared
  // object.
  WorkerList workers = *workers_;
  workers[pid] = sessionId;
  setWorkers(std::move(workers));
}

RouteActions RouteTable::onWorkerStartFailed(const std::string& sessionId, int error) {
  RouteActions actions;
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return actions;
  // With no worker nothing is in flight: only held requests need answers, then the session is
  // forgotten.
  answerHeld(sessionId, session->second,
             "Can not start a worker for session " + sessionId + ": " +
                 std::generic_category().message(error),
             actions);
  sessions_.erase(session);
  return actions;
}

RouteActions RouteTable::onWorkerMessage(const std::string& identity, pid_t sender,
                                         ZmsgPtr frames, RouteClock::time_point now) {
  const auto routed = workerRoutes_.find(identity);
  // An identity with no route has not said hello yet, so its message is treated as one.
  if (routed == workerRoutes_.end()) return onHello(identity, sender, std::move(frames));
  if (zmsg_size(frames.get()) == 0) {
    return drop("Drop empty message from worker " + printable(identity));
  }
  const std::string sessionId = routed->second;
  const auto found = sessions_.find(sessionId);
  // A route always names a present session: settle erases the route before touching the session,
  // so found is not checked.
  Session& session = found->second;
  if (sender != session.pid) {
    return drop("Drop message from worker " + printable(identity) + " of process " +
                std::to_string(sender) + ": the session is served by process " +
                std::to_string(session.pid));
  }
  RouteActions actions;
  // An answer with nothing in flight is still relayed but changes no state here.
  if (session.inFlight) {
    session.inFlight = false;
    if (session.closeDelivered) {
      session.closeAnswered = true;
      // The close deadline starts only for a worker still running; a reaped one is settled below
      // instead.
      if (!session.reaped) setDeadline(sessionId, session, now + limits_.closeTimeout);
      // Without a lookup function area stays nullopt, so a later RemoveArea names no file.
      if (lookupArea_) session.area = lookupArea_(sessionId);
    }
  }
  if (session.reaped) {
    // The last answer of a worker that has ended: the area goes before the
    // answer leaves, then the route.
    clearDeadline(sessionId, session);
    // As in onWorkerReaped: the area goes only after an answered close and a zero exit status.
    if (session.closeAnswered && session.reapedCleanly) {
      actions.push_back(withPid(RouteAction::Kind::RemoveArea, sessionId, session.pid));
      actions.back().area = session.area;
    }
    actions.push_back(action(RouteAction::Kind::ReplyToSession, sessionId, std::move(frames)));
    // inFlight was just cleared, so settle adds no empty answer; session must not be touched after
    // it restarts or forgets the session.
    settle(found, actions);
    return actions;
  }
  actions.push_back(action(RouteAction::Kind::ReplyToSession, sessionId, std::move(frames)));
  pump(session, actions);
  return actions;
}

RouteActions RouteTable::onHello(const std::string& identity, pid_t sender, ZmsgPtr frames) {
  const std::optional<std::string> named = helloSessionId(frames.get());
  if (!named) {
    return drop("Drop message from worker " + printable(identity) +
                ": a hello needs a session id frame");
  }
  const std::string& sessionId = *named;
  const auto found = sessions_.find(sessionId);
  // A hello is accepted once per started worker: an unknown session, one already greeted, or one
  // whose worker has not started (pid -1) is refused.
  if (found == sessions_.end() || found->second.hello || found->second.pid < 0) {
    return drop("Drop hello from worker " + printable(identity) + " for session " +
                printable(sessionId) + ": no worker of that session waits for its hello");
  }
  Session& session = found->second;
  if (identity != session.workerIdentity) {
    return drop("Drop hello from worker " + printable(identity) + " for session " + sessionId +
                ": its identity should be " + session.workerIdentity);
  }
  if (sender != session.pid) {
    return drop("Drop hello from worker " + printable(identity) + " for session " + sessionId +
                ": it comes from process " + std::to_string(sender) + ", not from " +
                std::to_string(session.pid));
  }
  session.hello = true;
  clearDeadline(sessionId, session);
  // The route is recorded only after every check passes, so a refused hello leaves the hello
  // deadline running and the worker is killed at it.
  workerRoutes_[identity] = sessionId;
  RouteActions actions;
  pump(session, actions);
  return actions;
}

RouteActions RouteTable::onDeliveryFailed(const std::string& workerIdentity) {
  RouteActions actions;
  const auto routed = workerRoutes_.find(workerIdentity);
  if (routed == workerRoutes_.end()) return actions;
  const std::string sessionId = routed->second;
  Session& session = sessions_.at(sessionId);
  // Only the in-flight request can have been lost; without one there is nothing to answer.
  if (!session.inFlight) return actions;
  session.inFlight = false;
  // The close is always the last delivery: if it was the one lost, the
  // worker was never asked to end.
  session.closeDelivered = false;
  // The request left the table with its DeliverToWorker action, so this answer carries no message.
  actions.push_back(action(RouteAction::Kind::AnswerEmpty, sessionId, nullptr,
                           "Can not deliver a message of session " + sessionId +
                               " to its worker; answering it empty"));
  pump(session, actions);
  return actions;
}

RouteActions RouteTable::onWorkerReaped(pid_t pid, bool cleanly, RouteClock::time_point now) {
  RouteActions actions;
  const auto worker = workers_->find(pid);
  if (worker == workers_->end()) return actions;
  const std::string sessionId = worker->second;
  WorkerList workers = *workers_;
  workers.erase(pid);
  setWorkers(std::move(workers));

  const auto found = sessions_.find(sessionId);
  // The session may be gone or name another pid; then only the list entry goes.
  if (found == sessions_.end() || found->second.pid != pid) return actions;
  Session& session = found->second;
  clearDeadline(sessionId, session);
  if (!session.hello) {
    // It never said hello (the exec failed, it died first, or it was killed
    // at its hello deadline): without an answer the core's session peer
    // would wait for ever.
    answerHeld(sessionId, session,
               "Worker " + std::to_string(pid) + " of session " + sessionId +
                   " ended before its hello; answering its requests empty",
               actions);
    sessions_.erase(found);
    return actions;
  }
  // The session stays after the reap so an answer already sent can still be relayed; reaped sends
  // that answer to settle.
  session.reaped = true;
  session.reapedCleanly = cleanly;
  if (session.inFlight) {
    // Its answer may still be on its way through the worker socket.
    setDeadline(sessionId, session, now + limits_.answerGrace);
    return actions;
  }
  // The worker no longer removes its area itself (a signal would then take
  // the core's file with it); the router does, for a session that was
  // closed and ended in order.
  if (session.closeAnswered && cleanly) {
    actions.push_back(withPid(RouteAction::Kind::RemoveArea, sessionId, pid));
    actions.back().area = session.area;
  }
  settle(found, actions);
  return actions;
}

void RouteTable::settle(SessionMap::iterator found, RouteActions& actions) {
  const std::string sessionId = found->first;
  Session& session = found->second;
  if (session.inFlight) {
    actions.push_back(action(RouteAction::Kind::AnswerEmpty, sessionId, nullptr,
                             "Worker " + std::to_string(session.pid) + " of session " +
                                 sessionId + " ended with a request unanswered; answering it empty"));
  }
  // The route goes first, so the identity's next message (from a fresh worker) is taken as a hello
  // again.
  workerRoutes_.erase(session.workerIdentity);
  if (session.held.empty()) {
    sessions_.erase(found);
    return;
  }
  // Requests that came after the close (the id reused at once) or while
  // the worker served another one: a fresh worker takes them.
  Session next;
  // The session is reset keeping only the held requests; pid -1 and hello false make it wait for
  // the new worker's hello.
  next.held = std::move(session.held);
  session = std::move(next);
  actions.push_back(action(RouteAction::Kind::StartWorker, sessionId));
}

RouteActions RouteTable::onTick(RouteClock::time_point now) {
  RouteActions actions;
  // Due deadlines are taken earliest first, each erased before it is handled, so one expiry fires
  // once.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::string sessionId = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) continue;
    Session& session = found->second;
    session.hasDeadline = false;
    if (session.reaped) {
      settle(found, actions);  // its last answer never came
      continue;
    }
    const std::string who = "Worker " + std::to_string(session.pid) + " of session " + sessionId;
    // The kill leaves the session unchanged: its reap, reported through onWorkerReaped, answers or
    // restarts it.
    actions.push_back(withPid(
        RouteAction::Kind::KillWorker, sessionId, session.pid,
        session.hello ? who + " did not end within " + seconds(limits_.closeTimeout) +
                            " s of answering its close; killing it"
                      : who + " did not say hello within " + seconds(limits_.helloTimeout) +
                            " s; killing it"));
  }
  return actions;
}

void RouteTable::setWorkers(WorkerList workers) {
  // Replacing the pointer releases the old list only once no published copy still holds it.
  workers_ = std::make_shared<const WorkerList>(std::move(workers));
}
