/*
 * Implements the worker socket's authentication handler. The constructor binds a REP socket on the
 * process-wide endpoint. answerRequest checks each PLAIN handshake against WorkerCredentials and
 * gives an accepted connection the user id "<session>/<pid>". senderOf reads that user id back
 * from each received message to confirm who sent it. A socket monitor set up by watch reports
 * handshakes that fail before reaching the handler; both refusal paths share one LogThrottle, and
 * reportHeldBack logs how many lines it held back.
 */
#include "WorkerAuthenticator.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Frames.h"
#include "RouterSockets.h"

namespace {

// The endpoint where the socket library asks a process's authentication
// handler about every handshake of a socket that requires one.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

}  // namespace

WorkerAuthenticator::WorkerAuthenticator(spdlog::logger& logger,
                                         Clock::duration refusalLogInterval)
    : logger_(logger), handler_(zsock_new(ZMQ_REP)), refusals_(refusalLogInterval) {
  // zsock_bind returns 0 for a successful inproc bind; any other value, or a null socket from
  // zsock_new, counts as failure.
  if (!handler_ || zsock_bind(handler_.get(), "%s", kZapEndpoint) != 0) {
    logger_.error("Can not bind the worker authentication handler on {0}", kZapEndpoint);
    throw std::runtime_error(std::string("can not bind ") + kZapEndpoint);
  }
}

WorkerAuthenticator::~WorkerAuthenticator() {
  // Closing alone frees the name only later.
  if (handler_) zsock_unbind(handler_.get(), "%s", kZapEndpoint);
}

void WorkerAuthenticator::guard(zsock_t* socket) {
  zsock_set_plain_server(socket, 1);
  // The domain reaches the handler as the third frame of every request answerRequest receives.
  zsock_set_zap_domain(socket, "workers");
}

bool WorkerAuthenticator::watch(zsock_t* socket) {
  // The endpoint name only has to be unique within the process.
  monitor_ = monitorSocket(socket,
                           "inproc://worker-handshakes-" +
                               std::to_string(reinterpret_cast<uintptr_t>(this)),
                           ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL);
  return monitor_ != nullptr;
}

void WorkerAuthenticator::unwatch(zsock_t* socket) {
  // A null endpoint stops the socket's monitor before the PAIR end is dropped.
  zmq_socket_monitor(zsock_resolve(socket), nullptr, 0);
  monitor_.reset();
}

void WorkerAuthenticator::reportHeldBack(Clock::time_point now) {
  // A zero count logs nothing.
  if (const long heldBack = refusals_.takeHeldBack(now)) {
    logger_.warn("Refused {0} more worker connections since the last such line", heldBack);
  }
}

std::optional<WorkerAuthenticator::Sender> WorkerAuthenticator::senderOf(
    const std::string& identity, zmsg_t* message) {
  zframe_t* first = zmsg_first(message);
  const char* meta = first != nullptr ? zframe_meta(first, "User-Id") : nullptr;
  const std::string userId = meta != nullptr ? meta : "";
  // Example: user id "abc/1234" splits at index 3 into the session text "abc" and pid 1234. A
  // connection accepted when no worker was recorded for its session got an empty user id, so no
  // slash is found and its messages are dropped.
  const size_t slash = userId.find('/');
  const std::optional<SessionId> session =
      slash != std::string::npos ? SessionId::parse(userId.substr(0, slash)) : std::nullopt;
  // Even a valid session is refused when the socket identity differs from that session's worker
  // identity.
  if (!session || session->workerIdentity() != identity) {
    logger_.warn("Drop message from worker {0}: it authenticated as session {1}",
                 printable(identity), printable(userId.substr(0, slash)));
    return std::nullopt;
  }
  // atoi reads the digits after the slash; text that is not a number gives pid 0.
  return Sender{*session, static_cast<pid_t>(std::atoi(userId.c_str() + slash + 1))};
}

namespace {

// The note on a refusal line for the refusals whose lines were held back.
std::string moreRefused(long heldBack) {
  // Example: 3 gives " (and 3 more refused since the last such line)"; 0 adds nothing.
  return heldBack == 0 ? std::string()
                       : " (and " + std::to_string(heldBack) +
                             " more refused since the last such line)";
}

}  // namespace

void WorkerAuthenticator::noteFailedHandshake() {
  ZmsgPtr event(zmsg_recv(monitor_.get()));
  // A failed receive or an unparsable event is ignored without a log line.
  if (!event) return;
  const std::optional<MonitorEvent> parsed = parseMonitorEvent(event.get());
  if (!parsed) return;
  long heldBack = 0;
  // When the throttle holds this line back nothing is logged; otherwise heldBack, filled by admit,
  // is appended through moreRefused.
  if (!refusals_.admit(Clock::now(), &heldBack)) return;
  logger_.warn(
      "Refuse worker connection on {0}: handshake failed (event {1:#x}, reason {2:#x}){3}",
      parsed->endpoint ? printable(*parsed->endpoint) : std::string(), static_cast<unsigned>(parsed->kind),
      static_cast<unsigned>(parsed->value), moreRefused(heldBack));
}

void WorkerAuthenticator::answerRequest(const std::map<int, std::string>& workers) {
  ZmsgPtr request(zmsg_recv(handler_.get()));
  if (!request) return;
  // Request: version, request id, domain, address, routing id, mechanism,
  // then the mechanism's credentials (PLAIN: user name, password).
  std::vector<std::string> frames;
  for (zframe_t* frame = zmsg_first(request.get()); frame != nullptr;
       frame = zmsg_next(request.get())) {
    frames.push_back(frameText(frame));
  }
  // A PLAIN request has exactly eight frames, the last two being the user name and password. A
  // request with another mechanism or frame count is refused as "no user name and secret", and one
  // without version "1.0" also logs an empty address.
  const bool wellFormed = frames.size() >= 6 && frames[0] == "1.0";
  const bool plain = wellFormed && frames[5] == "PLAIN" && frames.size() == 8;
  const std::string user = plain ? frames[6] : std::string();
  const bool accepted = plain && credentials_.accepts(user, frames[7]);
  long heldBack = 0;
  // Accepted handshakes are never logged; only refusals pass through the throttle.
  if (!accepted && refusals_.admit(Clock::now(), &heldBack)) {
    logger_.warn("Refuse worker connection from {0} as session {1}: {2}{3}",
                 printable(wellFormed ? frames[3] : std::string()), printable(user),
                 plain ? "wrong secret" : "no user name and secret", moreRefused(heldBack));
  }
  std::string userId;
  if (accepted) {
    // If several pids map to the same session, the last one in ascending pid order wins. If none
    // does, userId stays empty and senderOf drops that connection's messages.
    for (const auto& [pid, sessionId] : workers) {
      if (sessionId == user) userId = user + "/" + std::to_string(pid);
    }
  }
  ZmsgPtr reply(zmsg_new());
  zmsg_addstr(reply.get(), "1.0");
  // The reply echoes the request id so that the library can match it to the handshake; an empty id
  // is sent when the request had none.
  zmsg_addstr(reply.get(), frames.size() > 1 ? frames[1].c_str() : "");
  // "200" lets the connection in and "400" refuses it.
  zmsg_addstr(reply.get(), accepted ? "200" : "400");
  zmsg_addstr(reply.get(), accepted ? "OK" : "Refused");
  zmsg_addstr(reply.get(), userId.c_str());
  zmsg_addmem(reply.get(), nullptr, 0);  // no metadata
  // A failed send is only logged; the handshake gets no answer from here.
  if (!sendMessage(std::move(reply), handler_.get())) {
    logger_.warn("Can not answer a worker authentication request");
  }
}
