// Who gets onto the router's worker socket: the authentication handler the
// socket library asks about every handshake of that socket (on
// inproc://zeromq.zap.01, so one per process), the secrets it checks, and a
// watch on the handshakes that fail before they reach the handler. Refusals
// are logged ("Refuse worker connection ..."), at most one line per interval:
// any local process can make them as fast as it likes.
//
// Owned by the router's I/O, which creates it after taking the signals and
// before the worker socket exists, and destroys it only after that socket is
// closed: the socket library lets every PLAIN client in while no handler is
// bound. Used by the router thread only once the router runs.
#ifndef ROUTER_WORKER_AUTHENTICATOR_H
#define ROUTER_WORKER_AUTHENTICATOR_H

#include <czmq.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "LogThrottle.h"
#include "SessionId.h"
#include "WorkerCredentials.h"
#include "ZmqHandles.h"

namespace spdlog {
class logger;
}

class WorkerAuthenticator {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds the handler. Throws std::runtime_error, after logging why, when it
  // cannot (another router of this process holds the endpoint). `logger`
  // must outlive this object.
  WorkerAuthenticator(spdlog::logger& logger, Clock::duration refusalLogInterval);
  // Unbinds the handler at once, so that another router of this process can
  // bind it right away.
  ~WorkerAuthenticator();
  WorkerAuthenticator(const WorkerAuthenticator&) = delete;
  WorkerAuthenticator& operator=(const WorkerAuthenticator&) = delete;

  // Makes `socket` (not yet bound) demand PLAIN credentials checked here.
  static void guard(zsock_t* socket);

  // Watches the handshakes of `socket` (the worker socket, bound) for the
  // ones that fail before the handler is asked (a peer that offered no
  // credentials at all). False when the watch cannot be set up.
  bool watch(zsock_t* socket);
  // Ends the watch; before `socket` closes.
  void unwatch(zsock_t* socket);

  // The sockets the router polls: requests to the handler, and failed
  // handshakes (null until watch succeeds).
  zsock_t* handler() const { return handler_.get(); }
  zsock_t* handshakes() const { return monitor_.get(); }

  // Receives one request from handler() and answers it: accepted only for a
  // PLAIN user name that is a session id with its current secret. An
  // accepted connection's user id is "<session id>/<pid>", the pid being the
  // one `workers` (pid -> session id, the started workers) gives the
  // session, so that a message from an ended worker of the session is never
  // taken for its successor's.
  void answerRequest(const std::map<int, std::string>& workers);
  // The worker that sent `message` (its frames as received from the worker
  // socket, identity `identity` taken off), as its connection proved at the
  // handshake: the user id answerRequest gave it, "<session id>/<pid>".
  // Null, and logged, when `identity` is not that session's worker identity
  // (one worker standing in for another session): the message is dropped.
  struct Sender {
    SessionId session;
    pid_t pid;
  };
  std::optional<Sender> senderOf(const std::string& identity, zmsg_t* message);

  // Receives one event from handshakes() and logs the refusal.
  void noteFailedHandshake();
  // Logs how many refusals were held back, once an interval has passed.
  void reportHeldBack(Clock::time_point now);

  // A fresh secret for the worker about to start for `sessionId` (see
  // WorkerCredentials::issue, which may throw); forget ends it.
  std::string issue(const std::string& sessionId) { return credentials_.issue(sessionId); }
  void forget(const std::string& sessionId) { credentials_.forget(sessionId); }

 private:
  spdlog::logger& logger_;
  ZsockPtr handler_;  // REP, bound by the constructor
  ZsockPtr monitor_;  // PAIR on the worker socket's monitor, set by watch
  WorkerCredentials credentials_;
  LogThrottle refusals_;
};

#endif
