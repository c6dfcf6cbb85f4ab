#include "ZmqRouter.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ClosedAreas.h"
#include "ControlChannel.h"
#include "EndpointProbe.h"
#include "Frames.h"
#include "LogFile.h"
#include "RouteTable.h"
#include "RouterSockets.h"
#include "WorkerLogs.h"
#include "WorkerSpawner.h"
#include "WorkerSupervisor.h"

using Clock = std::chrono::steady_clock;

struct ZmqRouter::Io {
  Io(ZmqRouter& router, const std::string& logDir)
      : router(router),
        logger(*router.logger),
        table(router.options.routeLimits(), identifyArea),
        workerLogs(logDir),
        control(logger) {}

  void run();
  // Waits for, then dispatches, what one pass of the loop brings; false
  // when the loop is to end at once.
  bool pass(bool reaped);
  // One catch point per message: the handlers never throw.
  void handleCoreMessage(ZmsgPtr message, Clock::time_point received, int sourceFd);
  void handleWorkerMessage(ZmsgPtr message);
  void perform(RouteActions actions);

  // Constant after construction.
  ZmqRouter& router;
  spdlog::logger& logger;
  // Set by the constructor; closed by the router thread when the loop ends.
  std::unique_ptr<RouterSockets> sockets;

  // Used only by the router thread once it runs.
  RouteTable table;
  WorkerLogs workerLogs;
  ControlChannel control;
  std::unique_ptr<WorkerSupervisor> workers;  // set by the constructor
};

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

  io = std::make_unique<Io>(*this, logDir);
  // Takes the signals first, which also refuses a second router of this
  // process before it touches any endpoint of its own.
  io->sockets = std::make_unique<RouterSockets>(*logger, coreEndpoint, workerEndpoint,
                                                options.refusalLogInterval);
  io->workers = std::make_unique<WorkerSupervisor>(
      logger, WorkerSpawner(std::move(programPath), workerEndpoint, logDir, options.sandbox),
      io->table, io->workerLogs, io->sockets->auth(), status,
      options.shutdownReapTimeout, options.shutdownReapInterval);
  io->workers->publish();
  logger->info("Run router with zeromq endpoint {0} {1}", coreEndpoint, workerEndpoint);
  logger->info("{0}", sandbox::describeSupport(options.sandbox));
}

ZmqRouter::~ZmqRouter() {
  running = false;
  if (routerThread.joinable()) routerThread.join();
  status.stop();
}

void ZmqRouter::start() {
  running = true;
  routerThread = std::thread([this] { io->run(); });
  status.start();
  std::cout << "Router thread was started" << std::endl;
}

void ZmqRouter::wait() {
  if (routerThread.joinable()) routerThread.join();
  // The status thread may be sampling; stop it before anything it reads can
  // go away with the process.
  status.stop();
}

std::unique_ptr<StatusReportMessage> ZmqRouter::createStatusReport() {
  return status.createReport();
}

// ---- The router thread ----------------------------------------------------------

void ZmqRouter::Io::run() {
  control.startClock(Clock::now());
  while (router.running) {
    // Nothing escapes the thread: a pass that fails (out of memory) is
    // logged and the loop goes on with the next message.
    try {
      // One child per pass; while children are being reaped the passes do not
      // wait, so several ending at once are all reaped promptly.
      std::optional<RouteActions> reaped = workers->reapOne();
      if (reaped) perform(std::move(*reaped));
      const Clock::time_point now = Clock::now();
      perform(table.onTick(now));
      sockets->auth().reportHeldBack(now);
      if (!pass(reaped.has_value())) break;
    } catch (const std::exception& e) {
      logger.error("Router pass failed: {0}", e.what());
    }
  }
  workers->shutdown();
  sockets->close(router.options.shutdownLinger);
}

bool ZmqRouter::Io::pass(bool reaped) {
  const std::optional<RouterSockets::Ready> ready = sockets->poll(
      reaped ? std::chrono::milliseconds(0)
             : std::chrono::duration_cast<std::chrono::milliseconds>(router.options.pollPeriod));
  if (!ready) return false;
  if (ready->termination != 0) {
    logger.info("Shutting down server by signal {0:d}...", ready->termination);
    router.running = false;
    return false;
  }
  // A handshake waits for its answer: it goes before the sockets.
  if (ready->authRequest) {
    sockets->auth().answerRequest(*table.workers());
    return true;
  }
  if (ready->failedHandshake) {
    sockets->auth().noteFailedHandshake();
    return true;
  }
  if (ready->coreDisconnect) {
    control.noteDisconnect(sockets->coreDisconnects());
    return true;
  }
  // The worker socket goes first when both have input. Each takes what it
  // already holds, up to a batch, before the loop polls again: under load
  // messages queue up, and one poll per message costs a system call (and
  // often a sleep) each.
  if (ready->workers) {
    sockets->takeFromWorkers([this](ZmsgPtr message) { handleWorkerMessage(std::move(message)); });
  }
  if (ready->core) {
    sockets->takeFromCore([this](ZmsgPtr message, int sourceFd) {
      handleCoreMessage(std::move(message), Clock::now(), sourceFd);
    });
  }
  if (ready->workers || ready->core) return true;
  // Idle (or interrupted) pass: the PING time-out is checked only here, so a
  // steady flow of session messages also keeps the router alive.
  if (control.pingTimedOut(Clock::now(), router.options.pingTimeout)) {
    logger.info("Shutting down server by timeout...");
    router.running = false;
  }
  return true;
}

void ZmqRouter::Io::perform(RouteActions actions) {
  for (auto& action : actions) {
    if (!action.log.empty()) logger.warn(action.log);
    switch (action.kind) {
      case RouteAction::Kind::DeliverToWorker:
        if (!sendTo(action.peer, std::move(action.message), sockets->worker())) {
          perform(table.onDeliveryFailed(action.peer));
        }
        break;
      case RouteAction::Kind::ReplyToSession:
        sendTo(action.peer, std::move(action.message), sockets->core());
        break;
      case RouteAction::Kind::AnswerEmpty:
        if (!sendTo(action.peer, emptyAnswer(), sockets->core())) {
          logger.warn("Can not send the empty answer to core peer {0}", printable(action.peer));
        }
        break;
      case RouteAction::Kind::StartWorker:
        perform(workers->start(action.peer));
        break;
      case RouteAction::Kind::RemoveArea:
        removeClosedArea(logger, action.peer, action.area);
        break;
      case RouteAction::Kind::KillWorker:
        workers->kill(action.pid);
        break;
      case RouteAction::Kind::Drop:
        break;
    }
  }
}

void ZmqRouter::Io::handleCoreMessage(ZmsgPtr message, Clock::time_point received,
                                      int sourceFd) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());
    if (identity == "1") {
      if (control.handle(sockets->core(), std::move(message), received, sourceFd,
                         router.status.lastReport().get())) {
        router.running = false;
      }
      return;
    }
    workerLogs.noteCoreMessage(identity, message.get());
    perform(table.onCoreMessage(identity, std::move(message)));
  } catch (const std::exception& e) {
    logger.warn("Drop message from core: {0}", e.what());
  }
}

void ZmqRouter::Io::handleWorkerMessage(ZmsgPtr message) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());
    const std::optional<WorkerAuthenticator::Sender> sender =
        sockets->auth().senderOf(identity, message.get());
    if (!sender) return;
    const bool routed = table.routes(identity);
    perform(table.onWorkerMessage(identity, sender->pid, std::move(message), Clock::now()));
    // Once its worker is routed a secret admits no other connection: a
    // second one (from the worker taken over by a crafted stream, or from a
    // process that read the secret while the worker started) could take
    // another session's worker identity before that worker connects. Until
    // then the worker may reconnect with it.
    if (!routed && table.routes(identity)) sockets->auth().forget(sender->session.text());
  } catch (const std::exception& e) {
    logger.warn("Drop message from worker: {0}", e.what());
  }
}
