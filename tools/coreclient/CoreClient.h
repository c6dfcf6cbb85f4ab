// Core client: the media server's side of the transcoder's wire protocol.
// It starts a router (or attaches to one), creates each session's
// shared-memory area, probes the router with PING, and drives decode and
// encode sessions, each through its own socket whose identity is the
// session id. Used by the coreclient program, the end-to-end tests and the
// benchmarks.
#ifndef TOOLS_CORECLIENT_CORE_CLIENT_H
#define TOOLS_CORECLIENT_CORE_CLIENT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ShmArea.h"
#include "ZmqHandles.h"
#include "message.pb.h"

namespace coreclient {

// Size of a session's shared-memory area as the protocol has it; an area
// may be larger (an extension the workers of this system map whole), for
// pictures that do not fit this one (see sessionAreaSizes).
constexpr size_t kAreaSize = static_cast<size_t>(ShmArea::kSize);

// ---- Frames ---------------------------------------------------------------------

// An interrupt descriptor is a file descriptor that becomes readable when
// the caller should give up waiting (a SignalPipe's read end); it is only
// polled, never read, so every thread sees it until its owner drains it.
// -1 stands for none.

// True when `interruptFd` is readable now; false for -1.
bool interruptPending(int interruptFd);

// Waits up to `timeout` for input on `socket` (a wait interrupted by a
// signal goes on). False on time-out, on error, or as soon as `interruptFd`
// is readable.
bool waitReadable(zsock_t* socket, std::chrono::milliseconds timeout, int interruptFd = -1);
// All frames of the next message; nullopt on time-out or interrupt.
std::optional<std::vector<std::string>> receiveFrames(zsock_t* socket,
                                                      std::chrono::milliseconds timeout,
                                                      int interruptFd = -1);
// Sends `frames` as one message; false when it could not be sent.
bool sendFrames(zsock_t* socket, const std::vector<std::string>& frames);

// ---- Router process -------------------------------------------------------------

// Endpoints and log directory of one router.
struct RouterConfig {
  std::string transcoderPath;  // the transcoder program
  std::string coreEndpoint;
  std::string workerEndpoint;
  std::string logDir;
  // Argument 0 of the router, which it executes to start workers; empty for
  // transcoderPath.
  std::string argv0;
  // The private directory made for this router (its ipc endpoints, and its
  // logs unless they go elsewhere); empty when the endpoints were given.
  std::string runDir;
};

// Fresh ipc endpoints in a fresh private directory under `baseDir` (both
// created as needed); the logs go to `logDir` when it is given (created as
// needed), else to that directory too.
RouterConfig makeLocalRouterConfig(const std::string& transcoderPath, const std::string& baseDir,
                                   const std::string& logDir = std::string());

// Removes what a router started with `config` left in its run directory: the
// endpoint files always; with `keepLogs` false also the logs there and the
// directory itself. Logs in a directory of their own are never touched.
// Returns false when something could not be removed.
bool removeRunDirectory(const RouterConfig& config, bool keepLogs);

// The transcoder program that sits next to the running program, if any.
std::string siblingTranscoderPath();

// A router process started by this client: `transcoder router <core>
// <worker> <logdir>`, in a process group of its own (a terminal's Ctrl-C
// reaches the client, which ends the router in order), with its standard
// input from /dev/null and its standard output and error, which its workers
// inherit, appended to "console.log" in the log directory. The destructor
// kills it (SIGKILL) if it still runs.
class RouterProcess {
 public:
  explicit RouterProcess(RouterConfig config);
  ~RouterProcess();
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

  // Spawns the router. False when the program cannot be started or the
  // console file cannot be opened (a link under its name is not followed).
  bool start();
  // Exit status once it ended (-1 when killed by a signal or still running
  // at the deadline).
  int waitExit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int signo);
  // Waits up to `timeout` until no child of the router (a worker) is alive;
  // one that ended and waits to be reaped counts as gone. True when none is.
  bool waitForWorkersToEnd(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  int terminatingSignal() const { return signal_; }
  const RouterConfig& config() const { return config_; }
  std::string logPath() const { return config_.logDir + "/router.log"; }
  std::string consolePath() const { return config_.logDir + "/console.log"; }

 private:
  RouterConfig config_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int signal_ = 0;
};

// ---- Control peer ---------------------------------------------------------------

// The answer to one PING.
struct PingAnswer {
  bool hasReport = false;  // false during the router's first status period
  StatusReportMessage report;
};

// The core's control identity "1". Thread-safe: PING and STOP may come from
// different threads.
class ControlPeer {
 public:
  explicit ControlPeer(const std::string& coreEndpoint);
  ~ControlPeer();
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  // Sends PING and waits for PONG. nullopt on time-out or a malformed answer.
  std::optional<PingAnswer> ping(std::chrono::milliseconds timeout);
  // Sends STOP; true when the router answered "OK".
  bool stop(std::chrono::milliseconds timeout);
  // Sends any command word; the frames after the delimiter of the answer.
  std::optional<std::vector<std::string>> command(const std::string& word,
                                                  std::chrono::milliseconds timeout);
  // Sends `frames` as they stand (the delimiter is not added) and returns the
  // answer's frames as they stand; for probing the router with odd frames.
  std::optional<std::vector<std::string>> exchange(const std::vector<std::string>& frames,
                                                   std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  ZsockPtr socket_;  // guarded by mutex_
};

// Pings the router every `period` on its own thread, so that the router's
// time-out never fires while the client lives, and keeps the latest report.
class Pinger {
 public:
  Pinger(ControlPeer& control, std::chrono::milliseconds period);
  ~Pinger();  // stops and joins
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  std::optional<StatusReportMessage> lastReport();
  int failures();  // pings that got no answer

 private:
  void run();

  ControlPeer& control_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;                 // guards everything below
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<StatusReportMessage> lastReport_;
  int failures_ = 0;
  std::thread thread_;               // started last
};

// ---- Session peers ------------------------------------------------------------

// A session's area as the core holds it: created by createArea, and on
// release its file is removed, while the name still stands for it (the
// router removes it too when its session ends, and the id may have a new
// area by then), before it is unmapped.
struct RemoveAreaFile {
  void operator()(ShmArea* area) const;
};
using CreatedArea = std::unique_ptr<ShmArea, RemoveAreaFile>;

// Creates "/dev/shm/<id>" of `size` zero bytes (kAreaSize or more), mode
// 0600, and maps it (ShmArea::create). Throws std::runtime_error when `sessionId` is not a
// session id (SessionId::parse), when anything already lies under the name
// ("session <id> is in use: ..."; nothing is truncated or followed), or when
// the area cannot be created, sized or mapped.
CreatedArea createArea(const std::string& sessionId, size_t size = kAreaSize);

// One reply on a session: a parsed TranscoderMessage, or the zero-byte
// payload that the worker gives for an unparsable request and the router
// for a request it could not deliver.
struct SessionReply {
  bool empty = false;
  TranscoderMessage message;
};

// A session's own peer towards the router: a DEALER socket whose identity is
// the session id, speaking as a REQ socket would (empty delimiter first).
// The worker serves one request at a time: one that reaches it while it
// still serves the one before is dropped when it answers that one, so a
// request is sent only once the previous reply came (send/receive are for
// probing exactly that). Used by one thread at a time.
class SessionPeer {
 public:
  SessionPeer(const std::string& coreEndpoint, const std::string& sessionId);
  ~SessionPeer();
  SessionPeer(const SessionPeer&) = delete;
  SessionPeer& operator=(const SessionPeer&) = delete;

  bool send(const TranscoderMessage& request);
  bool sendRaw(const std::vector<std::string>& framesAfterIdentity);
  // nullopt on time-out, on interrupt (see interruptPending) or when the
  // answer is not (delimiter, payload).
  std::optional<SessionReply> receive(std::chrono::milliseconds timeout, int interruptFd = -1);
  std::optional<std::vector<std::string>> receiveRaw(std::chrono::milliseconds timeout);
  // send + receive.
  std::optional<SessionReply> call(const TranscoderMessage& request,
                                   std::chrono::milliseconds timeout, int interruptFd = -1);
  // Takes in (and drops) the replies still owed for requests whose wait was
  // given up (time-out, interrupt), then sends `closeRequest` and returns its
  // reply. nullopt when a reply did not come within `timeout`.
  std::optional<SessionReply> close(const TranscoderMessage& closeRequest,
                                    std::chrono::milliseconds timeout);

  const std::string& sessionId() const { return sessionId_; }
  zsock_t* socket() const { return socket_.get(); }

 private:
  // Constant after construction.
  std::string sessionId_;
  ZsockPtr socket_;
  // Requests sent whose reply has not been taken in yet.
  int owed_ = 0;
};

// ---- Request builders ------------------------------------------------------------
// The one place that spells out each request; the tests and benchmarks build
// theirs here too.

struct DecoderSettings {
  std::string codec = "H264";
  std::string framework = "FFMPEG";
  int width = 0;
  int height = 0;
  int nominator = 25;
  int denominator = 1;
  bool debug = false;
};

struct EncoderSettings {
  std::string codec = "H264";
  std::string framework = "FFMPEG";
  int width = 0;
  int height = 0;
  int bitRate = 2000000;
  int gopSize = 60;
  int nominator = 25;
  int denominator = 1;
  int crf = 0;
  int qMin = 0;
  int qMax = 0;
  int profile = 0;
  int level = 0;
  bool resample = false;  // pictures of another size are scaled to width x height
  bool debug = false;
};

TranscoderMessage makeDecodeOpen(const std::string& id, const DecoderSettings& settings);
TranscoderMessage makeDecodeRequest(const std::string& id, int offset, int size,
                                    int64_t timeCode, int64_t syncTime);
TranscoderMessage makeDecodeGetResolution(const std::string& id);
TranscoderMessage makeDecodeSetResolution(const std::string& id, int width, int height);
// Extra data (for example an avcC record); `size` is the size the request
// claims, normally data.size().
TranscoderMessage makeDecodeExtraData(const std::string& id, const std::string& data, int size);
TranscoderMessage makeDecodeClose(const std::string& id);
TranscoderMessage makeEncodeOpen(const std::string& id, const EncoderSettings& settings);
TranscoderMessage makeEncodeRequest(const std::string& id, int offset, int size, int width,
                                    int height, int picType, int64_t timeCode);
TranscoderMessage makeEncodeResolution(const std::string& id, int width, int height);
TranscoderMessage makeEncodeClose(const std::string& id);

// ---- Latency statistics ---------------------------------------------------------

// Round-trip times of one kind of request, in microseconds.
class LatencyRecorder {
 public:
  void add(double micros) { samples_.push_back(micros); }
  size_t count() const { return samples_.size(); }
  // Nearest-rank percentile (0 to 100); 0 when empty.
  double percentile(double p) const;
  double mean() const;
  void merge(const LatencyRecorder& other);

 private:
  std::vector<double> samples_;
};

// A compact, human-readable rendering of a status report.
std::string formatStatusReport(const StatusReportMessage& report);

}  // namespace coreclient

#endif
