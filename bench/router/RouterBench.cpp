// Router benchmarks, printed side by side with ratios:
//
//  1. Round trip of a trivial request (a decode getResolution, which a
//     worker answers without a decoder) sent
//       - straight to a worker process (the benchmark holds the ROUTER
//         socket the worker connects to),
//       - through a bare relay written only for this benchmark (two ROUTER
//         sockets and a poll loop that swaps the identity frame, in its own
//         process),
//       - through the transcoder's router (its own process).
//     Median and 99th percentile of each, and the ratios.
//  2. Requests per second through the router with 1, 8 and 32 sessions,
//     each with one request in flight, and the CPU time per request of the
//     router, its workers and the client: medians of --windows interleaved
//     windows of --seconds each, with their range.
//  3. The main job (a transcode through router and workers) against the
//     ffmpeg tool doing the same transcode as a user runs it: same codecs,
//     bit rate and encoder threads, ffmpeg's default decoder threading.
//
// usage: bench_router [--requests N] [--rounds N] [--seconds S] [--windows N] [--clip FILE]
//                     [--frames N] [--skip-transcode]
//        bench_router --relay CORE_ENDPOINT WORKER_ENDPOINT   (internal)
#include <czmq.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CoreClient.h"
#include "ManagedRouter.h"
#include "ProcessCpu.h"
#include "FfmpegJob.h"
#include "Frames.h"
#include "MediaFiles.h"
#include "SessionId.h"
#include "Transcode.h"
#include "ZmqHandles.h"
#include "avdec_settings.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using coreclient::LatencyRecorder;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- The bare relay -------------------------------------------------------------
// Two ROUTER sockets and a poll loop that swaps the identity frame: session
// id S on the core side is worker identity S + 1 on the worker side.
int runRelay(const char* coreEndpoint, const char* workerEndpoint) {
  zsys_handler_set(nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  ZsockPtr core(zsock_new_router(coreEndpoint));
  ZsockPtr worker(zsock_new_router(workerEndpoint));
  if (!core || !worker) return 1;
  zmq_pollitem_t items[2] = {{zsock_resolve(worker.get()), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(core.get()), 0, ZMQ_POLLIN, 0}};
  while (true) {
    if (zmq_poll(items, 2, 1000) < 0) break;
    const bool fromWorker = items[0].revents & ZMQ_POLLIN;
    const bool fromCore = items[1].revents & ZMQ_POLLIN;
    if (!fromWorker && !fromCore) continue;
    zsock_t* in = fromWorker ? worker.get() : core.get();
    zsock_t* out = fromWorker ? core.get() : worker.get();
    ZmsgPtr message(zmsg_recv(in));
    if (!message) continue;
    const ZframePtr identity(zmsg_pop(message.get()));
    const long long id =
        std::strtoll(std::string(reinterpret_cast<char*>(zframe_data(identity.get())),
                                 zframe_size(identity.get()))
                         .c_str(),
                     nullptr, 10);
    const std::string swapped = std::to_string(fromWorker ? id - 1 : id + 1);
    zmsg_pushmem(message.get(), swapped.data(), swapped.size());
    zmsg_t* raw = message.release();
    zmsg_send(&raw, out);
    zmsg_destroy(&raw);
  }
  return 0;
}

// ---- Child processes ------------------------------------------------------------

class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string payloadOf(const TranscoderMessage& m) {
  std::string bytes;
  m.SerializeToString(&bytes);
  return bytes;
}

// The identity of the worker of `sessionId` on the worker socket.
std::string workerIdentityOf(const std::string& sessionId) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  if (!id) throw std::runtime_error("\"" + sessionId + "\" is not a session id");
  return id->workerIdentity();
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// ---- 1. Round trips ---------------------------------------------------------------

// One way of reaching a worker: warm it up once, then `round` measures
// `count` sequential round trips into `latency`.
struct Path {
  virtual ~Path() = default;
  virtual void round(int count, LatencyRecorder& latency) = 0;
};

// Straight to the worker: the benchmark is the worker's router.
class DirectPath : public Path {
 public:
  DirectPath(const std::string& dir, const std::string& sessionId)
      : identity_(workerIdentityOf(sessionId)),
        payload_(payloadOf(protocol::makeDecodeGetResolution(sessionId))) {
    const std::string endpoint = "ipc://" + dir + "/direct-worker.ipc";
    zsys_handler_set(nullptr);
    socket_.reset(zsock_new_router(endpoint.c_str()));
    if (!socket_) throw std::runtime_error("can not bind " + endpoint);
    worker_ = std::make_unique<Child>(TRANSCODER_BIN, std::vector<std::string>{sessionId, endpoint, dir});
    if (!coreclient::waitReadable(socket_.get(), 10000ms)) {
      throw std::runtime_error("the worker did not say hello");
    }
    ZmsgPtr hello(zmsg_recv(socket_.get()));
  }
  void round(int count, LatencyRecorder& latency) override {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      ZmsgPtr request = sessionMessage(payload_);
      zmsg_pushmem(request.get(), identity_.data(), identity_.size());
      zmsg_t* raw = request.release();
      zmsg_send(&raw, socket_.get());
      ZmsgPtr reply(zmsg_recv(socket_.get()));
      if (!reply) throw std::runtime_error("no reply from the worker");
      latency.add(micros(Clock::now() - start));
    }
  }

 private:
  std::string identity_;
  std::string payload_;
  ZsockPtr socket_;
  std::unique_ptr<Child> worker_;
};

// Through a relay: a session peer on the relay's (or router's) core side.
class SessionPath : public Path {
 public:
  SessionPath(const std::string& coreEndpoint, const std::string& sessionId)
      : peer_(coreEndpoint, sessionId), request_(protocol::makeDecodeGetResolution(sessionId)) {}
  coreclient::SessionPeer& peer() { return peer_; }
  void round(int count, LatencyRecorder& latency) override {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const auto reply = peer_.call(request_, 10000ms);
      if (!reply) throw std::runtime_error("no reply for session " + peer_.sessionId());
      latency.add(micros(Clock::now() - start));
    }
  }

 private:
  coreclient::SessionPeer peer_;
  TranscoderMessage request_;
};

class RelayPath : public Path {
 public:
  RelayPath(const std::string& dir, const std::string& sessionId) {
    const std::string core = "ipc://" + dir + "/relay-core.ipc";
    const std::string worker = "ipc://" + dir + "/relay-worker.ipc";
    relay_ = std::make_unique<Child>(selfPath(), std::vector<std::string>{"--relay", core, worker});
    session_ = std::make_unique<SessionPath>(core, sessionId);
    // The relay forwards the worker's hello to the session; it proves the
    // whole path is connected.
    std::this_thread::sleep_for(200ms);
    worker_ = std::make_unique<Child>(TRANSCODER_BIN, std::vector<std::string>{sessionId, worker, dir});
    if (!session_->peer().receiveRaw(10000ms)) throw std::runtime_error("no hello through the relay");
  }
  void round(int count, LatencyRecorder& latency) override { session_->round(count, latency); }

 private:
  std::unique_ptr<Child> relay_;
  std::unique_ptr<SessionPath> session_;
  std::unique_ptr<Child> worker_;
};

// A router of its own in `dir`, and one session through it.
coreclient::ManagedRouter::Options routerIn(const std::string& dir) {
  coreclient::ManagedRouter::Options options;
  options.transcoderPath = TRANSCODER_BIN;
  options.workDir = dir;
  return options;
}

class RouterPath : public Path {
 public:
  RouterPath(const std::string& dir, const std::string& sessionId)
      : router_(routerIn(dir)),
        session_(std::make_unique<SessionPath>(router_.coreEndpoint(), sessionId)) {}
  ~RouterPath() override { session_.reset(); }
  void round(int count, LatencyRecorder& latency) override { session_->round(count, latency); }
  const std::string& coreEndpoint() const { return router_.coreEndpoint(); }
  pid_t pid() { return router_.process().pid(); }

 private:
  coreclient::ManagedRouter router_;
  std::unique_ptr<SessionPath> session_;
};

void printRow(const char* name, const LatencyRecorder& l) {
  std::printf("  %-28s %10.1f %10.1f %10.1f\n", name, l.percentile(50), l.percentile(99), l.mean());
}

void roundTrips(const std::string& dir, int requests, int rounds) {
  std::printf("\n1. Round trip of a trivial request (decode getResolution), %d requests each\n",
              requests * rounds);
  DirectPath direct(dir, "500002");
  RelayPath relay(dir, "500004");
  RouterPath router(dir, "500006");
  std::vector<std::pair<Path*, LatencyRecorder>> paths = {{&direct, {}}, {&relay, {}}, {&router, {}}};
  LatencyRecorder warm;
  for (auto& [path, latency] : paths) path->round(200, warm);
  // Interleaved rounds, so that noise from a shared machine falls on all
  // three alike.
  for (int r = 0; r < rounds; ++r) {
    for (auto& [path, latency] : paths) path->round(requests, latency);
  }
  const LatencyRecorder& d = paths[0].second;
  const LatencyRecorder& b = paths[1].second;
  const LatencyRecorder& t = paths[2].second;
  std::printf("  %-28s %10s %10s %10s   (microseconds)\n", "", "median", "p99", "mean");
  printRow("straight to the worker", d);
  printRow("through the bare relay", b);
  printRow("through the router", t);
  std::printf("  ratios of the medians: router/relay %.3f (target <= 1.15), relay/direct %.2f, "
              "router/direct %.2f\n",
              t.percentile(50) / b.percentile(50), b.percentile(50) / d.percentile(50),
              t.percentile(50) / d.percentile(50));
  std::printf("  ratios of the p99s:    router/relay %.3f, relay/direct %.2f, router/direct %.2f\n",
              t.percentile(99) / b.percentile(99), b.percentile(99) / d.percentile(99),
              t.percentile(99) / d.percentile(99));
}

// ---- 2. Throughput ----------------------------------------------------------------

// CPU seconds (user + system) process `pid` has used so far; 0 once it
// cannot be read.
double cpuOf(pid_t pid) { return bench::processCpuSeconds(pid).value_or(0); }

// CPU seconds of the live children of `parent` (the router's workers).
double childrenCpu(pid_t parent) {
  double total = 0;
  for (pid_t child : bench::childrenOf(parent)) total += cpuOf(child);
  return total;
}

// One timed window through a fresh router: `sessions` peers, one request
// in flight each.
struct Window {
  double requestsPerSecond = 0;
  double p99 = 0;
  double routerUs = 0;   // CPU per request
  double workersUs = 0;
  double clientUs = 0;
};

Window throughputWindow(const std::string& dir, int sessions, double seconds) {
  RouterPath router(dir, "600000");
  std::vector<std::unique_ptr<coreclient::SessionPeer>> peers;
  std::vector<TranscoderMessage> requests;
  for (int i = 0; i < sessions; ++i) {
    const std::string id = std::to_string(610000 + i);  // consecutive ids
    peers.push_back(std::make_unique<coreclient::SessionPeer>(router.coreEndpoint(), id));
    requests.push_back(protocol::makeDecodeGetResolution(id));
  }
  // Start every worker first.
  for (int i = 0; i < sessions; ++i) {
    if (!peers[i]->call(requests[i], 20000ms)) throw std::runtime_error("no first reply");
  }
  std::vector<zmq_pollitem_t> items;
  for (auto& p : peers) items.push_back({zsock_resolve(p->socket()), 0, ZMQ_POLLIN, 0});
  std::vector<Clock::time_point> sent(static_cast<size_t>(sessions));
  LatencyRecorder latency;
  long long done = 0;
  const double routerBefore = cpuOf(router.pid());
  const double workersBefore = childrenCpu(router.pid());
  const double clientBefore = bench::cpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    sent[i] = Clock::now();
    peers[i]->send(requests[i]);
  }
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (zmq_poll(items.data(), static_cast<int>(items.size()), 1000) <= 0) continue;
    for (int i = 0; i < sessions; ++i) {
      if (!(items[i].revents & ZMQ_POLLIN)) continue;
      if (!peers[i]->receive(0ms)) continue;
      const auto now = Clock::now();
      latency.add(micros(now - sent[i]));
      ++done;
      sent[i] = now;
      peers[i]->send(requests[i]);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double perRequest = done > 0 ? 1e6 / static_cast<double>(done) : 0;
  Window w;
  w.requestsPerSecond = done / elapsed;
  w.p99 = latency.percentile(99);
  w.routerUs = (cpuOf(router.pid()) - routerBefore) * perRequest;
  w.workersUs = (childrenCpu(router.pid()) - workersBefore) * perRequest;
  w.clientUs = (bench::cpuSeconds(RUSAGE_SELF) - clientBefore) * perRequest;
  // Collect the answers still in flight, so the next window starts clean.
  for (auto& p : peers) p->receive(5000ms);
  return w;
}

// "median [lowest-highest]" of `values`.
std::string spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const double middle = values.size() % 2 == 1
                            ? values[values.size() / 2]
                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  char one[32], low[32], high[32], text[112];
  std::snprintf(one, sizeof(one), format, middle);
  std::snprintf(low, sizeof(low), format, values.front());
  std::snprintf(high, sizeof(high), format, values.back());
  std::snprintf(text, sizeof(text), "%s [%s-%s]", one, low, high);
  return text;
}

void throughput(const std::string& dir, double seconds, int rounds) {
  std::printf("\n2. Requests per second through the router, one request in flight per session;\n"
              "   windows of %.1f s interleaved; medians of %d rounds [lowest-highest]\n",
              seconds, rounds);
  const int counts[] = {1, 8, 32};
  std::vector<Window> windows[3];  // [count][round]
  for (int r = 0; r < rounds; ++r) {
    for (int c = 0; c < 3; ++c) windows[c].push_back(throughputWindow(dir, counts[c], seconds));
  }
  std::printf("  %-9s %-22s %-22s %-20s %-20s %-20s\n", "sessions", "requests/s", "p99 us",
              "router CPU us/req", "workers CPU us/req", "client CPU us/req");
  for (int c = 0; c < 3; ++c) {
    const std::vector<Window>& w = windows[c];
    auto pick = [&w](double Window::*field) {
      std::vector<double> values;
      for (const Window& one : w) values.push_back(one.*field);
      return values;
    };
    std::printf("  %-9d %-22s %-22s %-20s %-20s %-20s\n", counts[c],
                spread(pick(&Window::requestsPerSecond), "%.0f").c_str(),
                spread(pick(&Window::p99), "%.0f").c_str(),
                spread(pick(&Window::routerUs), "%.1f").c_str(),
                spread(pick(&Window::workersUs), "%.1f").c_str(),
                spread(pick(&Window::clientUs), "%.1f").c_str());
  }
}

// ---- 3. The main job against the ffmpeg tool ----------------------------------------

double runFfmpeg(const std::string& clip, const std::string& output, int bitRate, int gop,
                 int decoderThreads) {
  const auto start = Clock::now();
  bench::waitSuccess(
      bench::spawnProgram(bench::ffmpegTranscodeArgs(clip, output, bitRate, gop, decoderThreads)),
      "ffmpeg");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void mainJob(const std::string& dir, std::string clip, int frames) {
  std::printf("\n3. The main job: H.264 -> H.264 at 2 Mb/s through router and workers vs the ffmpeg tool\n");
  if (clip.empty()) {
    clip = dir + "/clip.mp4";
    coreclient::ClipSettings settings;
    settings.frames = frames;
    coreclient::generateClip(clip, settings);
  }
  const int bitRate = 2000000, gop = 60;
  coreclient::ManagedRouter router(routerIn(dir));

  // Interleaved rounds: ours, ffmpeg as a user runs it, ffmpeg with our
  // decoder's slice threads (the comparison this benchmark used to make).
  constexpr int kRuns = 3;
  std::vector<double> ours, asUser, sliced;
  int64_t pictures = 0;
  for (int run = 0; run < kRuns; ++run) {
    coreclient::TranscodeOptions options;
    options.input = clip;
    options.output = dir + "/ours.h264";
    options.overwrite = true;  // each run replaces the one before
    options.bitRate = bitRate;
    options.gopSize = gop;
    options.decodeSessionId = std::to_string(700000 + run * 10);
    const auto result = coreclient::transcode(router.coreEndpoint(), options);
    if (!result.ok) throw std::runtime_error("transcode failed: " + result.error);
    pictures = result.picturesEncoded;
    const auto perSecond = [&](double seconds) { return static_cast<double>(pictures) / seconds; };
    ours.push_back(perSecond(result.seconds));
    asUser.push_back(perSecond(runFfmpeg(clip, dir + "/ffmpeg.h264", bitRate, gop, 0)));
    sliced.push_back(
        perSecond(runFfmpeg(clip, dir + "/ffmpeg.h264", bitRate, gop, avdec::sliceThreadCount())));
  }
  router.shutdown();
  for (auto* figures : {&ours, &asUser, &sliced}) std::sort(figures->begin(), figures->end());
  std::printf("  %lld pictures of %s; encoder: libx264 veryfast zerolatency, 1 thread on both sides;\n"
              "  our decoder: %d slice threads\n",
              static_cast<long long>(pictures), clip.c_str(), avdec::sliceThreadCount());
  std::printf("  %-44s %10s %10s\n", "", "median", "best");
  std::printf("  %-44s %10.1f %10.1f  pictures/s\n", "router + workers (pipelined)", ours[kRuns / 2],
              ours.back());
  std::printf("  %-44s %10.1f %10.1f  pictures/s\n", "ffmpeg as a user runs it (default decoder)",
              asUser[kRuns / 2], asUser.back());
  std::printf("  %-44s %10.1f %10.1f  pictures/s\n", "ffmpeg with our decoder's slice threads",
              sliced[kRuns / 2], sliced.back());
  std::printf("  ratio of the medians against ffmpeg as a user runs it: %.2f (target >= 1.0)\n",
              ours[kRuns / 2] / asUser[kRuns / 2]);
  std::printf("  ratio of the medians against ffmpeg with slice threads: %.2f\n",
              ours[kRuns / 2] / sliced[kRuns / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--relay") == 0) return runRelay(argv[2], argv[3]);
  int requests = 250, rounds = 40, frames = 300, windows = 3;
  double seconds = 3.0;
  bool skipTranscode = false;
  std::string clip;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--requests") requests = std::stoi(next());
    else if (a == "--rounds") rounds = std::stoi(next());
    else if (a == "--windows") windows = std::max(1, std::stoi(next()));
    else if (a == "--seconds") seconds = std::stod(next());
    else if (a == "--clip") clip = next();
    else if (a == "--frames") frames = std::stoi(next());
    else if (a == "--skip-transcode") skipTranscode = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_router [--requests N] [--rounds N] [--seconds S] [--windows N] "
                   "[--clip FILE] [--frames N] [--skip-transcode]\n");
      return 2;
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  zsys_handler_set(nullptr);
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "bench-router-XXXXXX").string();
  if (mkdtemp(dirTemplate.data()) == nullptr) return 1;
  int status = 0;
  try {
    std::printf("bench_router: %u cores\n", std::thread::hardware_concurrency());
    roundTrips(dirTemplate, requests, rounds);
    throughput(dirTemplate, seconds, windows);
    if (!skipTranscode) mainJob(dirTemplate, clip, frames);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_router: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dirTemplate, ec);
  return status;
}
