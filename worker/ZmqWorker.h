// One transcoding session per process: the transport. Connects to the
// router, says hello, and answers every relayed request with exactly one
// reply; the decode and encode sub-requests are handled by the session's
// DecodeSession and EncodeSession over the session's one shared area.
#ifndef ROUTER_ZMQ_WORKER_H
#define ROUTER_ZMQ_WORKER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SessionArea.h"
#include "SessionId.h"
#include "WorkerRequests.h"

namespace spdlog {
class logger;
}

class ZmqWorker {
 public:
  // Opens the log (logDir + "/worker_<id>.log"; throws when it cannot) and
  // connects to the router's worker socket at `endpoint` as identity id + 1.
  // With a non-empty `secret` the connection authenticates with PLAIN, user
  // name the session id and password the secret, as the router that started
  // the worker requires; with an empty one it speaks to a socket that asks
  // for nothing (a worker started by hand).
  //
  // `beforeConnect`, when set, runs once the log is open and before the
  // socket (and with it every thread of the socket library) exists: the
  // worker's sandbox is entered there, while the process has one thread. It
  // may map the area early (SessionArea::acquire) and log through the
  // logger; an exception it throws ends the construction.
  using StartHook = std::function<void(SessionArea& area, spdlog::logger& logger)>;
  ZmqWorker(const SessionId& id, const char* endpoint, const std::string& logDir,
            const std::string& secret, const StartHook& beforeConnect = StartHook());
  ~ZmqWorker();
  ZmqWorker(const ZmqWorker&) = delete;
  ZmqWorker& operator=(const ZmqWorker&) = delete;

  void start();
  void stop();  // the loop notices within a second, or after the current request
  void join();

 private:
  void _run();
  void endSession();

  // Constant after construction.
  const SessionId id;
  std::shared_ptr<spdlog::logger> logger;

  // Used only by the worker thread once it runs. The area outlives the
  // sessions that share it; `requests` is created by the constructor.
  SessionArea area;
  std::unique_ptr<WorkerRequests> requests;

  // Written by stop() (any thread) and after a close; read by the loop.
  std::atomic<bool> running{true};

  std::unique_ptr<std::thread> thread;

  // The REQ socket to the router and the interrupt pipe it is polled with
  // (defined in the .cpp so that this header stays free of CZMQ). Created by
  // the constructor; used only by the worker thread afterwards.
  struct Connection;
  std::unique_ptr<Connection> connection;
};

#endif
