/*
 * Supplies the client's transport and process plumbing around a router. The frame helpers move
 * multipart messages between dealer sockets and string vectors, and an optional interrupt
 * descriptor can cut a wait short. RouterProcess forks and execs the transcoder in router mode on
 * endpoints inside the private run directory from makeLocalRouterConfig, then reaps it and watches
 * its worker children through /proc; removeRunDirectory cleans that directory up afterwards.
 * ControlPeer and Pinger speak for control identity "1" and SessionPeer for one session, which
 * counts the requests still owed an answer so that a close is sent only when the worker can take
 * it. Request builders and LatencyRecorder's statistics complete the set.
 */
#include "CoreClient.h"

#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "ProcInfo.h"

namespace coreclient {

namespace {

ZsockPtr newDealer(const std::string& identity, const std::string& endpoint) {
  // The library's own SIGINT/SIGTERM handler would make waits return early;
  // the client keeps the default behaviour of those signals.
  zsys_handler_set(nullptr);
  // Failures throw instead of returning null, so every caller gets a connected socket.
  ZsockPtr socket(zsock_new(ZMQ_DEALER));
  if (!socket) throw std::runtime_error("can not create a socket");
  // Without an identity the router sees one the library generates.
  if (!identity.empty()) zsock_set_identity(socket.get(), identity.c_str());
  // Nothing queued for a dead router should hold up the client's exit.
  zsock_set_linger(socket.get(), 0);
  // The "%s" format keeps a '%' inside the endpoint from being read as a format directive.
  if (zsock_connect(socket.get(), "%s", endpoint.c_str()) != 0) {
    throw std::runtime_error("can not connect to " + endpoint);
  }
  return socket;
}

}  // namespace

// ---- Frames ---------------------------------------------------------------------

bool interruptPending(int interruptFd) {
  // A negative descriptor means there is no interrupt source.
  if (interruptFd < 0) return false;
  pollfd item = {interruptFd, POLLIN, 0};
  // The zero time-out only reports an interrupt that is already pending, without waiting.
  return ::poll(&item, 1, 0) > 0 && (item.revents & POLLIN) != 0;
}

bool waitReadable(zsock_t* socket, std::chrono::milliseconds timeout, int interruptFd) {
  // The second item polls a plain file descriptor, which is why its socket field is null; without
  // a descriptor only the first item is passed.
  zmq_pollitem_t items[2] = {{zsock_resolve(socket), 0, ZMQ_POLLIN, 0},
                             {nullptr, interruptFd, ZMQ_POLLIN, 0}};
  const int count = interruptFd >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    items[0].revents = items[1].revents = 0;
    // The time left is recomputed each round and clamped at zero, so a retry after a signal
    // neither waits past the deadline nor hands zmq_poll a negative, endless time-out.
    const int rc = zmq_poll(items, count, std::max<long>(0, left.count()));
    // A pending interrupt wins even when the socket is readable too, so the caller stops instead
    // of taking a message.
    if (rc > 0) return (items[1].revents & ZMQ_POLLIN) == 0;
    if (rc == 0) return false;
    // Only EINTR is retried; any other poll error reads as nothing to receive.
    if (errno != EINTR) return false;
  }
}

std::optional<std::vector<std::string>> receiveFrames(zsock_t* socket,
                                                      std::chrono::milliseconds timeout,
                                                      int interruptFd) {
  if (!waitReadable(socket, timeout, interruptFd)) return std::nullopt;
  // Receives every part of one multipart message; nullopt when the receive fails.
  ZmsgPtr message(zmsg_recv(socket));
  if (!message) return std::nullopt;
  std::vector<std::string> frames;
  for (zframe_t* f = zmsg_first(message.get()); f != nullptr; f = zmsg_next(message.get())) {
    // Frames are copied as bytes with their sizes, so binary payloads and empty frames come
    // through whole.
    frames.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
  }
  return frames;
}

bool sendFrames(zsock_t* socket, const std::vector<std::string>& frames) {
  ZmsgPtr message(zmsg_new());
  for (const std::string& f : frames) zmsg_addmem(message.get(), f.data(), f.size());
  // zmsg_send takes the message and clears the pointer on success, so the smart pointer gives it
  // up first to avoid a double free; on failure the message is still held here and is destroyed by
  // hand.
  zmsg_t* raw = message.release();
  if (zmsg_send(&raw, socket) != 0) {
    zmsg_destroy(&raw);
    return false;
  }
  return true;
}

// ---- Router process -------------------------------------------------------------

namespace {

constexpr const char* kCoreSocketName = "core.ipc";
constexpr const char* kWorkerSocketName = "worker.ipc";

}  // namespace

RouterConfig makeLocalRouterConfig(const std::string& transcoderPath, const std::string& baseDir,
                                   const std::string& logDir) {
  // create_directories succeeds when the directory already exists and throws on any other failure.
  std::filesystem::create_directories(baseDir);
  if (!logDir.empty()) std::filesystem::create_directories(logDir);
  std::string dirTemplate = baseDir + "/router-XXXXXX";
  // mkdtemp replaces the six X's in place, which is why the string's own buffer is passed; the
  // directory it creates is new for each router.
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    throw std::runtime_error("can not create a directory under " + baseDir);
  }
  RouterConfig config;
  config.transcoderPath = transcoderPath;
  config.coreEndpoint = "ipc://" + dirTemplate + "/" + kCoreSocketName;
  config.workerEndpoint = "ipc://" + dirTemplate + "/" + kWorkerSocketName;
  // Without a log directory the logs go into the run directory, which removeRunDirectory then
  // treats specially.
  config.logDir = logDir.empty() ? dirTemplate : logDir;
  config.runDir = dirTemplate;
  return config;
}

bool removeRunDirectory(const RouterConfig& config, bool keepLogs) {
  if (config.runDir.empty()) return true;
  const std::filesystem::path dir(config.runDir);
  std::error_code ec;
  bool removed = true;
  // The socket files are removed first and one at a time, so a failure on either is reported even
  // when the logs are kept.
  for (const char* name : {kCoreSocketName, kWorkerSocketName}) {
    // Removing a file that does not exist is not an error, so a router that never created its
    // sockets still counts as cleaned up.
    std::filesystem::remove(dir / name, ec);
    if (ec) removed = false;
  }
  // Logs kept inside the run directory keep that directory and everything else in it.
  if (keepLogs && std::filesystem::path(config.logDir) == dir) return removed;
  // Otherwise the whole directory goes, including any logs written there.
  std::filesystem::remove_all(dir, ec);
  return removed && !ec;
}

std::string siblingTranscoderPath() {
  std::error_code ec;
  // Resolves this program's own path through /proc, so it works however the program was started;
  // any failure gives an empty string.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  const auto candidate = self.parent_path() / "transcoder";
  // The sibling is returned only when this process may execute it.
  if (access(candidate.c_str(), X_OK) != 0) return std::string();
  return candidate.string();
}

RouterProcess::RouterProcess(RouterConfig config) : config_(std::move(config)) {}

RouterProcess::~RouterProcess() {
  // A router still owned here is killed outright and reaped, so it leaves no child or zombie
  // behind; once waitExit has reaped it, nothing is sent.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool RouterProcess::start() {
  const std::string& program = config_.transcoderPath;
  const std::string word = "router";
  const pid_t parent = getpid();
  // Opened here, where a failure can be reported; the child only moves it.
  const std::string console = consolePath();
  const int consoleFd =
      ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (consoleFd < 0) return false;
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    ::close(consoleFd);
    return false;
  }
  // A failed fork leaves pid_ at -1, which start reports as false and every other method treats as
  // no router.
  pid_ = fork();
  if (pid_ == 0) {
    // A router left behind by a crashed client ends by its PING time-out;
    // one left behind by a killed client need not wait that long.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Closes the race in which the client died before prctl ran: the death signal would never
    // arrive, so the child quits at once.
    if (getppid() != parent) _exit(127);
    // Out of the terminal's foreground group: Ctrl-C is for the client,
    // which closes its sessions and then stops the router.
    setpgid(0, 0);
    // Descriptors made by dup2 do not carry O_CLOEXEC, so standard input, output and error survive
    // the exec while the originals are closed by it.
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(consoleFd, STDOUT_FILENO) < 0 ||
        dup2(consoleFd, STDERR_FILENO) < 0) {
      _exit(127);
    }
    const std::string& argv0 = config_.argv0.empty() ? program : config_.argv0;
    // The router's arguments are the word "router", the core endpoint, the worker endpoint and the
    // log directory; argv0 only changes the name the process is given.
    execl(program.c_str(), argv0.c_str(), word.c_str(), config_.coreEndpoint.c_str(),
          config_.workerEndpoint.c_str(), config_.logDir.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; start has already returned true by then, so the failure shows
    // up later as exit status 127 in waitExit.
    _exit(127);
  }
  ::close(consoleFd);
  ::close(nullFd);
  // True means the fork succeeded, not that the exec did.
  return pid_ > 0;
}

int RouterProcess::waitExit(std::chrono::milliseconds timeout) {
  // Returns the exit status only for a normal exit, and -1 for no router, death by a signal, a
  // time-out or a waitpid error.
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    // WNOHANG with a 10 ms sleep between tries polls until the deadline; a zero time-out checks
    // once.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the status is cached, and later calls return it without calling waitpid
      // again.
      reaped_ = true;
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      break;
    }
    if (r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Example: a router ended by SIGTERM leaves signal_ at 15 and gives -1; one that exited with
  // status 0 gives 0.
  return reaped_ && signal_ == 0 ? status_ : -1;
}

bool RouterProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // A router that has exited is reaped here, so its status is kept and it stops counting as
  // running.
  return waitExit(std::chrono::milliseconds(0)) == -1 && !reaped_;
}

void RouterProcess::signal(int signo) {
  // Nothing is sent after reaping, because the pid may by then belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

namespace {

// Whether a process other than a zombie has `parent` as its parent.
bool hasLiveChild(pid_t parent) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries made entirely of digits are process ids; names such as "self" fail the end
    // check.
    if (end == entry->d_name || *end != '\0') continue;
    util::procinfo info{};
    // Entries that can not be read, as for a process that ended during the scan, are skipped.
    if (util::get_proc_info(static_cast<int>(pid), &info) == 0 && info.ppid == parent &&
        info.state != 'Z' && info.state != 'X') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool RouterProcess::waitForWorkersToEnd(std::chrono::milliseconds timeout) {
  // With no router, or one already reaped, there are no workers to wait for.
  if (pid_ <= 0 || reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms and gives false when a worker still lives at the deadline.
  while (hasLiveChild(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- Control peer ---------------------------------------------------------------

ControlPeer::ControlPeer(const std::string& coreEndpoint)
    : socket_(newDealer("1", coreEndpoint)) {}

ControlPeer::~ControlPeer() = default;

std::optional<std::vector<std::string>> ControlPeer::exchange(
    const std::vector<std::string>& frames, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A late answer to an earlier command that timed out must not be taken
  // for this one's.
  while (waitReadable(socket_.get(), std::chrono::milliseconds(0))) {
    receiveFrames(socket_.get(), std::chrono::milliseconds(0));
  }
  if (!sendFrames(socket_.get(), frames)) return std::nullopt;
  return receiveFrames(socket_.get(), timeout);
}

std::optional<std::vector<std::string>> ControlPeer::command(const std::string& word,
                                                             std::chrono::milliseconds timeout) {
  auto frames = exchange({std::string(), word}, timeout);
  if (!frames || frames->empty() || !(*frames)[0].empty()) return std::nullopt;
  frames->erase(frames->begin());
  return frames;
}

std::optional<PingAnswer> ControlPeer::ping(std::chrono::milliseconds timeout) {
  // The first answer is taken as it comes: anything other than PONG, including a late answer to an
  // earlier command, gives nullopt.
  auto frames = command("PING", timeout);
  if (!frames || frames->empty() || (*frames)[0] != "PONG") return std::nullopt;
  PingAnswer answer;
  if (frames->size() >= 2) {
    if (!answer.report.ParseFromString((*frames)[1])) return std::nullopt;
    answer.hasReport = true;
  }
  return answer;
}

bool ControlPeer::stop(std::chrono::milliseconds timeout) {
  auto frames = command("STOP", timeout);
  // True only when the first frame after the delimiter is "OK".
  return frames && !frames->empty() && (*frames)[0] == "OK";
}

Pinger::Pinger(ControlPeer& control, std::chrono::milliseconds period)
    : control_(control), period_(period), thread_(&Pinger::run, this) {}

Pinger::~Pinger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<StatusReportMessage> Pinger::lastReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastReport_;
}

int Pinger::failures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void Pinger::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    std::optional<PingAnswer> answer;
    try {
      // Each ping waits at most 2000 ms, so the gap between pings is the ping's time plus
      // `period`.
      answer = control_.ping(std::chrono::milliseconds(2000));
    } catch (const std::exception&) {
    }
    lock.lock();
    if (!answer) {
      ++failures_;
    } else if (answer->hasReport) {
      lastReport_ = answer->report;
    }
    wake_.wait_for(lock, period_, [this] { return stop_; });
  }
}

// ---- Session peers ------------------------------------------------------------

namespace {

// The session an area belongs to, from its file name.
std::optional<SessionId> areaSession(const ShmArea& area) {
  // The area's file name is its session id; a name that does not parse gives nullopt.
  return SessionId::parse(std::filesystem::path(area.path()).filename().string());
}

}  // namespace

void RemoveAreaFile::operator()(ShmArea* area) const {
  const std::optional<SessionId> id = areaSession(*area);
  // The file is unlinked only when its name parses as a session id; the ShmArea object is deleted
  // either way.
  if (id) ShmArea::unlinkIfSame(*id, area->fileId());
  delete area;
}

CreatedArea createArea(const std::string& sessionId, size_t size) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  if (!id) {
    throw std::runtime_error("can not create an area for \"" + sessionId + "\": not a session id");
  }
  std::string error;
  // create reports its failure through `error`, and the area it returns is handed over to a
  // CreatedArea.
  CreatedArea area(ShmArea::create(*id, &error, static_cast<int64_t>(size)).release());
  if (area) return area;
  struct stat st {};
  // lstat sees an existing area file, even a dangling symbolic link, and reports the session as
  // busy; any other failure is reported with create's own message.
  if (::lstat(id->areaPath().c_str(), &st) == 0) {
    throw std::runtime_error("session " + id->text() + " is in use: " + id->areaPath() +
                             " exists (a transcode running on it, or left by one that was "
                             "killed); choose another session id");
  }
  throw std::runtime_error(error);
}

SessionPeer::SessionPeer(const std::string& coreEndpoint, const std::string& sessionId)
    : sessionId_(sessionId), socket_(newDealer(sessionId, coreEndpoint)) {}

SessionPeer::~SessionPeer() = default;

bool SessionPeer::sendRaw(const std::vector<std::string>& framesAfterIdentity) {
  if (!sendFrames(socket_.get(), framesAfterIdentity)) return false;
  // owed_ counts requests sent and not yet answered; it grows only when the send succeeded.
  ++owed_;
  return true;
}

bool SessionPeer::send(const TranscoderMessage& request) {
  std::string payload;
  // A request that fails to serialize is not sent and owes nothing.
  if (!request.SerializeToString(&payload)) return false;
  // An empty delimiter frame goes first, then the serialized request.
  return sendRaw({std::string(), payload});
}

std::optional<std::vector<std::string>> SessionPeer::receiveRaw(std::chrono::milliseconds timeout) {
  auto frames = receiveFrames(socket_.get(), timeout);
  // Any message received pays off one request, and the count never drops below zero.
  if (frames && owed_ > 0) --owed_;
  return frames;
}

std::optional<SessionReply> SessionPeer::receive(std::chrono::milliseconds timeout,
                                                 int interruptFd) {
  auto frames = receiveFrames(socket_.get(), timeout, interruptFd);
  // Counted before the checks, so a malformed answer still settles its request.
  if (frames && owed_ > 0) --owed_;
  if (!frames || frames->size() < 2 || !(*frames)[0].empty()) return std::nullopt;
  SessionReply reply;
  // An empty second frame is an answer without a message; it is reported through reply.empty
  // rather than parsed.
  if ((*frames)[1].empty()) {
    reply.empty = true;
    return reply;
  }
  if (!reply.message.ParseFromString((*frames)[1])) return std::nullopt;
  return reply;
}

std::optional<SessionReply> SessionPeer::call(const TranscoderMessage& request,
                                              std::chrono::milliseconds timeout, int interruptFd) {
  // A send failure gives nullopt without waiting.
  if (!send(request)) return std::nullopt;
  return receive(timeout, interruptFd);
}

std::optional<SessionReply> SessionPeer::close(const TranscoderMessage& closeRequest,
                                               std::chrono::milliseconds timeout) {
  // The worker takes a request only once it answered the one before: a
  // request that reaches it earlier is dropped when it sends that answer.
  while (owed_ > 0) {
    // Each owed answer gets a full time-out of its own, so closing can take up to (owed + 1) ×
    // timeout; for example two owed answers and 1000 ms can mean 3000 ms. If one of them does not
    // come, the close is never sent.
    if (!receiveRaw(timeout)) return std::nullopt;
  }
  return call(closeRequest, timeout);
}

// ---- Request builders ------------------------------------------------------------

TranscoderMessage makeDecodeOpen(const std::string& id, const DecoderSettings& s) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeOpen* open = m.mutable_decode()->mutable_open();
  open->set_width(s.width);
  open->set_height(s.height);
  open->set_nominator(s.nominator);
  open->set_denominator(s.denominator);
  open->set_codec(s.codec);
  open->set_framework(s.framework);
  open->set_debug(s.debug);
  return m;
}

TranscoderMessage makeDecodeRequest(const std::string& id, int offset, int size,
                                    int64_t timeCode, int64_t syncTime) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeRequest* request = m.mutable_decode()->mutable_request();
  request->set_offset(offset);
  request->set_size(size);
  request->set_timecode(timeCode);
  request->set_synctime(syncTime);
  return m;
}

TranscoderMessage makeDecodeGetResolution(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  m.mutable_decode()->mutable_getresolution();
  return m;
}

TranscoderMessage makeDecodeSetResolution(const std::string& id, int width, int height) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeSetResolution* resolution = m.mutable_decode()->mutable_setresolution();
  resolution->set_width(width);
  resolution->set_height(height);
  return m;
}

TranscoderMessage makeDecodeExtraData(const std::string& id, const std::string& data, int size) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeExtraData* extra = m.mutable_decode()->mutable_extra();
  extra->set_data(data);
  extra->set_size(size);
  return m;
}

TranscoderMessage makeDecodeClose(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  // The close request carries close = true as its only content.
  m.mutable_decode()->mutable_close()->set_close(true);
  return m;
}

TranscoderMessage makeEncodeOpen(const std::string& id, const EncoderSettings& s) {
  TranscoderMessage m;
  m.set_id(id);
  EncodeOpen* open = m.mutable_encode()->mutable_open();
  open->set_crf(s.crf);
  open->set_bitrate(s.bitRate);
  open->set_gopsize(s.gopSize);
  // Trellis, resamplefmtonly, slice size and count, mpi and threshold are sent as 0 or false;
  // every other field comes from `s`.
  open->set_trellis(0);
  open->set_qmax(s.qMax);
  open->set_qmin(s.qMin);
  open->set_resample(s.resample);
  open->set_resamplefmtonly(false);
  open->set_slicesize(0);
  open->set_slicecount(0);
  open->set_profile(s.profile);
  open->set_level(s.level);
  open->set_mpi(0);
  open->set_nominator(s.nominator);
  open->set_denominator(s.denominator);
  open->set_width(s.width);
  open->set_height(s.height);
  open->set_threshold(0);
  open->set_codec(s.codec);
  open->set_debug(s.debug);
  open->set_framework(s.framework);
  return m;
}

TranscoderMessage makeEncodeRequest(const std::string& id, int offset, int size, int width,
                                    int height, int picType, int64_t timeCode) {
  TranscoderMessage m;
  m.set_id(id);
  EncodeRequest* request = m.mutable_encode()->mutable_request();
  request->set_size(size);
  request->set_offset(offset);
  request->set_width(width);
  request->set_height(height);
  request->set_pictype(picType);
  request->set_timecode(timeCode);
  return m;
}

TranscoderMessage makeEncodeResolution(const std::string& id, int width, int height) {
  TranscoderMessage m;
  m.set_id(id);
  EncodeSetResolution* resolution = m.mutable_encode()->mutable_resolution();
  resolution->set_width(width);
  resolution->set_height(height);
  return m;
}

TranscoderMessage makeEncodeClose(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  m.mutable_encode()->mutable_close()->set_close(true);
  return m;
}

// ---- Latency statistics ---------------------------------------------------------

double LatencyRecorder::percentile(double p) const {
  // No samples give 0 rather than an error.
  if (samples_.empty()) return 0.0;
  // A copy is sorted on each call, so the samples keep their order and every call pays for a sort.
  std::vector<double> sorted(samples_);
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank. Example: with 10 samples, p = 90 gives rank 9, the ninth smallest; p = 0 is
  // clamped to rank 1, the smallest, and p = 100 gives the largest.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(sorted.size()))) - 1;
  return sorted[index];
}

double LatencyRecorder::mean() const {
  // No samples give a mean of 0.
  if (samples_.empty()) return 0.0;
  double sum = 0;
  for (double s : samples_) sum += s;
  return sum / static_cast<double>(samples_.size());
}

void LatencyRecorder::merge(const LatencyRecorder& other) {
  // Samples are appended; their order does not matter, since percentile sorts and mean sums.
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

std::string formatStatusReport(const StatusReportMessage& report) {
  std::ostringstream out;
  auto line = [&out](const ProcessStatus& s) {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), "  %-12s pid %-7d %-12s cpu %6.2f%%  rss %8d pages  vsize %11u\n",
                  s.id().c_str(), s.pid(), ProcessStateEnum_Name(s.state()).c_str(), s.cpu(),
                  s.rss(), static_cast<unsigned>(s.vsize()));
    out << buffer;
  };
  // The report's time is seconds since the epoch; shown as UTC.
  const time_t when = static_cast<time_t>(report.timestamp());
  struct tm utc {};
  char stamp[32] = "?";
  // When gmtime_r fails, the stamp stays "?".
  if (gmtime_r(&when, &utc) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S UTC", &utc);
  out << "router status at " << stamp << " (router pid " << report.selfpid()
      << ", " << report.forklist_size() << " worker(s) counted)\n";
  line(report.routerstatus());
  for (const auto& worker : report.workersstatus()) line(worker);
  return out.str();
}

}  // namespace coreclient
