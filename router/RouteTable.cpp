#include "RouteTable.h"

#include <climits>
#include <system_error>
#include <utility>

#include "Frames.h"
#include "SessionId.h"
#include "message.pb.h"

namespace {

RouteAction action(RouteAction::Kind kind, std::string peer, ZmsgPtr message = nullptr,
                   std::string log = std::string()) {
  RouteAction result;
  result.kind = kind;
  result.peer = std::move(peer);
  result.message = std::move(message);
  result.log = std::move(log);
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
  if (zmsg_first(frames) == nullptr) return false;
  zframe_t* payload = zmsg_next(frames);  // after the delimiter
  if (payload == nullptr || zframe_size(payload) > static_cast<size_t>(INT_MAX)) return false;
  TranscoderMessage request;
  if (!request.ParseFromArray(zframe_data(payload), static_cast<int>(zframe_size(payload)))) {
    return false;
  }
  return (request.has_encode() && request.encode().has_close()) ||
         (request.has_decode() && request.decode().has_close());
}

}  // namespace

RouteTable::RouteTable() : workers_(std::make_shared<const WorkerList>()) {}

RouteActions RouteTable::onCoreMessage(const std::string& identity, ZmsgPtr frames) {
  if (!SessionId::parse(identity)) {
    return drop("Drop message from core peer " + printable(identity) +
                ": its identity is not a session id");
  }
  // A session message must reach the worker's REQ socket as an empty
  // delimiter and a payload; anything else would stall the session.
  if (zmsg_size(frames.get()) < 2 || zframe_size(zmsg_first(frames.get())) != 0) {
    return drop("Drop message of session " + identity +
                ": expected an empty delimiter and a payload frame");
  }
  const auto route = sessionRoutes_.find(identity);
  if (route != sessionRoutes_.end()) {
    noteDelivery(route->second, frames.get());
    return one(action(RouteAction::Kind::DeliverToWorker, route->second.workerIdentity,
                      std::move(frames)));
  }
  if (held_.count(identity) != 0) {
    return drop("Drop message of session " + identity + ": its worker has not said hello yet");
  }
  held_[identity].message = std::move(frames);
  return one(action(RouteAction::Kind::StartWorker, identity));
}

void RouteTable::onWorkerStarted(const std::string& sessionId, pid_t pid) {
  const auto held = held_.find(sessionId);
  if (held != held_.end()) held->second.pid = pid;
  WorkerList workers = *workers_;
  workers[pid] = sessionId;
  setWorkers(std::move(workers));
}

RouteActions RouteTable::onWorkerStartFailed(const std::string& sessionId, int error) {
  held_.erase(sessionId);
  return one(action(RouteAction::Kind::AnswerEmpty, sessionId, nullptr,
                    "Can not start a worker for session " + sessionId + ": " +
                        std::generic_category().message(error)));
}

RouteActions RouteTable::onWorkerMessage(const std::string& identity, ZmsgPtr frames) {
  const auto routed = workerRoutes_.find(identity);
  if (routed == workerRoutes_.end()) return onHello(identity, std::move(frames));
  if (zmsg_size(frames.get()) == 0) {
    return drop("Drop empty message from worker " + printable(identity));
  }
  const std::string& sessionId = routed->second;
  RouteActions actions;
  const auto route = sessionRoutes_.find(sessionId);
  if (route != sessionRoutes_.end() && route->second.inFlight > 0) {
    Route& served = route->second;
    --served.inFlight;
    if (served.repliesUntilClose > 0 && --served.repliesUntilClose == 0) {
      served.closeAnswered = true;
      RouteAction record = action(RouteAction::Kind::RecordArea, sessionId);
      record.pid = served.pid;
      actions.push_back(std::move(record));
    }
  }
  actions.push_back(action(RouteAction::Kind::ReplyToSession, sessionId, std::move(frames)));
  return actions;
}

void RouteTable::noteDelivery(Route& route, zmsg_t* frames) {
  ++route.inFlight;
  if (route.repliesUntilClose < 0 && isClose(frames)) route.repliesUntilClose = route.inFlight;
}

RouteActions RouteTable::onHello(const std::string& identity, ZmsgPtr frames) {
  if (zmsg_size(frames.get()) < 2) {
    return drop("Drop message from worker " + printable(identity) +
                ": a hello needs a session id frame");
  }
  ZframePtr delimiter = popFrame(frames.get());
  ZframePtr sessionFrame = popFrame(frames.get());
  const std::string sessionId = frameText(sessionFrame.get());
  const auto held = held_.find(sessionId);
  if (held == held_.end()) {
    return drop("Drop hello from worker " + printable(identity) + " for session " +
                printable(sessionId) + ": no request is pending");
  }
  // Held messages are stored under valid session ids only.
  const std::string expected = SessionId::parse(sessionId)->workerIdentity();
  if (identity != expected) {
    return drop("Drop hello from worker " + printable(identity) + " for session " + sessionId +
                ": its identity should be " + expected);
  }
  Route route;
  route.workerIdentity = identity;
  route.pid = held->second.pid;
  ZmsgPtr first = std::move(held->second.message);
  noteDelivery(route, first.get());
  held_.erase(held);
  workerRoutes_[identity] = sessionId;
  sessionRoutes_[sessionId] = std::move(route);
  return one(action(RouteAction::Kind::DeliverToWorker, identity, std::move(first)));
}

void RouteTable::onDeliveryFailed(const std::string& workerIdentity) {
  const auto routed = workerRoutes_.find(workerIdentity);
  if (routed == workerRoutes_.end()) return;
  const auto route = sessionRoutes_.find(routed->second);
  if (route == sessionRoutes_.end() || route->second.inFlight == 0) return;
  Route& served = route->second;
  --served.inFlight;
  // The close is the last request that counts; if it was the one lost, the
  // worker was never asked to end.
  if (served.repliesUntilClose > served.inFlight) served.repliesUntilClose = -1;
}

RouteActions RouteTable::onWorkerReaped(pid_t pid, bool cleanly) {
  RouteActions actions;
  const auto worker = workers_->find(pid);
  if (worker == workers_->end()) return actions;
  const std::string sessionId = worker->second;
  WorkerList workers = *workers_;
  workers.erase(pid);
  setWorkers(std::move(workers));

  const std::string who = "Worker " + std::to_string(pid) + " of session " + sessionId;
  const auto held = held_.find(sessionId);
  if (held != held_.end() && held->second.pid == pid) {
    // It never said hello (the exec failed or it died first): without an
    // answer the core's session peer would wait forever.
    held_.erase(held);
    actions.push_back(action(RouteAction::Kind::AnswerEmpty, sessionId, nullptr,
                             who + " ended before its hello; answering its request empty"));
    return actions;
  }
  const auto route = sessionRoutes_.find(sessionId);
  if (route != sessionRoutes_.end() && route->second.pid == pid) {
    // The worker no longer removes its area itself (a signal would then take
    // the core's file with it); the router does, for a session that was
    // closed and ended in order.
    if (route->second.closeAnswered && cleanly) {
      RouteAction remove = action(RouteAction::Kind::RemoveArea, sessionId);
      remove.pid = pid;
      actions.push_back(std::move(remove));
    }
    for (int i = 0; i < route->second.inFlight; ++i) {
      actions.push_back(action(RouteAction::Kind::AnswerEmpty, sessionId, nullptr,
                               who + " ended with a request unanswered; answering it empty"));
    }
    workerRoutes_.erase(route->second.workerIdentity);
    sessionRoutes_.erase(route);
  }
  return actions;
}

void RouteTable::setWorkers(WorkerList workers) {
  workers_ = std::make_shared<const WorkerList>(std::move(workers));
}
