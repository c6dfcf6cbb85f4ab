// Load benchmark: N concurrent transcodes through one router against N
// ffmpeg processes doing the same transcode, N = 1, 2, 4, 8 by default.
//
// Each job is a 720p H.264 -> H.264 transcode at 4 Mb/s (libx264 veryfast,
// zerolatency, one encoder thread on both sides; ffmpeg decodes with its
// default threading, as a user runs it). Ours runs one client thread per job
// (coreclient::transcode: one decode and one encode session, pipelined)
// through a router started fresh for each round, so that its CPU time and
// that of its workers are known exactly once it has been reaped.
//
// Our side comes in one or more variants, each a transcoder program with the
// router options to start it with (another build, another transport), so
// that builds and options are compared in one run on the same host. Every
// round runs ffmpeg and each variant back to back, the order rotated from
// round to round so that no side always goes first. Printed per N (LoadTable):
// one row per figure (aggregate pictures per second, CPU ms per picture, where
// our CPU goes: client, router, workers; encoder idle; p50/p99 round trip of
// decode and encode requests), one column per variant and ffmpeg, medians
// over the rounds with their spread; then each variant's ratios to ffmpeg and
// to the first variant, medians of each round's own ratios.
//
// usage: bench_load [--jobs 1,2,4,8] [--rounds N] [--frames N] [--clip FILE]
//                   [--transcoder PROGRAM | --variant LABEL=PROGRAM[,ROUTER_OPTION...]...]
#include <czmq.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
#include "ProcessCpu.h"
#include "FfmpegJob.h"
#include "LoadTable.h"
#include "LoadVariants.h"
#include "MediaFiles.h"
#include "Transcode.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBitRate = 4000000;
constexpr int kGop = 60;

using bench::cpuSeconds;

// CPU seconds (user + system) the live router has used itself, its reaped
// children not counted.
double processCpu(pid_t pid) {
  const std::optional<double> seconds = bench::processCpuSeconds(pid);
  if (!seconds) throw std::runtime_error("can not read the router's CPU time");
  return *seconds;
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
  std::vector<bench::LoadVariant> variants;
  // Session ids of this run start here: an area left under an id by a run
  // that was killed does not stop the next one.
  int64_t firstSessionId = 0;
};

// The router of `variant` (an index into setup.variants) in `workDir`.
coreclient::ManagedRouter::Options routerOptionsFor(const Setup& setup, size_t variant,
                                                    const std::string& workDir) {
  coreclient::ManagedRouter::Options options;
  options.transcoderPath = setup.variants.at(variant).program;
  options.routerOptions = setup.variants.at(variant).routerOptions;
  options.workDir = workDir;
  return options;
}

// Starts and stops each variant's router once, so that a program that can
// not run or an option its router refuses ends the run before any
// measurement, with the variant named.
void checkRoutersStart(const Setup& setup) {
  for (size_t variant = 0; variant < setup.variants.size(); ++variant) {
    const std::string& label = setup.variants[variant].label;
    try {
      coreclient::ManagedRouter router(
          routerOptionsFor(setup, variant, setup.dir + "/check-" + std::to_string(variant)));
      if (!router.shutdown()) throw std::runtime_error("the router did not stop cleanly");
    } catch (const std::exception& e) {
      throw std::runtime_error("variant " + label + ": " + e.what());
    }
  }
}

OursRound runOurs(const Setup& setup, size_t variant, int jobs, int round) {
  const std::string& dir = setup.dir;
  const std::string& clip = setup.clip;
  const std::string roundDir = dir + "/round-" + std::to_string(jobs) + "-" +
                               std::to_string(round) + "-" + std::to_string(variant);
  std::filesystem::create_directories(roundDir);
  const coreclient::ManagedRouter::Options routerOptions =
      routerOptionsFor(setup, variant, roundDir);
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
        // Ids of their own for every round and variant (and up to 64 jobs).
        const int64_t block = int64_t{round} * static_cast<int64_t>(setup.variants.size()) +
                              static_cast<int64_t>(variant);
        options.decodeSessionId = std::to_string(setup.firstSessionId + block * 1000 + job * 10);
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
  while (!bench::childrenOf(router.process().pid()).empty() && Clock::now() < deadline) {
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

bench::RoundFigures oursFigures(const OursRound& ours) {
  using bench::LoadFigure;
  bench::RoundFigures figures = bench::noFigures();
  const auto set = [&](LoadFigure which, double value) {
    figures[static_cast<size_t>(which)] = value;
  };
  const double pictures = static_cast<double>(ours.pictures);
  set(LoadFigure::picturesPerSecond, pictures / ours.seconds);
  set(LoadFigure::cpuMsPerPicture,
      (ours.clientCpu + ours.routerCpu + ours.workersCpu) / pictures * 1e3);
  set(LoadFigure::clientCpuMs, ours.clientCpu / pictures * 1e3);
  set(LoadFigure::routerCpuMs, ours.routerCpu / pictures * 1e3);
  set(LoadFigure::workersCpuMs, ours.workersCpu / pictures * 1e3);
  set(LoadFigure::encoderIdleMs, ours.encoderIdleMs);
  set(LoadFigure::decodeP50Us, ours.decodeLatency.percentile(50));
  set(LoadFigure::decodeP99Us, ours.decodeLatency.percentile(99));
  set(LoadFigure::encodeP50Us, ours.encodeLatency.percentile(50));
  set(LoadFigure::encodeP99Us, ours.encodeLatency.percentile(99));
  return figures;
}

// ffmpeg transcodes the same clip as many times as ours: `pictures`.
bench::RoundFigures ffmpegFigures(const FfmpegRound& theirs, int64_t pictures) {
  bench::RoundFigures figures = bench::noFigures();
  figures[static_cast<size_t>(bench::LoadFigure::picturesPerSecond)] =
      static_cast<double>(pictures) / theirs.seconds;
  figures[static_cast<size_t>(bench::LoadFigure::cpuMsPerPicture)] =
      theirs.cpu / static_cast<double>(pictures) * 1e3;
  return figures;
}

void runLoad(const Setup& setup, int jobs, int rounds) {
  const size_t variants = setup.variants.size();
  std::vector<std::string> labels;
  for (const auto& variant : setup.variants) labels.push_back(variant.label);
  bench::LoadTable table(labels);
  for (int round = 0; round < rounds; ++round) {
    // Side `variants` is ffmpeg; in round 0 the first variant goes first.
    const std::vector<size_t> order = bench::roundOrder(variants + 1, static_cast<size_t>(round));
    std::vector<OursRound> ours(variants);
    FfmpegRound theirs;
    for (size_t side : order) {
      if (side == variants) {
        theirs = runFfmpegs(setup, jobs);
        continue;
      }
      try {
        ours[side] = runOurs(setup, side, jobs, round);
      } catch (const std::exception& e) {
        throw std::runtime_error("variant " + labels[side] + ": " + e.what());
      }
    }
    if (ours[0].pictures == 0) {
      throw std::runtime_error("variant " + labels[0] + " encoded nothing");
    }
    // Every variant transcodes the same clip: one that delivers another
    // count of pictures is broken, and its rates would not compare.
    for (size_t variant = 1; variant < variants; ++variant) {
      if (ours[variant].pictures != ours[0].pictures) {
        throw std::runtime_error("variant " + labels[variant] + " encoded " +
                                 std::to_string(ours[variant].pictures) + " pictures, " +
                                 labels[0] + " " + std::to_string(ours[0].pictures));
      }
    }
    std::vector<bench::RoundFigures> figures;
    for (const OursRound& one : ours) figures.push_back(oursFigures(one));
    table.addRound(figures, ffmpegFigures(theirs, ours[0].pictures));
    table.printLastRound(stdout, order);
  }
  table.print(stdout, jobs);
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
  std::string clip;
  std::optional<std::string> transcoder;
  std::vector<bench::LoadVariant> variants;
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
      else if (a == "--variant") variants.push_back(bench::parseLoadVariant(next()));
      else throw std::runtime_error("unknown argument " + a);
    }
    if (transcoder && !variants.empty()) {
      throw std::runtime_error(
          "--transcoder names the one program when there is no --variant; "
          "give its program in a --variant instead");
    }
    if (variants.empty()) variants.push_back({"ours", transcoder.value_or(TRANSCODER_BIN), {}});
    bench::checkLoadVariants(variants);
    // Each round and variant takes a block of 1000 session ids, all below
    // 10^6 past the run's first one (see main's Setup).
    if (static_cast<int64_t>(rounds) * static_cast<int64_t>(variants.size()) >= 1000) {
      throw std::runtime_error("--rounds times the number of variants must stay below 1000");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "bench_load: %s\nusage: bench_load [--jobs 1,2,4,8] [--rounds N] [--frames N] "
                 "[--clip FILE]\n                  [--transcoder PROGRAM | --variant "
                 "LABEL=PROGRAM[,ROUTER_OPTION...]...]\n",
                 e.what());
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  zsys_handler_set(nullptr);
  std::string dir = (std::filesystem::temp_directory_path() / "bench-load-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  int status = 0;
  try {
    // A clip of our own is made once every variant's router was seen to
    // start: a wrong program or option costs no wait.
    const bool makeClip = clip.empty();
    if (makeClip) clip = dir + "/clip.mp4";
    std::printf("bench_load: %u cores; %s per job, H.264 -> H.264 at %d b/s,\n"
                "libx264 veryfast zerolatency 1 thread on both sides; ffmpeg decodes with its "
                "default threading\n",
                std::thread::hardware_concurrency(), clip.c_str(), kBitRate);
    for (const auto& variant : variants) {
      std::string command = variant.program;
      for (const std::string& option : variant.routerOptions) command += " " + option;
      std::printf("  %s: %s\n", variant.label.c_str(), command.c_str());
    }
    std::fflush(stdout);
    const Setup setup{dir, clip, variants, 1000000 + int64_t{getpid() % 1000} * 1000000};
    checkRoutersStart(setup);
    if (makeClip) {
      coreclient::ClipSettings settings;
      settings.frames = frames;
      coreclient::generateClip(clip, settings);
    }
    for (int jobs : jobCounts) runLoad(setup, jobs, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
