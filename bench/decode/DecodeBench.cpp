// Decode throughput through a worker process against libavcodec in process,
// on one 1280x720 H.264 clip made with the ffmpeg tool, with where the
// difference goes: the picture copy, the request round trip, and decoding
// that runs slower in the worker.
//
// Two configurations are measured side by side, their rounds interleaved:
//  - not pinned: every process may run on every usable CPU, slice threads by
//    the number of those CPUs, as a worker runs on a server by default;
//  - pinned: the benchmark, the worker it starts and the ffmpeg tool all run
//    on one and the same CPU, so both sides decode with one thread and no
//    request wakes another CPU. On a small virtual machine a wakeup of an
//    idle virtual CPU costs more than the picture copy; the pinned figures
//    show what the worker path itself costs.
//
// A small library preloaded into the worker processes (decode_probe) times
// decodeFrame and the picture copy inside the worker, so that decoding that
// is slower in the worker can be told from time spent on messages and
// wakeups. It costs two clock reads per call.
//
// Usage: decode_bench [frames]   (default 600)
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "DecodeProbe.h"
#include "FFmpegDecoder.h"
#include "MediaOracle.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"
#include "avdec_settings.h"
#include "ffmpeg_ptr.h"
#include "media_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPictureBytes = static_cast<int>(media::yuv420Size(kWidth, kHeight));
constexpr int kInputOffset = 4000000;
constexpr int kRounds = 5;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using testsupport::ResidentSet;

long numberAfterColon(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? 0 : std::atol(line.c_str() + colon + 1);
}

// Scheduler figures of a process, summed over its live threads, and how
// often the machine's CPUs went idle (every CPU, whoever caused it).
struct Sched {
  double cpuMs = 0;     // time on a CPU
  long switches = 0;    // voluntary and forced
  long migrations = 0;  // moves to another CPU
  long idleEntries = 0;
};
Sched schedOf(pid_t pid) {
  Sched s;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string dir = task.path().string();
    std::ifstream schedstat(dir + "/schedstat");
    double ns = 0;
    if (schedstat >> ns) s.cpuMs += ns / 1e6;
    std::string line;
    std::ifstream status(dir + "/status");
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) s.switches += numberAfterColon(line);
    }
    std::ifstream sched(dir + "/sched");  // absent on kernels without scheduler debugging
    while (std::getline(sched, line)) {
      if (line.rfind("se.nr_migrations", 0) == 0) s.migrations += numberAfterColon(line);
    }
  }
  for (int cpu = 0;; ++cpu) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    if (!std::filesystem::exists(dir, ec)) break;
    for (int state = 0;; ++state) {
      std::ifstream usage(dir + "/cpuidle/state" + std::to_string(state) + "/usage");
      long n = 0;
      if (!(usage >> n)) break;
      s.idleEntries += n;
    }
  }
  return s;
}
Sched operator-(const Sched& a, const Sched& b) {
  return {a.cpuMs - b.cpuMs, a.switches - b.switches, a.migrations - b.migrations,
          a.idleEntries - b.idleEntries};
}

// Applies `set` to every thread of this process, the messaging library's
// threads included; threads started later, and child processes, inherit it.
bool setProcessAffinity(const cpu_set_t& set) {
  bool ok = true;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
    if (sched_setaffinity(tid, sizeof(set), &set) != 0) ok = false;
  }
  return ok && !ec;
}

struct Run {
  double seconds = 0;
  int pictures = 0;
  Sched sched;  // of the process that decodes
  double fps() const { return seconds > 0 ? pictures / seconds : 0; }
  double msPerPicture() const { return pictures > 0 ? seconds * 1000 / pictures : 0; }
};

// Plain libavcodec with the back end's thread settings: no copies, no IPC.
Run runLibavcodec(const std::vector<std::string>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = avdec::sliceThreadCount();
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  ffmpeg::PacketPtr pkt(av_packet_alloc());
  ffmpeg::FramePtr frame(av_frame_alloc());
  Run run;
  // Read while the slice threads live: they end with the context.
  const Sched before = schedOf(getpid());
  const auto start = Clock::now();
  for (const std::string& unit : units) {
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(unit.data()));
    pkt->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) continue;
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      ++run.pictures;
      av_frame_unref(frame.get());
    }
  }
  run.seconds = secondsSince(start);
  run.sched = schedOf(getpid()) - before;
  return run;
}

// The FFmpegDecoder in process over a real area: the worker's copies, no IPC.
Run runDecoderInProcess(const std::vector<std::string>& units) {
  const std::string id = testsupport::uniqueSessionId();
  const coreclient::CreatedArea created = coreclient::createArea(id);
  std::shared_ptr<ShmArea> mapped = ShmArea::openExisting(*SessionId::parse(id), nullptr);
  if (!mapped) return {};
  std::unique_ptr<AbstractDecoder> decoder = std::make_unique<FFmpegDecoder>(id, mapped);
  DecodeOpenStruct open{};
  open.codec = "H264";
  try {
    decoder->init(&open);
  } catch (const DecoderException&) {
    return {};
  }
  Run run;
  unsigned char* area = decoder->getShmArea();
  const auto start = Clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    std::memcpy(area + kInputOffset, units[i].data(), units[i].size());
    DecodeResultStruct result{};
    void* output = area;
    if (decoder->decode(area, kInputOffset, static_cast<int>(units[i].size()),
                        static_cast<long>(i), &result, &output, 0, 0, 0) >= 0) {
      ++run.pictures;
    }
  }
  run.seconds = secondsSince(start);
  decoder->destroy();
  return run;
}

Run runTool(const std::string& clip, int pictures, int threads) {
  Run run;
  const auto start = Clock::now();
  const int rc = testsupport::runProgram(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads",
       std::to_string(threads), "-thread_type", "slice", "-i", clip, "-f", "null", "-"});
  run.seconds = secondsSince(start);
  run.pictures = rc == 0 ? pictures : 0;
  return run;
}

// One measured configuration: its CPU mask, its own worker process (started
// under that mask, which the worker and its threads keep) and its results.
struct Config {
  const char* title = "";
  // The worker's least ratio to libavcodec in process. Pinned, the caller
  // and the worker take turns on one CPU; unpinned, each hand-over may also
  // wake an idle CPU, which costs more in a virtual machine.
  double target = 0.94;
  cpu_set_t cpus{};
  int sliceThreads = 0;
  std::unique_ptr<testsupport::ShmFile> probeFile;
  decodeprobe::Counters* probe = nullptr;
  std::unique_ptr<testsupport::WorkerProcess> worker;
  // Each round's worker pictures per second over libavcodec's in that
  // round, for the median and spread.
  std::vector<double> roundRatios;
  double tripMs = 0;           // back to back
  double tripAfterIdleMs = 0;  // after 3 ms with nothing to do, as after a decode
  Run workerRun, libavcodec, decoder, tool;
  // Per picture in the worker's best round, by the worker's own clock.
  double workerDecodeMs = 0;  // inside decodeFrame, the copy included
  double workerCopyMs = 0;    // the copy into the area
  std::vector<ResidentSet> rssAfter;
};

// Request, decode, reply, picture in the area: what the core sees.
Run runWorker(Config& c, const std::vector<std::string>& units, double* decodeMs,
              double* copyMs) {
  testsupport::WorkerProcess& worker = *c.worker;
  unsigned char* area = worker.shm()->data();
  const uint64_t decodeNs = c.probe->decodeNs.load();
  const uint64_t copyNs = c.probe->copyNs.load();
  Run run;
  const Sched before = schedOf(worker.pid());
  const auto start = Clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    std::memcpy(area + kInputOffset, units[i].data(), units[i].size());
    const auto reply = worker.call(protocol::makeDecodeRequest(
        worker.sessionId(), kInputOffset, static_cast<int>(units[i].size()),
        static_cast<int64_t>(i), static_cast<int64_t>(i)));
    if (reply && reply->decode().reply().success()) ++run.pictures;
  }
  run.seconds = secondsSince(start);
  run.sched = schedOf(worker.pid()) - before;
  const int n = std::max(run.pictures, 1);
  *decodeMs = (c.probe->decodeNs.load() - decodeNs) / 1e6 / n;
  *copyMs = (c.probe->copyNs.load() - copyNs) / 1e6 / n;
  return run;
}

// Starts the configuration's worker under its CPU mask with the probe
// preloaded, opens a decoder and measures the round trip of a request that
// does no work. False, after saying why, when the worker is not usable.
bool startWorker(Config& c) {
  if (!setProcessAffinity(c.cpus)) {
    std::fprintf(stderr, "%s: cannot set the CPU mask\n", c.title);
    return false;
  }
  c.sliceThreads = avdec::sliceThreadCount();
  c.probeFile = std::make_unique<testsupport::ShmFile>(testsupport::uniqueSessionId() + "-probe",
                                                       sizeof(decodeprobe::Counters));
  c.probe = new (c.probeFile->data()) decodeprobe::Counters();
  // Only the worker gets the probe; a preload of the caller's own stays.
  const char* inherited = std::getenv("LD_PRELOAD");
  const std::string before = inherited != nullptr ? inherited : "";
  const std::string preload =
      before.empty() ? std::string(DECODE_PROBE_LIBRARY) : DECODE_PROBE_LIBRARY + (" " + before);
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(decodeprobe::kFileVariable, c.probeFile->path().c_str(), 1);
  c.worker = std::make_unique<testsupport::WorkerProcess>();
  const bool started = c.worker->start();
  if (before.empty()) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", before.c_str(), 1);
  }
  unsetenv(decodeprobe::kFileVariable);
  if (!started) {
    std::fprintf(stderr, "%s: the worker did not start\n", c.title);
    return false;
  }
  const auto opened =
      c.worker->call(testsupport::decodeOpen(c.worker->sessionId(), "H264", "FFMPEG"));
  if (!opened || !opened->decode().reply().success()) {
    std::fprintf(stderr, "%s: the worker could not open a decoder\n", c.title);
    return false;
  }
  const TranscoderMessage noWork = protocol::makeDecodeGetResolution(c.worker->sessionId());
  auto trip = [&] {
    const auto start = Clock::now();
    c.worker->call(noWork);
    return secondsSince(start) * 1000;
  };
  std::vector<double> tripMs;
  for (int i = 0; i < 1000; ++i) tripMs.push_back(trip());
  c.tripMs = median(tripMs);
  // After a pause the CPUs have gone idle, as the waiting side's CPU does
  // during every decode: a request or reply after a decode pays for waking
  // one, and finds the caches full of the decoder's data.
  tripMs.clear();
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    tripMs.push_back(trip());
  }
  c.tripAfterIdleMs = median(tripMs);
  return true;
}

void runRound(Config& c, int round, const std::vector<std::string>& units,
              const std::string& clip, int frames) {
  setProcessAffinity(c.cpus);
  auto keepBest = [](Run& best, const Run& r) {
    if (r.fps() > best.fps()) best = r;
  };
  double decodeMs = 0, copyMs = 0;
  const Run w = runWorker(c, units, &decodeMs, &copyMs);
  if (w.fps() > c.workerRun.fps()) {
    c.workerRun = w;
    c.workerDecodeMs = decodeMs;
    c.workerCopyMs = copyMs;
  }
  c.rssAfter.push_back(testsupport::residentSetOf(c.worker->pid()));
  const Run inProcess = runLibavcodec(units);
  if (inProcess.fps() > 0) c.roundRatios.push_back(w.fps() / inProcess.fps());
  keepBest(c.libavcodec, inProcess);
  keepBest(c.decoder, runDecoderInProcess(units));
  if (round < 2) keepBest(c.tool, runTool(clip, frames, c.sliceThreads));
}

struct Clip {
  int units = 0;
  double megabytes = 0;
  double slicesPerUnit = 0;
};

void report(const Config& c, const Clip& clip, double warmCopyMs) {
  const double base = c.libavcodec.fps();
  const double ratio = base > 0 ? c.workerRun.fps() / base : 0;
  std::printf("\n== %s: %d CPU(s), slice threads %d\n", c.title, CPU_COUNT(&c.cpus),
              c.sliceThreads);
  std::printf("%dx%d H.264 High, %d access units, %.1f slices each, %.1f MB, best of %d\n",
              kWidth, kHeight, clip.units, clip.slicesPerUnit, clip.megabytes, kRounds);
  std::printf("  %-46s %8s %9s %6s %8s\n", "path", "fps", "ms/pict", "picts", "ratio");
  auto row = [&](const char* what, const Run& r) {
    std::printf("  %-46s %8.1f %9.3f %6d %8.3f\n", what, r.fps(), r.msPerPicture(), r.pictures,
                base > 0 ? r.fps() / base : 0.0);
  };
  row("libavcodec in process (send/receive, no copy)", c.libavcodec);
  row("FFmpegDecoder in process (area, no IPC)", c.decoder);
  row("worker process (request..picture in area)", c.workerRun);
  row("ffmpeg tool, -f null, same threads", c.tool);

  const double decodeMs = c.libavcodec.msPerPicture();
  auto share = [&](double ms) { return decodeMs > 0 ? 100 * ms / decodeMs : 0.0; };
  std::printf("\nwhere the difference goes\n");
  std::printf("  one %dx%d picture copy, warm caches (median) %7.3f ms  (%.1f%% of one decode)\n",
              kWidth, kHeight, warmCopyMs, share(warmCopyMs));
  std::printf("  request round trip doing no work (median)       %7.3f ms  (%.1f%% of one decode)\n",
              c.tripMs, share(c.tripMs));
  std::printf("  the same round trip after 3 ms idle (median)    %7.3f ms  (%.1f%% of one decode)\n",
              c.tripAfterIdleMs, share(c.tripAfterIdleMs));
  std::printf("  picture copies on the worker path: 1 (the back end writes the decoder's\n"
              "    frame as contiguous 4:2:0 straight into byte 0 of the area)\n");
  if (decodeMs > 0) {
    std::printf("  expected worker ratio from 1 warm copy + 1 round trip: %.3f; measured %.3f\n",
                decodeMs / (decodeMs + warmCopyMs + c.tripMs), ratio);
  }
  if (c.workerDecodeMs <= 0) {
    std::printf("  (no figures from inside the worker: the probe did not load)\n");
  } else {
    // Adds up to the worker row's ms/pict. Decoding after the copy is slower
    // in process too (the FFmpegDecoder row): the copy evicts the decoder's
    // data from the caches.
    const double slower = c.workerDecodeMs - c.workerCopyMs - decodeMs;
    const double outside = c.workerRun.msPerPicture() - c.workerDecodeMs;
    if (decodeMs > 0) {
      std::printf("  expected from the copy as on the path + the round trip after idle: %.3f\n",
                  decodeMs / (decodeMs + c.workerCopyMs + c.tripAfterIdleMs));
    }
    std::printf("  the worker row per picture, by the worker's own clock: %.3f ms\n",
                c.workerRun.msPerPicture());
    std::printf("    decoding, as libavcodec in process             %7.3f ms\n", decodeMs);
    std::printf("    decoding slower than that (caches)             %7.3f ms  (%.1f%%)\n", slower,
                share(slower));
    std::printf("    the picture copy into the area                 %7.3f ms  (%.1f%%)\n",
                c.workerCopyMs, share(c.workerCopyMs));
    std::printf("    outside decodeFrame: messages, wakeups         %7.3f ms  (%.1f%%)\n", outside,
                share(outside));
  }
  std::printf("  per picture                                   CPU ms  switches migrations  "
              "CPU idle entries\n");
  auto sched = [&](const char* what, const Run& r) {
    if (r.pictures <= 0) return;
    const double n = r.pictures;
    std::printf("    %-40s %8.3f %9.2f %10.3f %11.2f\n", what, r.sched.cpuMs / n,
                r.sched.switches / n, r.sched.migrations / n, r.sched.idleEntries / n);
  };
  sched("libavcodec in process (bench process)", c.libavcodec);
  sched("worker process", c.workerRun);

  std::printf("\nworker resident set\n");
  if (c.rssAfter.size() >= 2) {
    const ResidentSet& r1 = c.rssAfter[0];
    const ResidentSet& r2 = c.rssAfter[1];
    std::printf("  after run 1: peak %ld kB, current %ld kB\n", r1.peakKiB, r1.currentKiB);
    std::printf("  after run 2: peak %ld kB, current %ld kB  (peak growth %ld kB)\n", r2.peakKiB,
                r2.currentKiB, r2.peakKiB - r1.peakKiB);
  }
  std::printf("\ntarget, %s: worker >= %.2f x in process: %s (%.3f)\n", c.title, c.target,
              base > 0 && ratio >= c.target ? "met" : "NOT met", ratio);
}

// The median of the rounds' ratios and their range, "0.951 (0.940-0.960)".
std::string ratioSummary(std::vector<double> ratios) {
  if (ratios.empty()) return "-";
  std::sort(ratios.begin(), ratios.end());
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f (%.3f-%.3f)", median(ratios), ratios.front(),
                ratios.back());
  return text;
}

// Coded slices (H.264 NAL unit types 1 and 5) per access unit.
double slicesPerUnit(const std::vector<std::string>& units) {
  long slices = 0;
  for (const std::string& u : units) {
    for (size_t i = 0; i + 3 < u.size(); ++i) {
      if (u[i] != 0 || u[i + 1] != 0 || u[i + 2] != 1) continue;
      const int type = u[i + 3] & 0x1f;
      if (type == 1 || type == 5) ++slices;
      i += 2;
    }
  }
  return units.empty() ? 0 : static_cast<double>(slices) / units.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  if (!testsupport::haveFfmpeg()) {
    std::fprintf(stderr, "the ffmpeg tool is needed to make the clip\n");
    return 1;
  }
  testsupport::TempDir dir;
  const std::string clipPath = dir.path() + "/clip.h264";
  std::string err;
  std::printf("making a %dx%d H.264 clip of %d frames...\n", kWidth, kHeight, frames);
  std::fflush(stdout);
  // Moving test pattern with grain, ~3 Mbit/s: a camera-like load.
  if (!testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-vf",
                            "noise=alls=6:allf=t", "-frames:v", std::to_string(frames), "-c:v",
                            "libx264", "-preset", "veryfast", "-profile:v", "high", "-b:v", "3M",
                            "-maxrate", "3M", "-bufsize", "3M", "-x264-params",
                            "keyint=60:bframes=0", "-bsf:v", "h264_metadata=aud=insert", "-f",
                            "h264", clipPath},
                           &err)) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", err.c_str());
    return 1;
  }
  const std::vector<std::string> units =
      testsupport::splitAnnexB(testsupport::readBytes(clipPath));
  Clip clip;
  clip.units = static_cast<int>(units.size());
  for (const std::string& u : units) clip.megabytes += u.size() / 1e6;
  clip.slicesPerUnit = slicesPerUnit(units);

  // One picture copy between two buffers that stay in the caches: the least
  // a copy can cost on this machine.
  std::vector<unsigned char> from(kPictureBytes, 1), to(kPictureBytes, 2);
  std::vector<double> copyMs;
  volatile unsigned char sink = 0;
  for (int i = 0; i < 300; ++i) {
    from[i % kPictureBytes] = static_cast<unsigned char>(i);
    const auto start = Clock::now();
    std::memcpy(to.data(), from.data(), kPictureBytes);
    sink = to[(i * 7919) % kPictureBytes];
    copyMs.push_back(secondsSince(start) * 1000);
  }
  (void)sink;
  const double warmCopy = median(copyMs);

  // The CPUs this process may use, and one of them for the pinned runs.
  Config unpinned, pinned;
  unpinned.title = "not pinned";
  unpinned.target = 0.85;
  pinned.title = "pinned to one CPU";
  if (sched_getaffinity(0, sizeof(unpinned.cpus), &unpinned.cpus) != 0) {
    std::fprintf(stderr, "cannot read the CPU mask\n");
    return 1;
  }
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &unpinned.cpus)) {
    cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &unpinned.cpus)) ++cpu;
  }
  CPU_ZERO(&pinned.cpus);
  CPU_SET(cpu, &pinned.cpus);

  if (!startWorker(unpinned) || !startWorker(pinned)) return 1;

  // Rounds interleave the paths and the configurations so that load from
  // elsewhere on the machine falls on all of them alike; each path keeps its
  // best round. Each worker decodes the clip once per round in the same
  // session: its peak resident set after the first and the second run shows
  // whether memory grows.
  for (int round = 0; round < kRounds; ++round) {
    runRound(unpinned, round, units, clipPath, frames);
    runRound(pinned, round, units, clipPath, frames);
  }
  setProcessAffinity(unpinned.cpus);

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\nmachine: %u CPUs, %d usable, load average %.2f (other work on the machine\n"
              "skews the worker path most: each request wakes two processes); pinned runs on "
              "CPU %d\n",
              std::thread::hardware_concurrency(), CPU_COUNT(&unpinned.cpus), load[0], cpu);
  report(unpinned, clip, warmCopy);
  report(pinned, clip, warmCopy);
  // The rows above keep each path's best round; the ratio each round gave,
  // the worker's against libavcodec's run right after it, says how far the
  // best can be trusted on a shared machine.
  std::printf("\nworker / libavcodec in process, median of %d rounds (range):\n", kRounds);
  std::printf("  %-20s %-24s (target >= %.2f)\n", "not pinned",
              ratioSummary(unpinned.roundRatios).c_str(), unpinned.target);
  std::printf("  %-20s %-24s (target >= %.2f)\n", "pinned to one CPU",
              ratioSummary(pinned.roundRatios).c_str(), pinned.target);
  return 0;
}
