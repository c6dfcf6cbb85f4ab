// Load benchmark: N concurrent transcodes through one router against N
// ffmpeg processes doing the same transcode, N = 1, 2, 4, 8 by default.
//
// Each job is a 720p H.264 -> H.264 transcode at 4 Mb/s (libx264 veryfast,
// zerolatency, one encoder thread on both sides; ffmpeg decodes with its
// default threading, as a user runs it). Ours runs one client thread per job
// (coreclient::transcode: one decode and one encode session, pipelined)
// through a router started fresh for each round, so that its CPU time and
// that of its workers are known exactly once it has been reaped. Rounds
// alternate which side goes first. Printed per N (medians over the rounds,
// the ratios as medians of each round's own ratio):
// aggregate pictures per second of both and their ratio, CPU seconds per
// picture of both and their ratio, where our CPU goes (client, router,
// workers), and p50/p99 round trip of decode and encode requests.
//
// usage: bench_load [--jobs 1,2,4,8] [--rounds N] [--frames N] [--clip FILE]
//                   [--transcoder PROGRAM]   (another build's, to compare builds)
#include <czmq.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CoreClient.h"
#include "ManagedRouter.h"
#include "FfmpegJob.h"
#include "MediaFiles.h"
#include "Transcode.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBitRate = 4000000;
constexpr int kGop = 60;

double cpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return cpuSeconds(usage);
}

// The fields after the command name of /proc/<pid>/stat (the name may hold
// spaces, hence the last ')'); index 0 is the state, field 3 of the line.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::vector<std::string> fields;
  if (!std::getline(file, line) || line.rfind(')') == std::string::npos) return fields;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// CPU seconds (user + system) a live process has used itself, its reaped
// children not counted.
double processCpu(pid_t pid) {
  const std::vector<std::string> fields = statFields(pid);
  if (fields.size() < 13) throw std::runtime_error("can not read the router's CPU time");
  // utime and stime are fields 14 and 15 of the line.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// Whether any process (a zombie too) still has `parent` as its parent.
bool hasChildren(pid_t parent) {
  const std::string wanted = std::to_string(parent);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = statFields(static_cast<pid_t>(std::stol(name)));
    if (fields.size() > 1 && fields[1] == wanted) return true;
  }
  return false;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// One round of our side.
struct OursRound {
  double seconds = 0;
  int64_t pictures = 0;
  double clientCpu = 0;
  double routerCpu = 0;
  double workersCpu = 0;
  // Per picture, the time each job's encode session had no request: with
  // the encoder the slower stage, this is what pipelining leaves unhidden.
  double encoderIdleMs = 0;
  coreclient::LatencyRecorder decodeLatency;
  coreclient::LatencyRecorder encodeLatency;
};

// What every round works with.
struct Setup {
  std::string dir;         // scratch directory
  std::string clip;        // the input of every job
  std::string transcoder;  // the program the routers run
  // Session ids of this run start here: an area left under an id by a run
  // that was killed does not stop the next one.
  int64_t firstSessionId = 0;
};

OursRound runOurs(const Setup& setup, int jobs, int round) {
  const std::string& dir = setup.dir;
  const std::string& clip = setup.clip;
  const std::string roundDir = dir + "/round-" + std::to_string(jobs) + "-" + std::to_string(round);
  std::filesystem::create_directories(roundDir);
  coreclient::ManagedRouter::Options routerOptions;
  routerOptions.transcoderPath = setup.transcoder;
  routerOptions.workDir = roundDir;
  const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  coreclient::ManagedRouter router(routerOptions);

  std::vector<coreclient::TranscodeResult> results(static_cast<size_t>(jobs));
  const double selfBefore = cpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int job = 0; job < jobs; ++job) {
      threads.emplace_back([&, job] {
        coreclient::TranscodeOptions options;
        options.input = clip;
        options.output = roundDir + "/ours-" + std::to_string(job) + ".h264";
        options.bitRate = kBitRate;
        options.gopSize = kGop;
        options.decodeSessionId = std::to_string(setup.firstSessionId + round * 1000 + job * 10);
        results[static_cast<size_t>(job)] =
            coreclient::transcode(router.coreEndpoint(), options);
      });
    }
    for (auto& t : threads) t.join();
  }
  OursRound out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.clientCpu = cpuSeconds(RUSAGE_SELF) - selfBefore;
  double encoderIdle = 0;
  for (const auto& r : results) {
    if (!r.ok) throw std::runtime_error("transcode failed: " + r.error);
    out.pictures += r.picturesEncoded;
    const double encoding =
        r.encodeLatency.mean() * static_cast<double>(r.encodeLatency.count()) / 1e6;
    encoderIdle += std::max(0.0, r.seconds - encoding);
    out.decodeLatency.merge(r.decodeLatency);
    out.encodeLatency.merge(r.encodeLatency);
  }
  if (out.pictures > 0) out.encoderIdleMs = encoderIdle / static_cast<double>(out.pictures) * 1e3;
  // Every worker ends after its close; wait until the router has reaped them
  // all, so that their CPU time is in the router's children's.
  const auto deadline = Clock::now() + 10s;
  while (hasChildren(router.process().pid()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const double routerCpu = processCpu(router.process().pid());
  if (!router.shutdown()) throw std::runtime_error("the router did not stop cleanly");
  out.routerCpu = routerCpu;
  out.workersCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore - routerCpu;
  std::error_code ec;
  std::filesystem::remove_all(roundDir, ec);
  return out;
}

struct FfmpegRound {
  double seconds = 0;
  double cpu = 0;
};

FfmpegRound runFfmpegs(const Setup& setup, int jobs) {
  const std::string& dir = setup.dir;
  const std::string& clip = setup.clip;
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int job = 0; job < jobs; ++job) {
    pids.push_back(bench::spawnProgram(bench::ffmpegTranscodeArgs(
        clip, dir + "/ffmpeg-" + std::to_string(job) + ".h264", kBitRate, kGop)));
  }
  for (pid_t pid : pids) bench::waitSuccess(pid, "ffmpeg");
  FfmpegRound out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
  return out;
}

void runLoad(const Setup& setup, int jobs, int rounds) {
  std::vector<double> oursRate, theirRate, oursCpu, theirCpu, client, routerCpu, workers,
      encoderIdle;
  // Each round's two sides run back to back, so a round's ratio cancels how
  // fast the shared host happened to be then; the ratios printed are the
  // medians of these, not ratios of medians taken from different rounds.
  std::vector<double> rateRatio, cpuRatio;
  coreclient::LatencyRecorder decodeLatency, encodeLatency;
  for (int round = 0; round < rounds; ++round) {
    OursRound ours;
    FfmpegRound theirs;
    if (round % 2 == 0) {
      ours = runOurs(setup, jobs, round);
      theirs = runFfmpegs(setup, jobs);
    } else {
      theirs = runFfmpegs(setup, jobs);
      ours = runOurs(setup, jobs, round);
    }
    // Both sides transcode the same clip the same number of times.
    const double pictures = static_cast<double>(ours.pictures);
    const double theirPictures = pictures;
    oursRate.push_back(pictures / ours.seconds);
    theirRate.push_back(theirPictures / theirs.seconds);
    const double total = ours.clientCpu + ours.routerCpu + ours.workersCpu;
    oursCpu.push_back(total / pictures * 1e3);
    theirCpu.push_back(theirs.cpu / theirPictures * 1e3);
    client.push_back(ours.clientCpu / pictures * 1e3);
    routerCpu.push_back(ours.routerCpu / pictures * 1e3);
    workers.push_back(ours.workersCpu / pictures * 1e3);
    encoderIdle.push_back(ours.encoderIdleMs);
    rateRatio.push_back(oursRate.back() / theirRate.back());
    cpuRatio.push_back(oursCpu.back() / theirCpu.back());
    decodeLatency.merge(ours.decodeLatency);
    encodeLatency.merge(ours.encodeLatency);
    std::printf("    round %d: ours %6.1f pictures/s %5.2f ms CPU/picture | ffmpeg %6.1f pictures/s "
                "%5.2f ms CPU/picture | ratios %.3f, %.3f\n",
                round + 1, oursRate.back(), oursCpu.back(), theirRate.back(), theirCpu.back(),
                rateRatio.back(), cpuRatio.back());
    std::fflush(stdout);
  }
  std::printf("  N = %d (medians of %d rounds; ratio: median of the rounds' ratios)\n", jobs,
              rounds);
  std::printf("    %-28s %10s %10s %8s\n", "", "ours", "ffmpeg", "ratio");
  std::printf("    %-28s %10.1f %10.1f %8.3f  (target >= %.2f)\n", "pictures/s, all jobs",
              median(oursRate), median(theirRate), median(rateRatio),
              jobs == 1 ? 1.0 : 0.97);
  std::printf("    %-28s %10.3f %10.3f %8.3f  (target <= 1.03)\n", "CPU ms per picture",
              median(oursCpu), median(theirCpu), median(cpuRatio));
  std::printf("    our CPU ms per picture: client %.3f, router %.3f, workers %.3f\n", median(client),
              median(routerCpu), median(workers));
  std::printf("    each encode session without a request: %.3f ms per picture\n",
              median(encoderIdle));
  std::printf("    round trip, us: decode p50 %.0f p99 %.0f; encode p50 %.0f p99 %.0f\n",
              decodeLatency.percentile(50), decodeLatency.percentile(99),
              encodeLatency.percentile(50), encodeLatency.percentile(99));
  std::fflush(stdout);
}

std::vector<int> parseJobs(const std::string& text) {
  std::vector<int> jobs;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const int n = std::stoi(item);
    if (n < 1 || n > 64) throw std::runtime_error("--jobs takes counts from 1 to 64");
    jobs.push_back(n);
  }
  if (jobs.empty()) throw std::runtime_error("--jobs needs at least one count");
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> jobCounts = {1, 2, 4, 8};
  int rounds = 3, frames = 300;
  std::string clip, transcoder = TRANSCODER_BIN;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--jobs") jobCounts = parseJobs(next());
      else if (a == "--rounds") rounds = std::max(1, std::stoi(next()));
      else if (a == "--frames") frames = std::max(1, std::stoi(next()));
      else if (a == "--clip") clip = next();
      else if (a == "--transcoder") transcoder = next();
      else throw std::runtime_error("unknown argument " + a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "bench_load: %s\nusage: bench_load [--jobs 1,2,4,8] [--rounds N] [--frames N] "
                 "[--clip FILE] [--transcoder PROGRAM]\n",
                 e.what());
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  zsys_handler_set(nullptr);
  std::string dir = (std::filesystem::temp_directory_path() / "bench-load-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  int status = 0;
  try {
    if (clip.empty()) {
      clip = dir + "/clip.mp4";
      coreclient::ClipSettings settings;
      settings.frames = frames;
      coreclient::generateClip(clip, settings);
    }
    std::printf("bench_load: %u cores; %s per job, H.264 -> H.264 at %d b/s,\n"
                "libx264 veryfast zerolatency 1 thread on both sides; ffmpeg decodes with its "
                "default threading\n",
                std::thread::hardware_concurrency(), clip.c_str(), kBitRate);
    const Setup setup{dir, clip, transcoder, 1000000 + int64_t{getpid() % 1000} * 1000000};
    for (int jobs : jobCounts) runLoad(setup, jobs, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
