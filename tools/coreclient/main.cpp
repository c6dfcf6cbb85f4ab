// coreclient: stands in for the media server in front of the transcoder.
//
//   coreclient generate  --output FILE [--width W] [--height H] [--frames N] [--fps F]
//   coreclient transcode --input FILE --output FILE [--codec H264|VP8|MPEG1]
//                        [--bitrate BPS] [--gop N] [--frames N] [--framework LIST]
//                        [--router CORE_ENDPOINT [--stop]] [--transcoder PATH]
//                        [--work-dir DIR] [--session ID] [--progress] [--quiet]
//                        [--format FORM] [--no-audio]
//   coreclient verify    --reference FILE --output FILE [--min-psnr DB] [--ffmpeg PATH]
//   coreclient ping      --router CORE_ENDPOINT
//   coreclient stop      --router CORE_ENDPOINT
//
// Without --router, transcode starts its own router (build/bin/transcoder
// next to this program, or --transcoder) on ipc endpoints under the work
// directory, and stops it at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "CoreClient.h"
#include "MediaFiles.h"
#include "Transcode.h"
#include "Verify.h"

using namespace std::chrono_literals;
using namespace coreclient;

namespace {

const char* kUsage =
    "usage:\n"
    "  coreclient generate  --output FILE [--width 1280] [--height 720] [--frames 300] [--fps 30]\n"
    "  coreclient transcode --input FILE --output FILE [--codec H264|VP8|MPEG1] [--bitrate 2000000]\n"
    "                       [--gop 60] [--frames N] [--framework LIST] [--decode-framework LIST]\n"
    "                       [--router CORE_ENDPOINT [--stop]] [--transcoder PATH] [--work-dir DIR]\n"
    "                       [--session ID] [--progress] [--quiet] [--format FORM] [--no-audio]\n"
    "                       (FILE \"-\": standard input or output;\n"
    "                        FORM: mp4 mkv webm ts flv h264 ivf m1v)\n"
    "  coreclient verify    --reference FILE --output FILE [--min-psnr 35] [--ffmpeg ffmpeg]\n"
    "  coreclient ping      --router CORE_ENDPOINT\n"
    "  coreclient stop      --router CORE_ENDPOINT\n";

// "--name value" pairs and bare "--flag"s.
class Arguments {
 public:
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + key);
      key = key.substr(2);
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        values_[key] = argv[++i];
      } else {
        values_[key] = "";
      }
    }
  }
  std::string text(const std::string& key, const std::string& fallback = std::string()) {
    used_.insert(key);
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  std::string required(const std::string& key) {
    const std::string value = text(key);
    if (value.empty()) throw std::runtime_error("--" + key + " is required");
    return value;
  }
  long long number(const std::string& key, long long fallback) {
    const std::string value = text(key);
    if (value.empty()) return fallback;
    size_t end = 0;
    long long n = 0;
    try {
      n = std::stoll(value, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end != value.size()) throw std::runtime_error("--" + key + " needs a number, not " + value);
    return n;
  }
  double real(const std::string& key, double fallback) {
    const std::string value = text(key);
    if (value.empty()) return fallback;
    try {
      return std::stod(value);
    } catch (const std::exception&) {
      throw std::runtime_error("--" + key + " needs a number, not " + value);
    }
  }
  bool flag(const std::string& key) {
    used_.insert(key);
    return values_.count(key) != 0;
  }
  // Refuses options the command does not know, so a typo is not ignored.
  void checkAllUsed() const {
    for (const auto& [key, value] : values_) {
      if (used_.count(key) == 0) throw std::runtime_error("unknown option --" + key);
    }
  }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> used_;
};

// A progress bar on standard error, redrawn at most ten times a second.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled), started_(std::chrono::steady_clock::now()) {}
  void update(int64_t done, int64_t total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total && now - lastDraw_ < 100ms) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    constexpr int kWidth = 30;
    const int filled = total > 0 ? static_cast<int>(std::min<int64_t>(kWidth, done * kWidth / total)) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, total > 0 ? '-' : ' ');
    if (total > 0) {
      std::fprintf(stderr, "\r  [%s] %lld/%lld pictures  %6.1f fps", bar.c_str(),
                   static_cast<long long>(done), static_cast<long long>(total), fps);
    } else {
      std::fprintf(stderr, "\r  %lld pictures  %6.1f fps", static_cast<long long>(done), fps);
    }
    std::fflush(stderr);
    drawn_ = true;
  }
  void end() {
    if (drawn_) std::fprintf(stderr, "\n");
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

int generate(Arguments& args) {
  ClipSettings settings;
  const std::string output = args.required("output");
  settings.width = static_cast<int>(args.number("width", settings.width));
  settings.height = static_cast<int>(args.number("height", settings.height));
  settings.frames = static_cast<int>(args.number("frames", settings.frames));
  settings.fps = static_cast<int>(args.number("fps", settings.fps));
  settings.gopSize = static_cast<int>(args.number("gop", settings.gopSize));
  args.checkAllUsed();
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

int transcodeCommand(Arguments& args) {
  TranscodeOptions options;
  options.input = args.required("input");
  options.output = args.required("output");
  options.codec = args.text("codec", options.codec);
  options.bitRate = static_cast<int>(args.number("bitrate", options.bitRate));
  options.gopSize = static_cast<int>(args.number("gop", options.gopSize));
  options.maxFrames = args.number("frames", 0);
  options.encodeFramework = args.text("framework", options.encodeFramework);
  options.decodeFramework = args.text("decode-framework", options.decodeFramework);
  options.format = args.text("format");
  options.keepAudio = !args.flag("no-audio");
  const std::string attachTo = args.text("router");
  const bool stopAttached = args.flag("stop");
  std::string transcoder = args.text("transcoder", siblingTranscoderPath());
  const std::string workDir =
      args.text("work-dir", (std::filesystem::temp_directory_path() / "coreclient").string());
  const long long session = args.number("session", 100000 + (getpid() % 400000) * 4);
  const bool quiet = args.flag("quiet");
  const bool progressWanted = args.flag("progress") || (!quiet && isatty(STDERR_FILENO));
  args.checkAllUsed();
  if (!transcodeSessions(std::to_string(session))) {
    throw std::runtime_error("--session must be 2 to 2147483645");
  }
  options.decodeSessionId = std::to_string(session);
  if (!quiet) {
    options.notice = [](const std::string& line) {
      std::fprintf(stderr, "coreclient: %s\n", line.c_str());
    };
  }
  // Before the router starts: it and the summary print on what is left of
  // standard output, which must not mix with the media stream.
  if (options.output == "-") reserveStandardOutputForMedia();

  // The router: our own, or the one given.
  std::unique_ptr<RouterProcess> router;
  std::string coreEndpoint = attachTo;
  if (attachTo.empty()) {
    if (transcoder.empty()) throw std::runtime_error("no transcoder program found; give --transcoder");
    router = std::make_unique<RouterProcess>(makeLocalRouterConfig(transcoder, workDir));
    if (!router->start()) throw std::runtime_error("can not start " + transcoder);
    coreEndpoint = router->config().coreEndpoint;
  }
  const auto routerStarted = std::chrono::steady_clock::now();
  ControlPeer control(coreEndpoint);
  if (!control.ping(10000ms)) throw std::runtime_error("the router at " + coreEndpoint + " does not answer");
  // PINGs keep the router's time-out away while we work.
  auto pinger = std::make_unique<Pinger>(control, 2000ms);

  ProgressBar bar(progressWanted);
  const TranscodeResult result =
      transcode(coreEndpoint, options, [&bar](int64_t done, int64_t total) { bar.update(done, total); });
  bar.end();

  // The router's latest report; a router that has not run for one status
  // period yet gets the few seconds it needs to produce its first.
  pinger.reset();
  std::optional<StatusReportMessage> report;
  const auto reportDeadline = routerStarted + 7s;
  while (!quiet) {
    const auto answer = control.ping(3000ms);
    if (answer && answer->hasReport) report = answer->report;
    if (report || std::chrono::steady_clock::now() >= reportDeadline) break;
    std::this_thread::sleep_for(250ms);
  }

  if (!quiet) {
    std::printf("transcode %s -> %s (%s, %d b/s)\n", options.input.c_str(), options.output.c_str(),
                options.codec.c_str(), options.bitRate);
    std::printf("  pictures         %lld decoded, %lld encoded (%lld access units, %lld without a picture)\n",
                static_cast<long long>(result.picturesDecoded),
                static_cast<long long>(result.picturesEncoded),
                static_cast<long long>(result.accessUnits), static_cast<long long>(result.noPicture));
    std::printf("  size             %dx%d, codec families: decoder %d, encoder %d\n", result.width,
                result.height, result.decoderFamily, result.encoderFamily);
    std::printf("  time             %.2f s, %.1f pictures/s, %llu bytes written\n", result.seconds,
                result.seconds > 0 ? static_cast<double>(result.picturesEncoded) / result.seconds : 0.0,
                static_cast<unsigned long long>(result.bytesOut));
    printLatency("decode latency", result.decodeLatency);
    printLatency("encode latency", result.encodeLatency);
    if (report) {
      std::printf("%s", formatStatusReport(*report).c_str());
    } else {
      std::printf("router status: no report yet\n");
    }
    if (router) std::printf("  router log       %s\n", router->logPath().c_str());
  }

  // STOP our own router (or one we were told to stop) and wait for it.
  if (router || stopAttached) {
    if (!control.stop(5000ms)) std::fprintf(stderr, "coreclient: the router did not answer STOP\n");
    if (router && router->waitExit(10000ms) != 0) {
      std::fprintf(stderr, "coreclient: the router did not end cleanly\n");
    }
  }
  if (!result.ok) {
    std::fprintf(stderr, "coreclient: transcode failed: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}

int verify(Arguments& args) {
  const std::string reference = args.required("reference");
  const std::string output = args.required("output");
  const double minPsnr = args.real("min-psnr", 35.0);
  const std::string ffmpeg = args.text("ffmpeg", "ffmpeg");
  args.checkAllUsed();
  const VerifyResult result = verifyTranscode(reference, output, minPsnr, ffmpeg);
  if (!result.error.empty()) {
    std::fprintf(stderr, "coreclient: verify: %s\n", result.error.c_str());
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

int ping(Arguments& args) {
  const std::string endpoint = args.required("router");
  args.checkAllUsed();
  ControlPeer control(endpoint);
  const auto answer = control.ping(5000ms);
  if (!answer) {
    std::fprintf(stderr, "coreclient: no PONG from %s\n", endpoint.c_str());
    return 1;
  }
  if (answer->hasReport) {
    std::printf("PONG\n%s", formatStatusReport(answer->report).c_str());
  } else {
    std::printf("PONG (no status report yet)\n");
  }
  return 0;
}

int stop(Arguments& args) {
  const std::string endpoint = args.required("router");
  args.checkAllUsed();
  ControlPeer control(endpoint);
  if (!control.stop(5000ms)) {
    std::fprintf(stderr, "coreclient: no OK from %s\n", endpoint.c_str());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  // FFmpeg's own chatter (encoder banners, statistics) stays out of the
  // program's output; errors still show.
  av_log_set_level(AV_LOG_ERROR);
  try {
    Arguments args(argc, argv, 2);
    if (command == "generate") return generate(args);
    if (command == "transcode") return transcodeCommand(args);
    if (command == "verify") return verify(args);
    if (command == "ping") return ping(args);
    if (command == "stop") return stop(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "coreclient: %s\n", e.what());
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
