#include "ZmqRouter.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

#include "ChildStatus.h"
#include "ControlCommands.h"
#include "ControlConnections.h"
#include "EndpointProbe.h"
#include "Frames.h"
#include "LogFile.h"
#include "LogThrottle.h"
#include "RouteTable.h"
#include "SignalPipe.h"
#include "StatusReport.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerCredentials.h"
#include "WorkerLogs.h"
#include "WorkerSpawner.h"
#include "ZmqHandles.h"

using Clock = std::chrono::steady_clock;

namespace {

bool sendMessage(ZmsgPtr message, zsock_t* socket) {
  zmsg_t* raw = message.release();
  if (zmsg_send(&raw, socket) != 0) {
    zmsg_destroy(&raw);
    return false;
  }
  return true;
}

// Puts `identity` in front of `message` and sends it.
bool sendTo(const std::string& identity, ZmsgPtr message, zsock_t* socket) {
  if (zmsg_pushmem(message.get(), identity.data(), identity.size()) != 0) return false;
  return sendMessage(std::move(message), socket);
}

// A ROUTER socket on `endpoint` (a plain endpoint binds; CZMQ's "@" and ">"
// prefixes are honoured), with `configure` applied before it binds or
// connects; null when it cannot be created. The file of an ipc endpoint is
// created accessible to the owner only, whatever the process umask: anyone
// who can connect could otherwise speak as the core or as a worker. The
// umask is process-wide, so this runs only in the constructor, before the
// router's threads exist.
template <class Configure>
ZsockPtr routerSocket(const std::string& endpoint, Configure&& configure) {
  ZsockPtr socket(zsock_new(ZMQ_ROUTER));
  if (!socket) return nullptr;
  configure(socket.get());
  const mode_t previous = umask(0077);
  const int rc = zsock_attach(socket.get(), endpoint.c_str(), true);
  umask(previous);
  if (rc != 0) return nullptr;
  return socket;
}

// The endpoint where the socket library asks a process's authentication
// handler about every handshake of a socket that requires one.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

// Messages taken from one socket in one pass of the router's loop: enough
// for a burst from many sessions, few enough that the other socket, the
// signals and the handshakes are never kept waiting long.
constexpr int kRelayBatch = 32;

// Receives up to kRelayBatch messages that `socket` already holds (at least
// the one its poll reported) and hands each to `handle`.
template <class Handle>
void relayBatch(zsock_t* socket, Handle&& handle) {
  for (int taken = 0; taken < kRelayBatch; ++taken) {
    if (taken > 0 && (zsock_events(socket) & ZMQ_POLLIN) == 0) return;
    ZmsgPtr message(zmsg_recv(socket));
    if (!message) return;
    handle(std::move(message));
  }
}

// One whole message from `socket`, and the descriptor of the connection it
// came in on (-1 when unknown). Null when nothing could be received.
ZmsgPtr receiveWithSource(zsock_t* socket, int* sourceFd) {
  *sourceFd = -1;
  ZmsgPtr message(zmsg_new());
  for (bool more = true; more;) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, zsock_resolve(socket), 0) < 0) {
      zmq_msg_close(&part);
      return nullptr;
    }
    if (*sourceFd < 0) *sourceFd = zmq_msg_get(&part, ZMQ_SRCFD);
    zmsg_addmem(message.get(), zmq_msg_data(&part), zmq_msg_size(&part));
    more = zmq_msg_more(&part) != 0;
    zmq_msg_close(&part);
  }
  return message;
}

RouteLimits limitsOf(const RouterOptions& options) {
  RouteLimits limits;
  limits.maxHeld = options.maxHeldRequests;
  limits.helloTimeout = options.helloTimeout;
  limits.closeTimeout = options.closeTimeout;
  return limits;
}

// The note on a refusal line for the refusals whose lines were held back.
std::string moreRefused(long heldBack) {
  return heldBack == 0 ? std::string()
                       : " (and " + std::to_string(heldBack) +
                             " more refused since the last such line)";
}

int millis(Clock::duration duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

struct ZmqRouter::Io {
  Io(ZmqRouter& router, std::string programPath, std::string workerEndpoint, std::string logDir)
      : router(router),
        logger(*router.logger),
        spawner(std::move(programPath), std::move(workerEndpoint), logDir,
                router.options.sandbox),
        table(limitsOf(router.options), [](const std::string& sessionId) {
          // Only called for routed sessions, whose ids are valid.
          const std::optional<SessionId> id = SessionId::parse(sessionId);
          return id ? ShmArea::identify(*id) : std::nullopt;
        }),
        workerLogs(logDir) {}
  // A router whose constructor failed after binding the handler frees it too.
  ~Io() {
    workerSocket.reset();
    closeZap();
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  void run();
  // One catch point per message: the handlers never throw.
  void handleCoreMessage(ZmsgPtr message, Clock::time_point received, int sourceFd);
  void handleControl(ZmsgPtr message, Clock::time_point received, int sourceFd);
  // Notes the connection a control message came in on; when the control
  // identity has moved to another connection, notes the one it left.
  void noteControlConnection(int sourceFd);
  // A connection of the core socket ended; when it held the control
  // identity, the connections that identity was taken from are ended so
  // that their peers reconnect.
  void handleCoreDisconnect(ZmsgPtr event);
  void handleWorkerMessage(ZmsgPtr message);
  // Answers one authentication request of the worker socket's handshake.
  void handleZapRequest(ZmsgPtr request);
  // Closes the authentication handler; only once the worker socket is gone.
  void closeZap();
  // Logs a handshake of the worker socket that failed before authentication
  // (a peer that offered no credentials at all).
  void handleMonitorEvent(ZmsgPtr event);
  // Reaps at most one ended child and settles its session; true if it did.
  bool reapOne();
  void perform(RouteActions actions);
  void startWorker(const std::string& sessionId);
  void answerEmpty(const std::string& peer);
  void removeArea(const std::string& sessionId, const std::optional<ShmArea::FileId>& file);
  void shutdownWorkers();
  // Hands the route table's current worker list to the status thread.
  void publishWorkers() { std::atomic_store(&router.publishedWorkers, table.workers()); }

  // Constant after construction.
  ZmqRouter& router;
  spdlog::logger& logger;
  const WorkerSpawner spawner;
  std::unique_ptr<SignalPipe> signals;  // set by the constructor, kept to the end
  // The socket files of the ipc endpoints bound, set by the constructor.
  // Declared before the sockets so that they are removed after the sockets
  // are closed, however the router ends (or its construction fails).
  std::vector<BoundSocketFile> socketFiles;

  // Used only by the router thread once it runs. The authentication
  // handler is declared first so that it goes last: the worker socket must
  // never run without it (the socket library lets every PLAIN client in
  // when no handler is bound).
  ZsockPtr zapSocket;
  ZsockPtr coreSocket;
  ZsockPtr workerSocket;
  ZsockPtr workerMonitor;  // handshake failures of workerSocket
  ZsockPtr coreMonitor;    // connections of coreSocket that ended
  RouteTable table;
  WorkerCredentials credentials;
  WorkerLogs workerLogs;
  Clock::time_point lastPing;
  // The connections the control identity "1" was heard on.
  ControlConnections controlConnections;
  // Refused worker connections: any local process can make them as fast as
  // it likes, so they are logged at most one line per interval.
  LogThrottle refusals{router.options.refusalLogInterval};
};

namespace {

// Notes the socket files that binding `endpoint` created.
void noteSocketFiles(const std::string& endpoint, std::vector<BoundSocketFile>& files) {
  for (std::string& path : boundIpcPaths(endpoint)) files.emplace_back(std::move(path));
}

}  // namespace

void killForks(const std::set<int>& forks, const std::shared_ptr<spdlog::logger>& logger) {
  for (int pid : forks) {
    logger->info("Kill child process {0:d}", pid);
    kill(pid, SIGKILL);
  }
}

// ---- ZmqRouter ----------------------------------------------------------------

ZmqRouter::ZmqRouter(std::string programPath, std::string coreEndpoint,
                     std::string workerEndpoint, std::string logDir, RouterOptions options)
    : options(options) {
  // Before anything else, and before the log file (which would be truncated
  // under a live router sharing the directory): refuse an endpoint a live
  // process serves, and clear socket files that nobody serves any more.
  std::vector<std::string> replaced = claimIpcEndpoint(coreEndpoint);
  for (std::string& path : claimIpcEndpoint(workerEndpoint)) replaced.push_back(std::move(path));

  // Not registered with the library: the name stays "basic_logger" and a
  // second router in one process (tests) does not clash with the first.
  logger = openLogFile("basic_logger", logDir + "/router.log", options.logRotation);
  for (const std::string& path : replaced) {
    logger->warn("Replace stale socket file {0}: nobody accepts connections on it", path);
  }

  io = std::make_unique<Io>(*this, std::move(programPath), workerEndpoint, std::move(logDir));
  // The socket library would otherwise install its own SIGINT/SIGTERM
  // handler when the first socket is created; the router handles them.
  // Taking the signals first also refuses a second router of this process
  // before it touches any endpoint of its own.
  zsys_handler_set(nullptr);
  io->signals = std::make_unique<SignalPipe>(std::vector<int>{SIGTERM, SIGINT, SIGCHLD});
  const auto failed = [this](const std::string& endpoint) {
    logger->error("Can not create router socket on {0}", endpoint);
    return std::runtime_error("can not create router socket on " + endpoint);
  };
  // The core reconnects a session's peer under the same identity when it
  // reuses a session id; the new connection takes over at once rather than
  // being refused while the old one is still being torn down.
  io->coreSocket = routerSocket(coreEndpoint, [](zsock_t* socket) {
    zsock_set_router_handover(socket, 1);
  });
  if (!io->coreSocket) throw failed(coreEndpoint);
  noteSocketFiles(coreEndpoint, io->socketFiles);
  // Workers authenticate (PLAIN, checked by the handler on the ZAP
  // endpoint, which must exist before the first worker can connect).
  io->zapSocket.reset(zsock_new(ZMQ_REP));
  if (!io->zapSocket || zsock_bind(io->zapSocket.get(), "%s", kZapEndpoint) != 0) {
    logger->error("Can not bind the worker authentication handler on {0}", kZapEndpoint);
    throw std::runtime_error(std::string("can not bind ") + kZapEndpoint);
  }
  io->workerSocket = routerSocket(workerEndpoint, [](zsock_t* socket) {
    zsock_set_plain_server(socket, 1);
    zsock_set_zap_domain(socket, "workers");
  });
  if (!io->workerSocket) throw failed(workerEndpoint);
  noteSocketFiles(workerEndpoint, io->socketFiles);
  // The endpoint name only has to be unique within the process.
  const std::string monitorEndpoint =
      "inproc://worker-handshakes-" + std::to_string(reinterpret_cast<uintptr_t>(io.get()));
  io->workerMonitor.reset(zsock_new(ZMQ_PAIR));
  if (!io->workerMonitor ||
      zmq_socket_monitor(zsock_resolve(io->workerSocket.get()), monitorEndpoint.c_str(),
                         ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                             ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) != 0 ||
      zsock_connect(io->workerMonitor.get(), "%s", monitorEndpoint.c_str()) != 0) {
    throw failed(workerEndpoint);
  }
  // Connections of the core socket that end: a control peer the control
  // identity was taken from is told to reconnect when the one that took it
  // goes (noteControlConnection).
  const std::string coreMonitorEndpoint =
      "inproc://core-disconnects-" + std::to_string(reinterpret_cast<uintptr_t>(io.get()));
  io->coreMonitor.reset(zsock_new(ZMQ_PAIR));
  if (!io->coreMonitor ||
      zmq_socket_monitor(zsock_resolve(io->coreSocket.get()), coreMonitorEndpoint.c_str(),
                         ZMQ_EVENT_DISCONNECTED) != 0 ||
      zsock_connect(io->coreMonitor.get(), "%s", coreMonitorEndpoint.c_str()) != 0) {
    throw failed(coreEndpoint);
  }
  io->publishWorkers();
  logger->info("Run router with zeromq endpoint {0} {1}", coreEndpoint, workerEndpoint);
  logger->info("{0}", sandbox::describeSupport(options.sandbox));
}

ZmqRouter::~ZmqRouter() {
  running = false;
  if (routerThread.joinable()) routerThread.join();
  stopStatusThread();
}

void ZmqRouter::start() {
  running = true;
  routerThread = std::thread(&ZmqRouter::_run, this);
  statThread = std::thread(&ZmqRouter::_runStat, this);
  std::cout << "Router thread was started" << std::endl;
}

void ZmqRouter::wait() {
  if (routerThread.joinable()) routerThread.join();
  // The status thread may be sampling; stop it before anything it reads can
  // go away with the process.
  stopStatusThread();
}

void ZmqRouter::stopStatusThread() {
  {
    std::lock_guard<std::mutex> lock(statMutex);
    statStop = true;
  }
  statWake.notify_all();
  if (statThread.joinable()) statThread.join();
}

std::unique_ptr<StatusReportMessage> ZmqRouter::createStatusReport() {
  const auto workers = std::atomic_load(&publishedWorkers);
  std::set<int> forks;
  for (const auto& entry : *workers) forks.insert(entry.first);
  return buildStatusReport(forks, *workers);
}

void ZmqRouter::_runStat() {
  std::unique_lock<std::mutex> lock(statMutex);
  while (!statStop) {
    if (statWake.wait_for(lock, options.statusPeriod, [this] { return statStop; })) break;
    lock.unlock();
    try {
      const auto report = createStatusReport();
      auto bytes = std::make_shared<std::string>(report->ByteSizeLong(), '\0');
      report->SerializeToArray(bytes->data(), static_cast<int>(bytes->size()));
      std::atomic_store(&lastReport, std::shared_ptr<const std::string>(std::move(bytes)));
    } catch (const std::exception&) {
      // Out of memory while sampling: keep the previous report.
    }
    lock.lock();
  }
}

void ZmqRouter::_run() { io->run(); }

// ---- The router thread ----------------------------------------------------------

void ZmqRouter::Io::run() {
  const RouterOptions& options = router.options;
  lastPing = Clock::now();
  zmq_pollitem_t items[6] = {
      {zsock_resolve(workerSocket.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(coreSocket.get()), 0, ZMQ_POLLIN, 0},
      {nullptr, signals->fd(), ZMQ_POLLIN, 0},
      {zsock_resolve(zapSocket.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(workerMonitor.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(coreMonitor.get()), 0, ZMQ_POLLIN, 0},
  };
  const int pollMillis = millis(options.pollPeriod);

  while (router.running) {
    // Nothing escapes the thread: a pass that fails (out of memory) is
    // logged and the loop goes on with the next message.
    try {
      // One child per pass; while children are being reaped the passes do not
      // wait, so several ending at once are all reaped promptly.
      const bool reaped = reapOne();
      const Clock::time_point now = Clock::now();
      perform(table.onTick(now));
      if (const long heldBack = refusals.takeHeldBack(now)) {
        logger.warn("Refused {0} more worker connections since the last such line", heldBack);
      }

      for (auto& item : items) item.revents = 0;
      const int ready = zmq_poll(items, 6, reaped ? 0 : pollMillis);
      if (ready < 0 && errno == ETERM) break;

      if (items[2].revents & ZMQ_POLLIN) {
        // SIGCHLD needs nothing more: the next pass reaps without waiting.
        int termination = 0;
        for (int signo : signals->drain()) {
          if (signo != SIGCHLD) termination = signo;
        }
        if (termination != 0) {
          logger.info("Shutting down server by signal {0:d}...", termination);
          router.running = false;
          break;
        }
      }
      // A handshake waits for its answer: it goes before the sockets.
      if (items[3].revents & ZMQ_POLLIN) {
        ZmsgPtr request(zmsg_recv(zapSocket.get()));
        if (request) handleZapRequest(std::move(request));
        continue;
      }
      if (items[4].revents & ZMQ_POLLIN) {
        ZmsgPtr event(zmsg_recv(workerMonitor.get()));
        if (event) handleMonitorEvent(std::move(event));
        continue;
      }
      if (items[5].revents & ZMQ_POLLIN) {
        ZmsgPtr event(zmsg_recv(coreMonitor.get()));
        if (event) handleCoreDisconnect(std::move(event));
        continue;
      }
      // The worker socket goes first when both have input. Each takes what
      // it already holds, up to a batch, before the loop polls again: under
      // load messages queue up, and one poll per message costs a system call
      // (and often a sleep) each.
      const bool fromWorkers = items[0].revents & ZMQ_POLLIN;
      const bool fromCore = items[1].revents & ZMQ_POLLIN;
      if (fromWorkers) {
        relayBatch(workerSocket.get(), [this](ZmsgPtr message) {
          handleWorkerMessage(std::move(message));
        });
      }
      if (fromCore) {
        for (int taken = 0; taken < kRelayBatch; ++taken) {
          if (taken > 0 && (zsock_events(coreSocket.get()) & ZMQ_POLLIN) == 0) break;
          int sourceFd = -1;
          ZmsgPtr message = receiveWithSource(coreSocket.get(), &sourceFd);
          if (!message) break;
          handleCoreMessage(std::move(message), Clock::now(), sourceFd);
        }
      }
      if (fromWorkers || fromCore) continue;
      // Idle (or interrupted) pass: the PING time-out is checked only here, so
      // a steady flow of session messages also keeps the router alive.
      if (Clock::now() - lastPing >= options.pingTimeout) {
        logger.info("Shutting down server by timeout...");
        router.running = false;
      }
    } catch (const std::exception& e) {
      logger.error("Router pass failed: {0}", e.what());
    }
  }

  try {
    shutdownWorkers();
  } catch (const std::exception& e) {
    logger.error("Shutdown failed: {0}", e.what());
  }
  // Give the last answer (the "OK" to STOP) time to leave; the library's
  // default would drop it when the socket closes right after the send.
  zsock_set_linger(coreSocket.get(), millis(options.shutdownLinger));
  zmq_socket_monitor(zsock_resolve(coreSocket.get()), nullptr, 0);
  coreMonitor.reset();
  coreSocket.reset();
  zmq_socket_monitor(zsock_resolve(workerSocket.get()), nullptr, 0);
  workerMonitor.reset();
  workerSocket.reset();
  closeZap();
}

void ZmqRouter::Io::closeZap() {
  if (!zapSocket) return;
  // Unbound at once (closing alone frees the name later), so that another
  // router of this process can bind it right away.
  zsock_unbind(zapSocket.get(), "%s", kZapEndpoint);
  zapSocket.reset();
}

void ZmqRouter::Io::shutdownWorkers() {
  const auto workers = table.workers();
  std::set<int> toKill;
  for (const auto& entry : *workers) toKill.insert(entry.first);
  killForks(toKill, router.logger);
  // Reap what was killed, so that no zombie outlives the router (a parent
  // that does not reap orphans would keep them). SIGKILL is not ignorable;
  // the wait is bounded all the same. Requests in flight get no answer now:
  // the router is going away.
  const auto deadline = Clock::now() + router.options.shutdownReapTimeout;
  while (!toKill.empty() && Clock::now() < deadline) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      // Killed on purpose just now: not a fault, whatever the status says.
      logger.info("Peek up terminated process {0:d}: {1}", static_cast<int>(pid),
                  describeChildEnd(status));
      toKill.erase(pid);
      // One that had ended by itself after its close still loses its log.
      const auto worker = workers->find(pid);
      if (worker != workers->end()) workerLogs.onWorkerEnded(worker->second, status);
      table.onWorkerReaped(pid, false, Clock::now());
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    std::this_thread::sleep_for(router.options.shutdownReapInterval);
  }
  publishWorkers();
}

bool ZmqRouter::Io::reapOne() {
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid <= 0) return false;
  // A worker ends with status 0 after its session's close; anything else
  // (a failed start, a crash, a kill from outside) is worth a warning.
  logger.log(endedCleanly(status) ? spdlog::level::info : spdlog::level::warn,
             "Peek up terminated process {0:d}: {1}", static_cast<int>(pid),
             describeChildEnd(status));
  const auto workers = table.workers();
  const auto worker = workers->find(pid);
  if (worker != workers->end()) {
    credentials.forget(worker->second);
    // Before a new worker of the session can start and write its own log.
    workerLogs.onWorkerEnded(worker->second, status);
  }
  RouteActions actions = table.onWorkerReaped(pid, endedCleanly(status), Clock::now());
  publishWorkers();
  perform(std::move(actions));
  return true;
}

void ZmqRouter::Io::perform(RouteActions actions) {
  for (auto& action : actions) {
    if (!action.log.empty()) logger.warn(action.log);
    switch (action.kind) {
      case RouteAction::Kind::DeliverToWorker:
        if (!sendTo(action.peer, std::move(action.message), workerSocket.get())) {
          perform(table.onDeliveryFailed(action.peer));
        }
        break;
      case RouteAction::Kind::ReplyToSession:
        sendTo(action.peer, std::move(action.message), coreSocket.get());
        break;
      case RouteAction::Kind::AnswerEmpty:
        answerEmpty(action.peer);
        break;
      case RouteAction::Kind::StartWorker:
        startWorker(action.peer);
        break;
      case RouteAction::Kind::RemoveArea:
        removeArea(action.peer, action.area);
        break;
      case RouteAction::Kind::KillWorker:
        // Still our child (it is unreaped), so the pid cannot name another
        // process.
        kill(action.pid, SIGKILL);
        break;
      case RouteAction::Kind::Drop:
        break;
    }
  }
}

void ZmqRouter::Io::removeArea(const std::string& sessionId,
                               const std::optional<ShmArea::FileId>& file) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  if (!file || !id) return;
  // A file the core has made under the id since (its next session) stays.
  if (!ShmArea::unlinkIfSame(*id, *file)) {
    logger.warn("Can not remove the area of closed session {0}: {1}", sessionId,
                std::strerror(errno));
  }
}

void ZmqRouter::Io::startWorker(const std::string& sessionId) {
  const WorkerSpawner::Result spawned = spawner.spawn(sessionId, credentials.issue(sessionId));
  if (spawned.pid < 0) {
    credentials.forget(sessionId);
    perform(table.onWorkerStartFailed(sessionId, spawned.error));
    return;
  }
  table.onWorkerStarted(sessionId, spawned.pid, Clock::now());
  publishWorkers();
  logger.info("Run worker with pid {0:d}", static_cast<int>(spawned.pid));
}

void ZmqRouter::Io::answerEmpty(const std::string& peer) {
  ZmsgPtr answer(zmsg_new());
  zmsg_addmem(answer.get(), nullptr, 0);
  zmsg_addmem(answer.get(), nullptr, 0);
  if (!sendTo(peer, std::move(answer), coreSocket.get())) {
    logger.warn("Can not send the empty answer to core peer {0}", printable(peer));
  }
}

void ZmqRouter::Io::handleCoreMessage(ZmsgPtr message, Clock::time_point received,
                                      int sourceFd) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());
    if (identity == "1") {
      handleControl(std::move(message), received, sourceFd);
      return;
    }
    workerLogs.noteCoreMessage(identity, message.get());
    perform(table.onCoreMessage(identity, std::move(message)));
  } catch (const std::exception& e) {
    logger.warn("Drop message from core: {0}", e.what());
  }
}

void ZmqRouter::Io::noteControlConnection(int sourceFd) {
  if (controlConnections.heardOn(sourceFd)) {
    logger.warn("Control identity 1 moved to another connection; the one it left is unheard "
                "until that one ends");
  }
}

void ZmqRouter::Io::handleCoreDisconnect(ZmsgPtr event) {
  // Frames: 2 bytes event, 4 bytes value (the descriptor, host order), then
  // the endpoint.
  zframe_t* head = zmsg_first(event.get());
  if (head == nullptr || zframe_size(head) != 6) return;
  uint32_t fd = 0;
  std::memcpy(&fd, zframe_data(head) + sizeof(uint16_t), sizeof(fd));
  if (controlConnections.ended(static_cast<int>(fd)) > 0) {
    logger.warn("Control connection ended; ending the one it had taken the control identity "
                "from, so that its peer reconnects");
  }
}

void ZmqRouter::Io::handleControl(ZmsgPtr message, Clock::time_point received, int sourceFd) {
  if (zmsg_size(message.get()) < 2) {
    logger.warn("Drop control message without a command frame");
    return;
  }
  ZframePtr delimiter = popFrame(message.get());  // discarded without inspection
  ZframePtr commandFrame = popFrame(message.get());
  const std::string command = frameText(commandFrame.get());

  const std::shared_ptr<const std::string> report = std::atomic_load(&router.lastReport);
  const ControlAnswer outcome = answerControl(command, report.get());
  if (outcome.ping) lastPing = received;
  if (outcome.stop) logger.info("Shutting down server by command...");
  ZmsgPtr answer(zmsg_new());
  for (const std::string& frame : outcome.frames) {
    zmsg_addmem(answer.get(), frame.data(), frame.size());
  }
  if (!sendTo("1", std::move(answer), coreSocket.get())) {
    logger.warn("Can not answer control command {0}", printable(command));
  }
  // After the answer: the peer that asked holds the identity now.
  noteControlConnection(sourceFd);
  if (outcome.stop) router.running = false;
}

void ZmqRouter::Io::handleWorkerMessage(ZmsgPtr message) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());
    // The handshake proved the connection's session (its user name); the
    // identity it chose must be that session's worker identity, or one
    // worker could stand in for another session.
    // The user id the handler gave the connection is "<session id>/<pid>":
    // the worker process whose secret it showed.
    zframe_t* first = zmsg_first(message.get());
    const char* meta = first != nullptr ? zframe_meta(first, "User-Id") : nullptr;
    const std::string user = meta != nullptr ? meta : "";
    const size_t slash = user.find('/');
    const std::optional<SessionId> session =
        slash != std::string::npos ? SessionId::parse(user.substr(0, slash)) : std::nullopt;
    if (!session || session->workerIdentity() != identity) {
      logger.warn("Drop message from worker {0}: it authenticated as session {1}",
                  printable(identity), printable(user.substr(0, slash)));
      return;
    }
    const pid_t sender = static_cast<pid_t>(std::atoi(user.c_str() + slash + 1));
    const bool routed = table.routes(identity);
    perform(table.onWorkerMessage(identity, sender, std::move(message), Clock::now()));
    // Once its worker is routed a secret admits no other connection: a
    // second one (from the worker taken over by a crafted stream, or from a
    // process that read the secret while the worker started) could take
    // another session's worker identity before that worker connects. Until
    // then the worker may reconnect with it.
    if (!routed && table.routes(identity)) credentials.forget(session->text());
  } catch (const std::exception& e) {
    logger.warn("Drop message from worker: {0}", e.what());
  }
}

void ZmqRouter::Io::handleMonitorEvent(ZmsgPtr event) {
  // Frames: 2 bytes event, 4 bytes value (host order), then the endpoint.
  zframe_t* head = zmsg_first(event.get());
  zframe_t* address = zmsg_next(event.get());
  if (head == nullptr || zframe_size(head) != 6) return;
  uint16_t kind = 0;
  uint32_t value = 0;
  std::memcpy(&kind, zframe_data(head), sizeof(kind));
  std::memcpy(&value, zframe_data(head) + sizeof(kind), sizeof(value));
  long heldBack = 0;
  if (!refusals.admit(Clock::now(), &heldBack)) return;
  logger.warn("Refuse worker connection on {0}: handshake failed (event {1:#x}, reason {2:#x}){3}",
              address != nullptr ? printable(frameText(address)) : std::string(),
              static_cast<unsigned>(kind), static_cast<unsigned>(value), moreRefused(heldBack));
}

void ZmqRouter::Io::handleZapRequest(ZmsgPtr request) {
  // Request: version, request id, domain, address, routing id, mechanism,
  // then the mechanism's credentials (PLAIN: user name, password).
  std::vector<std::string> frames;
  for (zframe_t* frame = zmsg_first(request.get()); frame != nullptr;
       frame = zmsg_next(request.get())) {
    frames.push_back(frameText(frame));
  }
  const bool wellFormed = frames.size() >= 6 && frames[0] == "1.0";
  const bool plain = wellFormed && frames[5] == "PLAIN" && frames.size() == 8;
  const std::string user = plain ? frames[6] : std::string();
  const bool accepted = plain && credentials.accepts(user, frames[7]);
  long heldBack = 0;
  if (!accepted && refusals.admit(Clock::now(), &heldBack)) {
    logger.warn("Refuse worker connection from {0} as session {1}: {2}{3}",
                printable(wellFormed ? frames[3] : std::string()), printable(user),
                plain ? "wrong secret" : "no user name and secret", moreRefused(heldBack));
  }
  // The connection's user id names the worker process the secret was
  // issued to, so that a message from an ended worker of the session (one
  // still on its way) is never taken for its successor's.
  std::string userId;
  if (accepted) {
    for (const auto& [pid, sessionId] : *table.workers()) {
      if (sessionId == user) userId = user + "/" + std::to_string(pid);
    }
  }
  ZmsgPtr reply(zmsg_new());
  zmsg_addstr(reply.get(), "1.0");
  zmsg_addstr(reply.get(), frames.size() > 1 ? frames[1].c_str() : "");
  zmsg_addstr(reply.get(), accepted ? "200" : "400");
  zmsg_addstr(reply.get(), accepted ? "OK" : "Refused");
  zmsg_addstr(reply.get(), userId.c_str());
  zmsg_addmem(reply.get(), nullptr, 0);  // no metadata
  if (!sendMessage(std::move(reply), zapSocket.get())) {
    logger.warn("Can not answer a worker authentication request");
  }
}
