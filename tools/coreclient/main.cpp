// transcoder-client: stands in for the media server in front of the transcoder.
// Run "transcoder-client --help" and "transcoder-client COMMAND --help" for the commands
// and their options.
//
// Without --router, transcode starts its own router (the transcoder program
// next to this one, or --transcoder) on ipc endpoints in a private directory
// under the work directory, and stops it and removes that directory at the
// end. SIGINT and SIGTERM end a transcode early in the same order: sessions
// closed, areas removed, router stopped, directory removed; the exit status
// is then 130 or 143, as from a shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/log.h>
}

#include <cstdarg>

#include "CommandLine.h"
#include "CoreClient.h"
#include "JobsWatch.h"
#include "ManagedRouter.h"
#include "MediaFiles.h"
#include "RunGuard.h"
#include "SignalPipe.h"
#include "Transcode.h"
#include "Verify.h"

using namespace std::chrono_literals;
using namespace coreclient;

namespace {

// Set once the command line asked for --quiet.
std::atomic<bool> libavQuiet{false};

const char* kProgramHelp =
    "usage: transcoder-client COMMAND [OPTIONS]\n"
    "\n"
    "Plays the media server's part in front of the transcoder.\n"
    "\n"
    "commands:\n"
    "  generate   write a synthetic H.264 test clip\n"
    "  transcode  decode and re-encode files through a router and its workers\n"
    "  verify     compare an output with its reference, decoded by the ffmpeg tool\n"
    "  ping       ask a running router for its status\n"
    "  stop       stop a running router\n"
    "\n"
    "  -h, --help     this text; COMMAND --help describes one command\n"
    "      --version  the program's version\n";

const char* kGenerateHelp =
    "usage: transcoder-client generate -o FILE [OPTIONS]\n"
    "\n"
    "Writes a synthetic moving picture encoded with H.264 (no B-frames); the\n"
    "container follows the file name (.mp4, .mkv, .h264 ...).\n"
    "\n"
    "  -o, --output FILE   the clip to write (replaced when it exists)\n"
    "      --width N       picture width, even (1280)\n"
    "      --height N      picture height, even (720)\n"
    "      --frames N      number of pictures (300)\n"
    "      --fps N         pictures per second (30)\n"
    "      --gop N         pictures from one key picture to the next (60)\n";

const char* kTranscodeHelp =
    "usage: transcoder-client transcode -i INPUT -o OUTPUT [-i INPUT -o OUTPUT ...] [OPTIONS]\n"
    "\n"
    "Decodes each input through a decode session and encodes it through an encode\n"
    "session of the transcoder. Several -i/-o pairs run at the same time through\n"
    "one router, each with its own two sessions.\n"
    "\n"
    "  -i, --input FILE         a file to read (repeat for more jobs)\n"
    "  -o, --output FILE        where the job of the -i before it writes\n"
    "  -y, --overwrite          replace outputs that exist (the input itself never)\n"
    "  -c, --codec NAME         output codec: H264, VP8 or MPEG1, any case, or the\n"
    "                           ffmpeg tool's libx264, libvpx, mpeg1video (H264)\n"
    "  -b, --bitrate RATE       bits per second from 1k to 2147483647, also as 500k\n"
    "                           or 2M (2M)\n"
    "  -g, --gop N              pictures from one key picture to the next (60)\n"
    "      --frames N           stop after N pictures per job\n"
    "      --framework LIST     encoder frameworks, comma-separated (FFMPEG)\n"
    "      --decode-framework LIST  decoder frameworks (FFMPEG)\n"
    "      --session ID         first session id; job k uses ID + 2k and ID + 2k + 1\n"
    "                           (default: free ids picked from the process id)\n"
    "      --router ENDPOINT    use a running router instead of starting one\n"
    "      --stop               stop that router at the end\n"
    "      --transcoder PATH    the transcoder program for a router of our own\n"
    "      --work-dir DIR       where our router's private directory is made (the\n"
    "                           system's temporary directory); removed at the end\n"
    "      --log-dir DIR        keep our router's logs and console output there\n"
    "                           (otherwise they go with its private directory)\n"
    "      --progress           show progress lines also when not on a terminal\n"
    "  -q, --quiet              print errors only\n"
    "      --format FORM        output form instead of the output name's extension:\n"
    "                           mp4 mkv webm ts flv h264 ivf m1v\n"
    "      --no-audio           leave the input's audio streams out\n"
    "      --copyts             keep the input's times (by default the output starts at 0)\n"
    "\n"
    "The ffmpeg tool's spellings work too: -c:v, -codec:v, -vcodec, -b:v, -frames:v,\n"
    "-vframes, -f, -an, -copyts. FILE \"-\" is standard input or output.\n";

const char* kVerifyHelp =
    "usage: transcoder-client verify --reference FILE -o FILE [OPTIONS]\n"
    "\n"
    "Has the ffmpeg tool decode both files and compares them picture by picture.\n"
    "\n"
    "  -r, --reference FILE  the transcode's input\n"
    "  -o, --output FILE     the transcode's output\n"
    "      --min-psnr DB     lowest acceptable PSNR (35)\n"
    "      --ffmpeg PATH     the ffmpeg tool (ffmpeg)\n";

const char* kPingHelp =
    "usage: transcoder-client ping --router ENDPOINT\n"
    "\n"
    "Sends PING to a running router and prints its latest status report.\n";

const char* kStopHelp =
    "usage: transcoder-client stop --router ENDPOINT\n"
    "\n"
    "Sends STOP to a running router.\n";

// Progress lines on standard error, one per job, redrawn at most ten times
// a second. Called from every job's encoding thread.
class ProgressLines {
 public:
  ProgressLines(bool enabled, std::vector<std::string> labels)
      : enabled_(enabled), labels_(std::move(labels)), started_(std::chrono::steady_clock::now()) {
    for (size_t job = 0; job < labels_.size(); ++job) lines_.push_back(render(job, 0, 0));
  }

  void update(size_t job, int64_t done, int64_t total) {
    if (!enabled_ || job >= lines_.size()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[job] = render(job, done, total);
    const auto now = std::chrono::steady_clock::now();
    if (done != total && now - lastDraw_ < 100ms) return;
    lastDraw_ = now;
    draw();
  }

  // Leaves the cursor below the lines.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawn_) return;
    draw();
    if (lines_.size() == 1) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  std::string render(size_t job, int64_t done, int64_t total) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    constexpr int kWidth = 30;
    char text[160];
    if (total > 0) {
      const int filled = static_cast<int>(std::min<int64_t>(kWidth, done * kWidth / total));
      std::string bar(static_cast<size_t>(filled), '#');
      bar.resize(kWidth, '-');
      std::snprintf(text, sizeof(text), "  [%s] %lld/%lld pictures  %6.1f fps", bar.c_str(),
                    static_cast<long long>(done), static_cast<long long>(total), fps);
    } else {
      std::snprintf(text, sizeof(text), "  %lld pictures  %6.1f fps", static_cast<long long>(done),
                    fps);
    }
    return labels_.size() > 1 ? text + ("  " + labels_[job]) : std::string(text);
  }

  // One job: the line redrawn in place. Several: the block of lines redrawn
  // from its first line (the cursor goes back up over it).
  void draw() {
    if (lines_.size() == 1) {
      std::fprintf(stderr, "\r%s", lines_[0].c_str());
    } else {
      if (drawn_) std::fprintf(stderr, "\x1b[%zuA", lines_.size());
      for (const std::string& line : lines_) std::fprintf(stderr, "\r%s\x1b[K\n", line.c_str());
    }
    std::fflush(stderr);
    drawn_ = true;
  }

  // Constant after construction.
  const bool enabled_;
  const std::vector<std::string> labels_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;  // guards everything below
  std::vector<std::string> lines_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

int generate(const ParsedOptions& args) {
  ClipSettings settings;
  const std::string output = args.required("output");
  settings.width = static_cast<int>(args.positive("width", settings.width, 16384));
  settings.height = static_cast<int>(args.positive("height", settings.height, 16384));
  settings.frames = static_cast<int>(args.positive("frames", settings.frames, 1000000));
  settings.fps = static_cast<int>(args.positive("fps", settings.fps, 1000));
  settings.gopSize = static_cast<int>(args.positive("gop", settings.gopSize, 100000));
  generateClip(output, settings);
  std::cout << "generated " << output << ": " << settings.frames << " pictures of "
            << settings.width << "x" << settings.height << " at " << settings.fps
            << " fps (H.264, no B-frames)" << std::endl;
  return 0;
}

void printLatency(const char* what, const LatencyRecorder& latency) {
  std::printf("  %-16s %6zu requests  p50 %8.0f  p90 %8.0f  p99 %8.0f  max %8.0f us\n", what,
              latency.count(), latency.percentile(50), latency.percentile(90),
              latency.percentile(99), latency.percentile(100));
}

void printJob(const TranscodeOptions& job, const TranscodeResult& result) {
  std::printf("transcode %s -> %s (%s, %d b/s)%s\n", job.input.c_str(), job.output.c_str(),
              job.codec.c_str(), job.bitRate, result.ok ? "" : ": FAILED");
  // A job that never reached the transcoder has no figures to show.
  if (!result.sessionsStarted) return;
  std::printf(
      "  pictures         %lld decoded, %lld encoded (%lld access units, %lld without a "
      "picture, %lld held at the end)\n",
      static_cast<long long>(result.picturesDecoded),
      static_cast<long long>(result.picturesEncoded), static_cast<long long>(result.accessUnits),
      static_cast<long long>(result.noPicture), static_cast<long long>(result.heldPictures));
  if (result.damagedUnits > 0) {
    std::printf("  damaged input    %lld access units skipped%s%s\n",
                static_cast<long long>(result.damagedUnits),
                result.lastDecoderRefusal.empty() ? "" : "; the decoder's last reason: ",
                result.lastDecoderRefusal.c_str());
  }
  std::printf("  size             %dx%d, codec families: decoder %d, encoder %d\n", result.width,
              result.height, result.decoderFamily, result.encoderFamily);
  std::printf(
      "  time             %.2f s, %.1f pictures/s, %llu bytes written\n", result.seconds,
      result.seconds > 0 ? static_cast<double>(result.picturesEncoded) / result.seconds : 0.0,
      static_cast<unsigned long long>(result.bytesOut));
}

// Every job's block; for several jobs a combined block after them.
void printSummary(const std::vector<TranscodeOptions>& jobs,
                  const std::vector<TranscodeResult>& results, double wallSeconds) {
  LatencyRecorder decode, encode;
  int64_t pictures = 0;
  size_t failed = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    printJob(jobs[i], results[i]);
    if (jobs.size() == 1 && results[i].sessionsStarted) {
      printLatency("decode latency", results[i].decodeLatency);
      printLatency("encode latency", results[i].encodeLatency);
    }
    decode.merge(results[i].decodeLatency);
    encode.merge(results[i].encodeLatency);
    pictures += results[i].picturesEncoded;
    if (!results[i].ok) ++failed;
  }
  if (jobs.size() == 1) return;
  std::printf("all %zu jobs: %zu succeeded, %zu failed; %lld pictures in %.2f s, %.1f pictures/s\n",
              jobs.size(), jobs.size() - failed, failed, static_cast<long long>(pictures),
              wallSeconds, wallSeconds > 0 ? static_cast<double>(pictures) / wallSeconds : 0.0);
  printLatency("decode latency", decode);
  printLatency("encode latency", encode);
}

// The first of `count` session ids in a row, from `start` on, whose areas
// are all free now. Creating the areas is what reserves them; this only
// keeps a default choice off ids that are plainly taken.
int64_t firstFreeSessions(int64_t start, size_t count) {
  for (int64_t first = start; first + static_cast<int64_t>(count) < INT32_MAX;
       first += static_cast<int64_t>(count)) {
    bool free = true;
    for (size_t i = 0; i < count && free; ++i) {
      const auto id = SessionId::parse(std::to_string(first + static_cast<int64_t>(i)));
      struct stat st {};
      free = id && ::lstat(id->areaPath().c_str(), &st) != 0;
    }
    if (free) return first;
  }
  return start;
}

// 128 + the first signal that arrived, as a shell reports it; 0 for none.
int signalStatus(SignalPipe& interrupts) {
  const std::vector<int> arrived = interrupts.drain();
  return arrived.empty() ? 0 : 128 + arrived.front();
}

// The ffmpeg tool's spellings are aliases of the options they mean there.
const std::vector<OptionSpec> kTranscodeOptions = {
    {"input", 'i', true, true},
    {"output", 'o', true, true},
    {"overwrite", 'y', false, false},
    {"codec", 'c', true, false, {"-c:v", "-codec:v", "-codec", "-vcodec"}},
    {"bitrate", 'b', true, false, {"-b:v"}},
    {"gop", 'g', true, false},
    {"frames", 0, true, false, {"-frames:v", "-vframes", "-frames"}},
    {"framework", 0, true, false},
    {"decode-framework", 0, true, false},
    {"session", 0, true, false},
    {"router", 0, true, false},
    {"stop", 0, false, false},
    {"transcoder", 0, true, false},
    {"work-dir", 0, true, false},
    {"log-dir", 0, true, false},
    {"progress", 0, false, false},
    {"quiet", 'q', false, false},
    {"format", 0, true, false, {"-f"}},
    {"no-audio", 0, false, false, {"-an"}},
    {"copyts", 0, false, false, {"-copyts"}},
};

// The frameworks a worker knows, as --framework and --decode-framework
// name them (comma-separated, any case); UsageError for any other.
std::string frameworkList(const ParsedOptions& args, const char* option) {
  const std::string given = canonicalCodecName(args.text(option, "FFMPEG"));
  std::string rest = given;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string one = rest.substr(0, comma);
    if (one != "FFMPEG" && one != "OPENH264" && one != "CUDA") {
      throw UsageError(std::string("--") + option +
                       " takes FFMPEG, OPENH264 or CUDA, comma-separated, not \"" +
                       args.text(option) + "\"");
    }
    if (comma == std::string::npos) return given;
    rest = rest.substr(comma + 1);
  }
}

int transcodeCommand(const ParsedOptions& args) {
  const std::vector<std::string> inputs = args.all("input");
  const std::vector<std::string> outputs = args.all("output");
  if (inputs.empty()) throw UsageError("--input is required");
  if (outputs.size() != inputs.size()) {
    throw UsageError("every --input needs its own --output (" + std::to_string(inputs.size()) +
                     " inputs, " + std::to_string(outputs.size()) + " outputs)");
  }
  TranscodeOptions common;
  common.codec = canonicalCodecName(args.text("codec", common.codec));
  common.bitRate = args.bitRate("bitrate", common.bitRate);
  common.gopSize = static_cast<int>(args.positive("gop", common.gopSize, 100000));
  common.maxFrames = args.positive("frames", 0, INT32_MAX);
  common.encodeFramework = frameworkList(args, "framework");
  common.decodeFramework = frameworkList(args, "decode-framework");
  common.overwrite = args.has("overwrite");
  common.format = args.text("format");
  common.keepAudio = !args.has("no-audio");
  common.keepInputTimes = args.has("copyts");

  const std::string attachTo = args.text("router");
  const bool stopAttached = args.has("stop");
  const std::string transcoder = args.text("transcoder", siblingTranscoderPath());
  const std::string workDir =
      args.text("work-dir", std::filesystem::temp_directory_path().string());
  const std::string logDir = args.text("log-dir");
  const bool quiet = args.has("quiet");
  libavQuiet = quiet;
  if (!quiet) {
    common.notice = [](const std::string& line) {
      std::fprintf(stderr, "transcoder-client: %s\n", line.c_str());
    };
  }
  const bool progressWanted = args.has("progress") || (!quiet && isatty(STDERR_FILENO));
  const size_t sessionsNeeded = 2 * inputs.size();
  const int64_t firstSession =
      args.has("session") ? args.positive("session", 0, INT32_MAX)
                          : firstFreeSessions(100000 + (getpid() % 400000) * 4, sessionsNeeded);
  if (!jobSessions(firstSession, inputs.size() - 1) || !jobSessions(firstSession, 0)) {
    throw UsageError("--session must leave room for " + std::to_string(sessionsNeeded) +
                     " session ids from 2 to 2147483645");
  }

  // A codec or an output form that cannot be is a mistake in the command.
  for (const std::string& output : outputs) {
    const std::string refusal = outputFormRefusal(common.codec, output, common.format);
    if (!refusal.empty()) throw UsageError(refusal);
  }

  std::vector<TranscodeOptions> jobs;
  std::vector<std::string> labels;
  for (size_t i = 0; i < inputs.size(); ++i) {
    TranscodeOptions job = common;
    job.input = inputs[i];
    job.output = outputs[i];
    job.decodeSessionId = jobSessions(firstSession, i)->decode.text();
    jobs.push_back(job);
    labels.push_back(job.input + " -> " + job.output);
  }
  // Refused before a router starts or any file is touched.
  const std::string refusal = jobsRefusal(jobs);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // Before the router starts: it and the summary print on what is left of
  // standard output, which must not mix with the media stream.
  for (const TranscodeOptions& job : jobs) {
    if (job.output == "-") reserveStandardOutputForMedia();
  }

  // Removes what the run leaves if this process is killed outright; made
  // while the process has one thread.
  RunGuard guard;
  for (TranscodeOptions& job : jobs) {
    job.areaCreated = [&guard](const std::string& path) { guard.watchArea(path); };
    job.sessionUsed = [&guard](const std::string& id, bool decode) {
      guard.watchSession(id, decode);
    };
  }
  // From here on SIGINT, SIGTERM, SIGHUP (the terminal or the ssh session
  // went away) and SIGPIPE (the reader of the output or of the messages
  // went away) only make the pipe readable; every wait below gives up when
  // it is, and the end runs as on any failure.
  SignalPipe interrupts({SIGINT, SIGTERM, SIGHUP, SIGPIPE});

  // The router: our own, or the one given.
  std::unique_ptr<ManagedRouter> router;
  std::string coreEndpoint = attachTo;
  std::string startFailure;  // why our own router did not come up
  if (attachTo.empty()) {
    if (transcoder.empty()) throw std::runtime_error("no transcoder program found; give --transcoder");
    ManagedRouter::Options routerOptions;
    routerOptions.transcoderPath = transcoder;
    routerOptions.workDir = workDir;
    routerOptions.logDir = logDir;
    routerOptions.interruptFd = interrupts.fd();
    routerOptions.started = [&guard](const RouterConfig& config, pid_t pid) {
      guard.watchRunDirectory(config.runDir, config.logDir, false);
      guard.watchRouter(pid);
    };
    try {
      router = std::make_unique<ManagedRouter>(routerOptions);
      coreEndpoint = router->coreEndpoint();
    } catch (const RouterStartError& e) {
      startFailure = e.what();
    }
  } else {
    guard.watchSharedRouter(attachTo);
  }

  std::vector<TranscodeResult> results(jobs.size());
  bool routerEnded = false;  // our own router ended under the jobs
  double wallSeconds = 0;
  std::optional<StatusReportMessage> report;
  bool routerAnswered = router != nullptr;
  {
    // A shared router is pinged from here while we work; our own by itself.
    std::unique_ptr<ControlPeer> sharedControl;
    std::unique_ptr<Pinger> sharedPinger;
    if (!attachTo.empty()) {
      sharedControl = std::make_unique<ControlPeer>(attachTo);
      routerAnswered = waitForPong(*sharedControl, nullptr, interrupts.fd(), 10000ms);
      if (routerAnswered) sharedPinger = std::make_unique<Pinger>(*sharedControl, 2000ms);
    }
    ControlPeer* control = router ? &router->control() : sharedControl.get();
    if (routerAnswered) {
      ProgressLines progress(progressWanted, labels);
      const auto started = std::chrono::steady_clock::now();
      {
        JobsWatch watch(interrupts.fd(), router ? &router->process() : nullptr);
        for (TranscodeOptions& job : jobs) {
          job.interruptFd = watch.fd();
          job.routerEnded = [&watch] { return watch.routerEnded(); };
        }
        results =
            transcodeMany(coreEndpoint, jobs, [&progress](size_t job, int64_t done, int64_t total) {
              progress.update(job, done, total);
            });
        routerEnded = watch.routerEnded();
      }
      wallSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      progress.end();
      sharedPinger.reset();
      if (routerEnded) {
        // The cause comes first: every job's own failure follows from it.
        std::fprintf(stderr, "transcoder-client: the router ended during the transcode (%s)%s\n",
                     describeEnd(router->process()).c_str(),
                     logDir.empty() ? "; --log-dir DIR keeps its logs" : "");
        for (TranscodeResult& result : results) {
          if (result.interrupted) {
            result.interrupted = false;
            result.error = "the router ended";
          }
        }
      }
      // The router's report as it stands: it makes one every few seconds,
      // and a short run ends before the first, which is not worth waiting for.
      if (!quiet && !routerEnded && !interruptPending(interrupts.fd())) {
        const auto answer = control->ping(2000ms);
        if (answer && answer->hasReport) report = answer->report;
      }
      // A shared router is stopped only when asked, once every session ended.
      if (sharedControl && stopAttached && !sharedControl->stop(5000ms)) {
        std::fprintf(stderr, "transcoder-client: the router did not answer STOP\n");
      }
    }
  }
  // Our own router: its workers waited for, STOP, its exit, its directory
  // removed (logs stay only where the user asked for them, --log-dir).
  if (router && !router->shutdown() && !routerEnded) {
    std::fprintf(stderr, "transcoder-client: the router did not end cleanly\n");
  }

  const int signalled = signalStatus(interrupts);
  size_t failed = 0;
  for (const TranscodeResult& result : results) failed += result.ok ? 0 : 1;
  if (!quiet && signalled == 0 && routerAnswered) {
    printSummary(jobs, results, wallSeconds);
    if (report) {
      std::printf("%s", formatStatusReport(*report).c_str());
    } else {
      std::printf("router status: no report yet\n");
    }
  }

  // Everything this run made is gone: the guard has nothing to do.
  guard.dismiss();
  if (router && !logDir.empty() && !quiet) {
    std::printf("  router log       %s\n", router->process().logPath().c_str());
  }
  if (signalled != 0) {
    if (!quiet) {
      std::fprintf(stderr, "transcoder-client: interrupted by signal %d; sessions closed\n",
                   signalled - 128);
      for (const TranscodeResult& result : results) {
        if (!result.outputLeft.empty())
          std::fprintf(stderr, "transcoder-client: %s\n", result.outputLeft.c_str());
      }
    }
    return signalled;
  }
  if (!routerAnswered) {
    if (startFailure.empty()) startFailure = "the router at " + coreEndpoint + " does not answer";
    const bool logsTell = startFailure.rfind("the router ended", 0) == 0 && logDir.empty();
    std::fprintf(stderr, "transcoder-client: %s%s\n", startFailure.c_str(),
                 logsTell ? "; --log-dir DIR keeps its logs" : "");
    return 1;
  }
  bool transcoderFault = false;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (results[i].ok) continue;
    transcoderFault = transcoderFault || results[i].transcoderFault;
    if (jobs.size() == 1) {
      std::fprintf(stderr, "transcoder-client: transcode failed: %s\n", results[i].error.c_str());
    } else {
      std::fprintf(stderr, "transcoder-client: job %zu (%s) failed: %s\n", i + 1, labels[i].c_str(),
                   results[i].error.c_str());
    }
    if (!results[i].outputLeft.empty())
      std::fprintf(stderr, "transcoder-client: %s\n", results[i].outputLeft.c_str());
  }
  // The logs tell more only where a worker or the router failed.
  if (transcoderFault && router && !routerEnded) {
    if (logDir.empty()) {
      std::fprintf(stderr,
                   "transcoder-client: --log-dir DIR keeps the router's and workers' logs\n");
    } else {
      std::fprintf(stderr, "transcoder-client: the router's and workers' logs are in %s\n",
                   logDir.c_str());
    }
  }
  return failed == 0 ? 0 : 1;
}

int verify(const ParsedOptions& args) {
  const std::string reference = args.required("reference");
  const std::string output = args.required("output");
  const double minPsnr = args.positiveReal("min-psnr", 35.0);
  const std::string ffmpeg = args.text("ffmpeg", "ffmpeg");
  const VerifyResult result = verifyTranscode(reference, output, minPsnr, ffmpeg);
  if (!result.error.empty()) {
    std::fprintf(stderr, "transcoder-client: verify: %s\n", result.error.c_str());
    return 1;
  }
  std::printf("verify %s against %s (decoded by %s)\n", output.c_str(), reference.c_str(), ffmpeg.c_str());
  std::printf("  pictures  %lld in the reference, %lld in the output\n",
              static_cast<long long>(result.referencePictures),
              static_cast<long long>(result.outputPictures));
  std::printf("  PSNR      %.2f dB overall, %.2f dB worst picture (threshold %.1f dB)\n", result.psnr,
              result.minPicturePsnr, minPsnr);
  std::printf("  result    %s\n", result.ok ? "PASS" : "FAIL");
  return result.ok ? 0 : 1;
}

int ping(const ParsedOptions& args) {
  const std::string endpoint = args.required("router");
  ControlPeer control(endpoint);
  const auto answer = control.ping(5000ms);
  if (!answer) {
    std::fprintf(stderr, "transcoder-client: no PONG from %s\n", endpoint.c_str());
    return 1;
  }
  if (answer->hasReport) {
    std::printf("PONG\n%s", formatStatusReport(answer->report).c_str());
  } else {
    std::printf("PONG (no status report yet)\n");
  }
  return 0;
}

int stop(const ParsedOptions& args) {
  const std::string endpoint = args.required("router");
  ControlPeer control(endpoint);
  if (!control.stop(5000ms)) {
    std::fprintf(stderr, "transcoder-client: no OK from %s\n", endpoint.c_str());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}

struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const ParsedOptions&);
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"generate",
       kGenerateHelp,
       {{"output", 'o', true, false},
        {"width", 0, true, false},
        {"height", 0, true, false},
        {"frames", 0, true, false},
        {"fps", 0, true, false},
        {"gop", 0, true, false}},
       generate},
      {"transcode", kTranscodeHelp, kTranscodeOptions, transcodeCommand},
      {"verify",
       kVerifyHelp,
       {{"reference", 'r', true, false},
        {"output", 'o', true, false},
        {"min-psnr", 0, true, false},
        {"ffmpeg", 0, true, false}},
       verify},
      {"ping", kPingHelp, {{"router", 0, true, false}}, ping},
      {"stop", kStopHelp, {{"router", 0, true, false}}, stop},
  };
  return table;
}

// libavformat's and libavcodec's own lines (a muxer's complaint about a
// stream it takes anyway, say) reach the user as the client's notices:
// prefixed as the client's, errors only, none with --quiet (libavQuiet).
// Each thread gathers its pieces of a line until the line ends.
void libavLine(void* context, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR) return;
  static thread_local std::string pending;
  static thread_local int printPrefix = 1;
  char piece[1024];
  av_log_format_line2(context, level, format, arguments, piece, sizeof(piece), &printPrefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  if (!libavQuiet.load()) std::fprintf(stderr, "transcoder-client: libav: %s", pending.c_str());
  pending.clear();
}

int usageError(const std::string& message, const std::string& command) {
  std::fprintf(stderr, "transcoder-client: %s\nTry 'transcoder-client %s--help'.\n",
               message.c_str(), command.empty() ? "" : (command + " ").c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kProgramHelp, stderr);
    return 2;
  }
  const std::string word = argv[1];
  if (word == "-h" || word == "--help" || word == "help") {
    std::fputs(kProgramHelp, stdout);
    return 0;
  }
  if (word == "--version") {
    std::printf("transcoder-client %s (libavformat %s, libavcodec %s)\n", CORECLIENT_VERSION,
                AV_STRINGIFY(LIBAVFORMAT_VERSION), AV_STRINGIFY(LIBAVCODEC_VERSION));
    return 0;
  }
  const auto& table = commands();
  const auto command =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return word == c.name; });
  if (command == table.end()) return usageError("unknown command \"" + word + "\"", "");
  // FFmpeg's own chatter (encoder banners, statistics) stays out of the
  // program's output; errors still show.
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(libavLine);
  try {
    const ParsedOptions args(command->options, argc, argv, 2);
    if (args.help()) {
      std::fputs(command->help, stdout);
      return 0;
    }
    return command->run(args);
  } catch (const UsageError& e) {
    return usageError(e.what(), command->name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transcoder-client: %s\n", e.what());
    return 1;
  }
}
