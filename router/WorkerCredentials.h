// Who may connect to the router's worker socket. Each worker the router
// starts gets a fresh random secret outside its command line; it proves
// itself with the socket library's PLAIN mechanism, user name = its session
// id, password = that secret. Any other local process (the worker endpoint
// may be tcp, or an ipc file someone can reach) cannot guess it, so it can
// neither take a session over nor hold a worker identity to lock one out.
// Socket-free; used by the router thread only.
#ifndef ROUTER_WORKER_CREDENTIALS_H
#define ROUTER_WORKER_CREDENTIALS_H

#include <map>
#include <string>

class WorkerCredentials {
 public:
  // A new secret for the worker about to be started for `sessionId`,
  // replacing any earlier one of that session: 64 hex digits from the
  // kernel's random source. Throws std::system_error when that source fails.
  std::string issue(const std::string& sessionId);

  // True only when `password` is the secret issued for session `user` and
  // not yet forgotten. Takes the same time wherever the texts differ.
  bool accepts(const std::string& user, const std::string& password) const;

  // The worker of `sessionId` has ended (or was never started): its secret
  // is accepted no more.
  void forget(const std::string& sessionId) { secrets_.erase(sessionId); }

 private:
  std::map<std::string, std::string> secrets_;  // session id -> secret
};

#endif
