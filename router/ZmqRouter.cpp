#include "ZmqRouter.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "StatusReport.h"

namespace {

// Production timing.
constexpr int kPollTimeoutMs = 1000;
// Shut down after MORE than this many whole wall-clock seconds without PING.
constexpr time_t kPingTimeoutSeconds = 15;
constexpr auto kStatusPeriod = std::chrono::seconds(5);
// How long the router waits, at shutdown, for killed workers to be reaped
// and for its last answer (the "OK" to STOP) to leave the core socket.
constexpr int kShutdownReapMs = 2000;
constexpr int kShutdownLingerMs = 2000;

// ---- Signals ------------------------------------------------------------------
// SIGTERM, SIGINT and SIGCHLD write one byte into a process-wide pipe that the
// router loop polls beside its sockets: a termination signal shuts the router
// down, an ended child is reaped at once instead of after an idle second.
// The pipe is created once and never closed, so a late signal never writes
// to a stale descriptor.
int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_terminationSignal = 0;

extern "C" void onSignal(int signo) {
  const int savedErrno = errno;
  if (signo != SIGCHLD) g_terminationSignal = signo;
  const char byte = 1;
  ssize_t ignored = write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = savedErrno;
}

void installSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_signalPipe[0] = g_signalPipe[1] = -1;
    }
  });
  if (g_signalPipe[1] < 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

// Empties the signal pipe; returns the termination signal seen, or 0.
int takeSignal() {
  char buffer[64];
  while (read(g_signalPipe[0], buffer, sizeof(buffer)) > 0) {
  }
  return g_terminationSignal;
}

// ---- Frames -------------------------------------------------------------------

std::string frameText(zframe_t* frame) {
  if (frame == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

// Identity text for the log: printable ASCII as is, anything else in hex
// (the library's generated identities start with a zero byte).
std::string printable(const std::string& bytes) {
  if (bytes.empty()) return "<empty>";
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7e) {
      static const char kDigits[] = "0123456789abcdef";
      std::string hex = "0x";
      for (unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
      }
      return hex;
    }
  }
  return bytes;
}

ZframePtr popFrame(zmsg_t* message) { return ZframePtr(zmsg_pop(message)); }

bool sendMessage(ZmsgPtr message, zsock_t* socket) {
  zmsg_t* raw = message.release();
  if (zmsg_send(&raw, socket) != 0) {
    zmsg_destroy(&raw);
    return false;
  }
  return true;
}

// The first part of a log line in the logger's default layout, for the one
// line a forked child writes after a failed exec. Prepared before the fork,
// because the child may only make async-signal-safe calls.
std::string logLinePrefix() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm local {};
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer),
                "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [basic_logger] [info] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

// ---- Free helpers -------------------------------------------------------------

bool isSessionId(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value < INT_MAX && text != "1";
}

std::string workerIdentityOf(const std::string& sessionId) {
  return std::to_string(std::stoll(sessionId) + 1);
}

void killForks(const std::set<int>& forks, const std::shared_ptr<spdlog::logger>& logger) {
  for (int pid : forks) {
    logger->info("Kill child process {0:d}", pid);
    kill(pid, SIGKILL);
  }
}

// ---- ZmqRouter ----------------------------------------------------------------

ZmqRouter::ZmqRouter(std::string programPath, std::string coreEndpoint,
                     std::string workerEndpoint, std::string logDir)
    : programPath(std::move(programPath)),
      coreEndpoint(std::move(coreEndpoint)),
      workerEndpoint(std::move(workerEndpoint)),
      logDir(std::move(logDir)) {
  // Not registered with the library: the name stays "basic_logger" and a
  // second router in one process (tests) does not clash with the first.
  auto sink =
      std::make_shared<spdlog::sinks::basic_file_sink_st>(this->logDir + "/router.log", true);
  logger = std::make_shared<spdlog::logger>("basic_logger", std::move(sink));

  // The socket library would otherwise install its own SIGINT/SIGTERM
  // handler when the first socket is created; the router handles them.
  zsys_handler_set(nullptr);
  coreSocket.reset(zsock_new_router(this->coreEndpoint.c_str()));
  if (!coreSocket) {
    logger->info("Can not create router socket on {0}", this->coreEndpoint);
    logger->flush();
    throw std::runtime_error("can not create router socket on " + this->coreEndpoint);
  }
  workerSocket.reset(zsock_new_router(this->workerEndpoint.c_str()));
  if (!workerSocket) {
    logger->info("Can not create router socket on {0}", this->workerEndpoint);
    logger->flush();
    throw std::runtime_error("can not create router socket on " + this->workerEndpoint);
  }
  installSignalHandlers();
  logger->info("Run router with zeromq endpoint {0} {1}", this->coreEndpoint,
               this->workerEndpoint);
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
  std::set<int> forksCopy;
  std::map<int, std::string> sessionsCopy;
  {
    std::lock_guard<std::mutex> lock(forksMutex);
    forksCopy = forks;
    sessionsCopy = pidSessions;
  }
  return buildStatusReport(forksCopy, sessionsCopy);
}

void ZmqRouter::_runStat() {
  std::unique_lock<std::mutex> lock(statMutex);
  while (!statStop) {
    if (statWake.wait_for(lock, kStatusPeriod, [this] { return statStop; })) break;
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

void ZmqRouter::_run() {
  lastPing = std::time(nullptr);
  zmq_pollitem_t items[3] = {
      {zsock_resolve(workerSocket.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(coreSocket.get()), 0, ZMQ_POLLIN, 0},
      {nullptr, g_signalPipe[0], ZMQ_POLLIN, 0},
  };
  const int itemCount = g_signalPipe[0] >= 0 ? 3 : 2;

  while (running) {
    // Nothing escapes the thread: a pass that fails (out of memory) is
    // logged and the loop goes on with the next message.
    try {
      // One child per pass; while children are being reaped the passes do not
      // wait, so several ending at once are all reaped promptly.
      const bool reaped = reapOne();

      for (auto& item : items) item.revents = 0;
      const int ready = zmq_poll(items, itemCount, reaped ? 0 : kPollTimeoutMs);
      if (ready < 0 && errno == ETERM) break;

      if (itemCount == 3 && (items[2].revents & ZMQ_POLLIN)) {
        const int signo = takeSignal();
        if (signo != 0) {
          logger->info("Shutting down server by signal {0:d}...", signo);
          running = false;
          break;
        }
      }
      // The worker socket goes first when both have input.
      if (items[0].revents & ZMQ_POLLIN) {
        ZmsgPtr message(zmsg_recv(workerSocket.get()));
        if (message) handleWorkerMessage(std::move(message));
        continue;
      }
      if (items[1].revents & ZMQ_POLLIN) {
        ZmsgPtr message(zmsg_recv(coreSocket.get()));
        const time_t received = std::time(nullptr);
        if (message) handleCoreMessage(std::move(message), received);
        continue;
      }
      // Idle (or interrupted) pass: the PING time-out is checked only here, so
      // a steady flow of session messages also keeps the router alive.
      if (std::time(nullptr) - lastPing > kPingTimeoutSeconds) {
        logger->info("Shutting down server by timeout...");
        running = false;
      }
    } catch (const std::exception& e) {
      logger->info("Router pass failed: {0}", e.what());
    }
  }

  try {
    shutdownWorkers();
  } catch (const std::exception& e) {
    logger->info("Shutdown failed: {0}", e.what());
  }
  // Give the last answer (the "OK" to STOP) time to leave; the library's
  // default would drop it when the socket closes right after the send.
  zsock_set_linger(coreSocket.get(), kShutdownLingerMs);
  coreSocket.reset();
  workerSocket.reset();
}

void ZmqRouter::shutdownWorkers() {
  std::set<int> toKill;
  {
    std::lock_guard<std::mutex> lock(forksMutex);
    toKill = forks;
  }
  killForks(toKill, logger);
  // Reap what was killed, so that no zombie outlives the router (a parent
  // that does not reap orphans would keep them). SIGKILL is not ignorable;
  // the wait is bounded all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownReapMs);
  while (!toKill.empty() && std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      logger->info("Peek up terminated process {0:d}", static_cast<int>(pid));
      toKill.erase(pid);
      std::lock_guard<std::mutex> lock(forksMutex);
      forks.erase(pid);
      pidSessions.erase(pid);
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ZmqRouter::reapOne() {
  const pid_t pid = waitpid(-1, nullptr, WNOHANG);
  if (pid <= 0) return false;
  logger->info("Peek up terminated process {0:d}", static_cast<int>(pid));
  std::string sessionId;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(forksMutex);
    forks.erase(pid);
    const auto it = pidSessions.find(pid);
    if (it != pidSessions.end()) {
      sessionId = it->second;
      known = true;
      pidSessions.erase(it);
    }
  }
  if (known) settleEndedWorker(pid, sessionId);
  return true;
}

void ZmqRouter::settleEndedWorker(pid_t pid, const std::string& sessionId) {
  const auto pending = pendingRequests.find(sessionId);
  if (pending != pendingRequests.end() && pending->second.pid == pid) {
    // It never said hello (the exec failed or it died first): without an
    // answer the core's session peer would wait forever.
    logger->info("Worker {0:d} of session {1} ended before its hello; answering its request empty",
                 static_cast<int>(pid), sessionId);
    pendingRequests.erase(pending);
    answerEmpty(sessionId);
    return;
  }
  const auto route = sessionRoutes.find(sessionId);
  if (route != sessionRoutes.end() && route->second.pid == pid) {
    for (int i = 0; i < route->second.inFlight; ++i) {
      logger->info("Worker {0:d} of session {1} ended with a request unanswered; answering it empty",
                   static_cast<int>(pid), sessionId);
      answerEmpty(sessionId);
    }
    // A later message for the session starts a fresh worker.
    workerRoutes.erase(route->second.workerIdentity);
    sessionRoutes.erase(route);
  }
}

void ZmqRouter::answerEmpty(const std::string& sessionId) {
  ZmsgPtr answer(zmsg_new());
  zmsg_addmem(answer.get(), sessionId.data(), sessionId.size());
  zmsg_addmem(answer.get(), nullptr, 0);
  zmsg_addmem(answer.get(), nullptr, 0);
  if (!sendMessage(std::move(answer), coreSocket.get())) {
    logger->info("Can not send the empty answer to session {0}", sessionId);
  }
}

void ZmqRouter::handleCoreMessage(ZmsgPtr message, time_t received) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());
    if (identity == "1") {
      handleControl(std::move(message), received);
      return;
    }
    if (!isSessionId(identity)) {
      logger->info("Drop message from core peer {0}: its identity is not a session id",
                   printable(identity));
      return;
    }
    // A session message must reach the worker's REQ socket as an empty
    // delimiter and a payload; anything else would stall the session.
    zframe_t* delimiter = zmsg_first(message.get());
    if (zmsg_size(message.get()) < 2 || zframe_size(delimiter) != 0) {
      logger->info("Drop message of session {0}: expected an empty delimiter and a payload frame",
                   identity);
      return;
    }
    const auto route = sessionRoutes.find(identity);
    if (route != sessionRoutes.end()) {
      if (zmsg_pushmem(message.get(), route->second.workerIdentity.data(),
                       route->second.workerIdentity.size()) == 0 &&
          sendMessage(std::move(message), workerSocket.get())) {
        ++route->second.inFlight;
      }
      return;
    }
    if (pendingRequests.count(identity) != 0) {
      logger->info("Drop message of session {0}: its worker has not said hello yet", identity);
      return;
    }
    startWorker(identity, std::move(message));
  } catch (const std::exception& e) {
    logger->info("Drop message from core: {0}", e.what());
  }
}

void ZmqRouter::handleControl(ZmsgPtr message, time_t received) {
  if (zmsg_size(message.get()) < 2) {
    logger->info("Drop control message without a command frame");
    return;
  }
  ZframePtr delimiter = popFrame(message.get());  // discarded without inspection
  ZframePtr commandFrame = popFrame(message.get());
  const std::string command = frameText(commandFrame.get());

  ZmsgPtr answer(zmsg_new());
  zmsg_addstr(answer.get(), "1");
  zmsg_addmem(answer.get(), nullptr, 0);
  bool stop = false;
  if (command == "PING") {
    zmsg_addstr(answer.get(), "PONG");
    const std::shared_ptr<const std::string> report = std::atomic_load(&lastReport);
    if (report) zmsg_addmem(answer.get(), report->data(), report->size());
    lastPing = received;
  } else if (command == "STOP") {
    logger->info("Shutting down server by command...");
    zmsg_addstr(answer.get(), "OK");
    stop = true;
  }
  if (!sendMessage(std::move(answer), coreSocket.get())) {
    logger->info("Can not answer control command {0}", printable(command));
  }
  if (stop) running = false;
}

void ZmqRouter::handleWorkerMessage(ZmsgPtr message) {
  try {
    ZframePtr identityFrame = popFrame(message.get());
    const std::string identity = frameText(identityFrame.get());

    const auto routed = workerRoutes.find(identity);
    if (routed != workerRoutes.end()) {
      const std::string& sessionId = routed->second;
      if (zmsg_size(message.get()) == 0) {
        logger->info("Drop empty message from worker {0}", printable(identity));
        return;
      }
      auto route = sessionRoutes.find(sessionId);
      if (zmsg_pushmem(message.get(), sessionId.data(), sessionId.size()) == 0 &&
          sendMessage(std::move(message), coreSocket.get()) && route != sessionRoutes.end() &&
          route->second.inFlight > 0) {
        --route->second.inFlight;
      }
      return;
    }

    // Not routed: this must be a hello (identity, delimiter, session id).
    if (zmsg_size(message.get()) < 2) {
      logger->info("Drop message from worker {0}: a hello needs a session id frame",
                   printable(identity));
      return;
    }
    ZframePtr delimiter = popFrame(message.get());
    ZframePtr sessionFrame = popFrame(message.get());
    const std::string sessionId = frameText(sessionFrame.get());
    const auto pending = pendingRequests.find(sessionId);
    if (pending == pendingRequests.end()) {
      logger->info("Drop hello from worker {0} for session {1}: no request is pending",
                   printable(identity), printable(sessionId));
      return;
    }
    const std::string expected = workerIdentityOf(sessionId);
    if (identity != expected) {
      logger->info("Drop hello from worker {0} for session {1}: its identity should be {2}",
                   printable(identity), sessionId, expected);
      return;
    }

    Route route;
    route.workerIdentity = identity;
    route.pid = pending->second.pid;
    ZmsgPtr first = std::move(pending->second.message);
    pendingRequests.erase(pending);
    if (zmsg_pushmem(first.get(), identity.data(), identity.size()) == 0 &&
        sendMessage(std::move(first), workerSocket.get())) {
      route.inFlight = 1;
    }
    workerRoutes[identity] = sessionId;
    sessionRoutes[sessionId] = std::move(route);
  } catch (const std::exception& e) {
    logger->info("Drop message from worker: {0}", e.what());
  }
}

void ZmqRouter::startWorker(const std::string& sessionId, ZmsgPtr message) {
  // Everything the child needs is prepared before the fork: between fork and
  // exec the child of this multi-threaded process may only make
  // async-signal-safe calls.
  const std::string logPath = logDir + "/router.log";
  const std::string prefix = logLinePrefix() + "Can not run program: ";
  const pid_t routerPid = getpid();
  sigset_t noSignals;
  sigemptyset(&noSignals);

  const pid_t pid = fork();
  if (pid == 0) {
    // Child. Die with the router thread, whatever ends it (even SIGKILL),
    // so that no worker outlives the router; if the router already died
    // before this took effect, give up now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != routerPid) _exit(1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &noSignals, nullptr);
    // The worker needs none of the router's descriptors (its log file,
    // sockets, pipes); they close at the exec, and stay open for the
    // failure line below if the exec fails.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execl(programPath.c_str(), programPath.c_str(), sessionId.c_str(), workerEndpoint.c_str(),
          logDir.c_str(), static_cast<char*>(nullptr));
    // The exec failed. Write the line straight to the file: the inherited
    // logger buffers the router's own unwritten lines, which must not be
    // written twice. The router's file is in append mode, so neither
    // writer overwrites the other.
    const int error = errno;
    const char* text = strerrordesc_np(error);
    if (text == nullptr) text = "Unknown error";
    const int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      writeAll(fd, prefix.data(), prefix.size());
      writeAll(fd, text, std::strlen(text));
      writeAll(fd, "\n", 1);
      close(fd);
    }
    _exit(1);
  }
  if (pid < 0) {
    const int error = errno;
    logger->info("Can not start a worker for session {0}: {1}", sessionId, std::strerror(error));
    answerEmpty(sessionId);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(forksMutex);
    forks.insert(pid);
    pidSessions[pid] = sessionId;
  }
  PendingRequest pending;
  pending.message = std::move(message);
  pending.pid = pid;
  pendingRequests[sessionId] = std::move(pending);
  logger->info("Run worker with pid {0:d}", static_cast<int>(pid));
}
