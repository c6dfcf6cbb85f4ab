// The router process: relays messages between the core and one worker
// process per transcoding session by socket identities alone, starts and
// reaps the workers, answers the core's liveness probe with a status report,
// and shuts down (killing every worker) on STOP, on SIGTERM/SIGINT, or when
// the probes stop.
#ifndef ROUTER_ZMQ_ROUTER_H
#define ROUTER_ZMQ_ROUTER_H

#include <czmq.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "message.pb.h"

namespace spdlog {
class logger;
}

// Owned CZMQ handles.
struct RouterSocketDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using RouterSocketPtr = std::unique_ptr<zsock_t, RouterSocketDeleter>;

struct ZmsgDeleter {
  void operator()(zmsg_t* message) const { zmsg_destroy(&message); }
};
using ZmsgPtr = std::unique_ptr<zmsg_t, ZmsgDeleter>;

struct ZframeDeleter {
  void operator()(zframe_t* frame) const { zframe_destroy(&frame); }
};
using ZframePtr = std::unique_ptr<zframe_t, ZframeDeleter>;

// True for the text of a session id the router accepts from the core:
// canonical decimal ("0" or no leading zero) whose value plus one fits an
// int, and not the control identity "1". Canonical form keeps the pairing
// with the worker identity (id + 1 as decimal text) one to one: "7" and
// "007" would otherwise share the worker identity "8".
bool isSessionId(const std::string& text);

// The identity a session's worker connects with: id + 1 as decimal text.
std::string workerIdentityOf(const std::string& sessionId);

// Logs "Kill child process {0:d}" and sends SIGKILL to every pid, in
// ascending order. Does not wait and does not change `forks`.
void killForks(const std::set<int>& forks, const std::shared_ptr<spdlog::logger>& logger);

class ZmqRouter {
 public:
  // Opens the log file (logDir + "/router.log", truncated) and creates the
  // core socket, then the worker socket, as ROUTER sockets on the endpoints
  // exactly as given (a plain endpoint binds). Throws std::runtime_error,
  // after logging why, when the log file or a socket cannot be created.
  // Also takes over SIGTERM and SIGINT for the process (either one shuts the
  // router down as STOP does) and SIGCHLD (an ended worker wakes the loop).
  ZmqRouter(std::string programPath, std::string coreEndpoint, std::string workerEndpoint,
            std::string logDir);
  // Stops and joins whatever still runs (the router thread notices within
  // one poll period).
  ~ZmqRouter();
  ZmqRouter(const ZmqRouter&) = delete;
  ZmqRouter& operator=(const ZmqRouter&) = delete;

  // Starts the router thread and the status thread.
  void start();
  // Returns when the router loop has ended (its workers killed and reaped,
  // its sockets closed); the status thread is stopped and joined too, so
  // nothing of the router runs once this returns.
  void wait();

  // A report built now from the current worker tables; owned by the caller.
  std::unique_ptr<StatusReportMessage> createStatusReport();

 private:
  // State of one session whose worker has said hello.
  struct Route {
    std::string workerIdentity;
    pid_t pid = -1;    // the worker process serving it
    int inFlight = 0;  // requests delivered and not yet answered
  };
  // The first message of a session, held until its worker says hello.
  struct PendingRequest {
    ZmsgPtr message;   // frames after the identity: delimiter, payload, ...
    pid_t pid = -1;    // the worker started for it
  };

  void _run();
  void _runStat();

  // One catch point per message: the handlers never throw.
  void handleCoreMessage(ZmsgPtr message, time_t received);
  void handleWorkerMessage(ZmsgPtr message);
  void handleControl(ZmsgPtr message, time_t received);
  void startWorker(const std::string& sessionId, ZmsgPtr message);
  // Reaps at most one ended child and settles its session; true if it did.
  bool reapOne();
  void settleEndedWorker(pid_t pid, const std::string& sessionId);
  // Sends the empty answer (session id, empty, zero-byte payload) that a
  // core session peer gets when its request cannot be served.
  void answerEmpty(const std::string& sessionId);
  void shutdownWorkers();
  void stopStatusThread();

  // Constant after construction.
  const std::string programPath;
  const std::string coreEndpoint;
  const std::string workerEndpoint;
  const std::string logDir;
  std::shared_ptr<spdlog::logger> logger;  // written only by the router thread once it runs

  // Loop flag of the router thread; cleared at shutdown.
  std::atomic<bool> running{false};

  // Created by the constructor; used and destroyed only by the router thread
  // once it runs.
  RouterSocketPtr coreSocket;
  RouterSocketPtr workerSocket;

  std::thread routerThread;
  std::thread statThread;

  // Used only by the router thread. Two maps, one per direction, so that a
  // session id never meets a worker identity (ids one apart would collide).
  std::unordered_map<std::string, Route> sessionRoutes;        // session id -> route
  std::unordered_map<std::string, std::string> workerRoutes;   // worker identity -> session id
  std::unordered_map<std::string, PendingRequest> pendingRequests;  // session id -> first message
  time_t lastPing = 0;

  // Guarded by forksMutex: written by the router thread, copied by the
  // status thread. The router thread reads them without the lock (it is
  // their only writer).
  std::mutex forksMutex;
  std::set<int> forks;                   // started workers not yet reaped
  std::map<int, std::string> pidSessions;  // worker pid -> session id, while counted in forks

  // Serialised latest report, swapped whole with std::atomic_store/load;
  // null until the first status period has passed.
  std::shared_ptr<const std::string> lastReport;

  // Guarded by statMutex: wakes the status thread early to stop it.
  std::mutex statMutex;
  std::condition_variable statWake;
  bool statStop = false;
};

#endif
