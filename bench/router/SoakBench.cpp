// Soak run through the router: one decode and one encode session, 10,000
// requests each (every encoded picture is decoded again by the decode
// session), and what the processes look like at the start and at the end of
// the run, side by side with ratios:
//   - resident memory (VmRSS) and open descriptors of the router and of each
//     worker, sampled after the first requests and after the last ones;
//   - median round trip of the first and of the last window of requests of
//     each kind.
// A leak of memory or descriptors per request shows as a ratio well above 1.
//
// usage: bench_soak [--requests N] [--width W] [--height H]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreClient.h"
#include "ManagedRouter.h"
#include "media_limits.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using coreclient::LatencyRecorder;

namespace {

// Figures for one process: rssKb is the VmRSS value in kB and descriptors counts the entries of
// its fd directory. Both stay 0 when the /proc files cannot be read, for example after the process
// has exited.
struct ProcessFigures {
  long rssKb = 0;
  int descriptors = 0;
};

ProcessFigures sample(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 only tests for the prefix. The pointer skips the six characters of
    // "VmRSS:", and strtol skips the blanks and stops at " kB", so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) figures.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Skips the "." and ".." entries, so only descriptor numbers are counted.
      if (entry->d_name[0] != '.') ++figures.descriptors;
    }
    closedir(dir);
  }
  return figures;
}

// Children of `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; entries such as "self" or "meminfo" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The stat line reads "pid (comm) state ppid ...". The command name can itself hold spaces or
    // ')', so the last ')' is the one that ends it. Parsing after it reads the state and then the
    // parent pid.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

// The session id a worker serves: its first argument.
std::string sessionOf(pid_t worker) {
  // cmdline holds the arguments separated by NUL bytes. The first read takes the program and the
  // second takes its first argument. A process with no arguments, or one that has exited, gives an
  // empty id.
  std::ifstream in("/proc/" + std::to_string(worker) + "/cmdline");
  std::string program;
  std::string id;
  std::getline(in, program, '\0');
  std::getline(in, id, '\0');
  return id;
}

// Figures of the router and of each worker, labelled "router" and
// "<label of its session>".
std::map<std::string, ProcessFigures> sampleAll(pid_t router,
                                                const std::map<std::string, std::string>& labels) {
  std::map<std::string, ProcessFigures> all;
  all["router"] = sample(router);
  for (pid_t worker : childrenOf(router)) {
    const auto label = labels.find(sessionOf(worker));
    // A worker whose first argument matches no known session is labelled by its pid. Labels are
    // map keys, so a later worker with the same label replaces an earlier one's figures.
    all[label != labels.end() ? label->second : "worker " + std::to_string(worker)] =
        sample(worker);
  }
  return all;
}

// A start value of zero or below gives 0 instead of a division by zero. For example, end 1200 and
// start 1000 give 1.2.
double ratio(double end, double start) { return start > 0 ? end / start : 0; }

// A moving picture, so that every encode does real work.
void paint(unsigned char* picture, int width, int height, int index) {
  // The luma plane is a diagonal gradient shifted by 3 per picture, wrapping at 256. Pixel (0,0)
  // of picture 2 is 6. The bytes after luma are all set to one chroma value, 128 + (index & 15),
  // which cycles through 16 values.
  unsigned char* y = picture;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      y[row * width + col] = static_cast<unsigned char>((row + col + index * 3) & 0xff);
    }
  }
  const size_t luma = static_cast<size_t>(width) * height;
  std::memset(picture + luma, 128 + (index & 15), media::yuv420Size(width, height) - luma);
}

// Sends `request` and returns its reply; throws when none comes or the
// reply says the request failed.
TranscoderMessage call(coreclient::SessionPeer& peer, const TranscoderMessage& request,
                       const char* what) {
  // Waits up to 20 seconds. Only a missing or empty reply throws here; each caller checks the
  // success flag in the message itself.
  const auto reply = peer.call(request, 20000ms);
  if (!reply || reply->empty) throw std::runtime_error(std::string(what) + ": no reply");
  return reply->message;
}

struct Options {
  int requests = 10000;
  int width = 320;
  int height = 240;
};

Options parse(int argc, char** argv) {
  Options options;
  // Arguments are read in flag/value pairs, and a trailing flag with no value is ignored. atoi
  // turns a non-numeric value into 0, which the check below then rejects.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--requests") options.requests = value;
    else if (flag == "--width") options.width = value;
    else if (flag == "--height") options.height = value;
    else throw std::runtime_error("unknown option " + flag);
  }
  // 4:2:0 chroma halves both dimensions, so odd sizes are refused.
  if (options.requests < 100 || options.width < 16 || options.height < 16 ||
      options.width % 2 != 0 || options.height % 2 != 0) {
    throw std::runtime_error("usage: bench_soak [--requests N>=100] [--width W] [--height H] "
                             "(even sizes)");
  }
  return options;
}

int run(const Options& options) {
  // The directory name carries the pid, so runs side by side get separate working directories.
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("bench-soak-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  coreclient::ManagedRouter::Options routerOptions;
  routerOptions.transcoderPath = TRANSCODER_BIN;
  routerOptions.workDir = dir;
  coreclient::ManagedRouter router(routerOptions);

  // The pid modulo 100000 is doubled, so the decode id is even and the encode id is the next odd
  // number. Pid 123456 gives 400046912 and 400046913.
  const std::string decodeId = std::to_string(400000000 + getpid() % 100000 * 2);
  const std::string encodeId = std::to_string(400000000 + getpid() % 100000 * 2 + 1);
  // Requests below pass only an offset and a size. The raw picture and the bitstream travel
  // through these areas, both at offset 0.
  const coreclient::CreatedArea decodeArea = coreclient::createArea(decodeId);
  const coreclient::CreatedArea encodeArea = coreclient::createArea(encodeId);
  coreclient::SessionPeer decoder(router.config().coreEndpoint, decodeId);
  coreclient::SessionPeer encoder(router.config().coreEndpoint, encodeId);

  protocol::EncoderSettings encoding;
  encoding.width = options.width;
  encoding.height = options.height;
  encoding.bitRate = 1000000;
  // Matches the key-picture flag set on every 60th request in the loop.
  encoding.gopSize = 60;
  if (!call(encoder, protocol::makeEncodeOpen(encodeId, encoding), "encoder open")
           .encode().reply().success()) {
    throw std::runtime_error("the encoder did not open");
  }
  protocol::DecoderSettings decoding;
  decoding.width = options.width;
  decoding.height = options.height;
  if (!call(decoder, protocol::makeDecodeOpen(decodeId, decoding), "decoder open")
           .decode().reply().success()) {
    throw std::runtime_error("the decoder did not open");
  }

  const std::map<std::string, std::string> labels = {{decodeId, "decoder"},
                                                      {encodeId, "encoder"}};
  // 4:2:0 size: 320x240 gives 115200 bytes.
  const int pictureSize = options.width * options.height * 3 / 2;
  // One tenth of the requests, but never fewer than 100. The default 10000 requests give windows
  // of 1000.
  const int window = std::max(100, options.requests / 10);
  LatencyRecorder encodeFirst, encodeLast, decodeFirst, decodeLast;
  std::map<std::string, ProcessFigures> atStart;
  int decodedPictures = 0;
  int failures = 0;
  std::vector<unsigned char> unit;
  const auto began = Clock::now();
  for (int i = 0; i < options.requests; ++i) {
    // Painting overwrites the encode area, which also holds the previous reply's fragments. Those
    // fragments were already copied into `unit`.
    paint(encodeArea->data(), options.width, options.height, i);
    auto sent = Clock::now();
    const TranscoderMessage encoded =
        call(encoder,
             protocol::makeEncodeRequest(encodeId, 0, pictureSize, options.width, options.height,
                                         i % 60 == 0 ? 1 : 0, i),
             "encode");
    const double encodeMicros = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    const EncodeReply& encodeReply = encoded.encode().reply();
    // A failed encode is counted and the loop goes on. Its fragment list may be empty, in which
    // case a zero-length access unit is sent to the decoder.
    if (!encodeReply.success()) ++failures;

    // The fragments are NAL units without start codes: an Annex B access
    // unit for the decode session.
    unit.clear();
    // Fragments lie back to back from the reply's offset in the encode area. With sizes {20,
    // 1500}, `unit` becomes 4+20+4+1500 = 1528 bytes.
    int64_t cursor = encodeReply.offset();
    for (int size : encodeReply.sizes()) {
      static const unsigned char kStartCode[] = {0, 0, 0, 1};
      unit.insert(unit.end(), kStartCode, kStartCode + 4);
      unit.insert(unit.end(), encodeArea->data() + cursor, encodeArea->data() + cursor + size);
      cursor += size;
    }
    std::memcpy(decodeArea->data(), unit.data(), unit.size());
    sent = Clock::now();
    const TranscoderMessage decoded =
        call(decoder, protocol::makeDecodeRequest(decodeId, 0, static_cast<int>(unit.size()), i, i),
             "decode");
    const double decodeMicros = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (decoded.decode().reply().success()) ++decodedPictures;

    // Requests between the two windows are timed but recorded nowhere. Because of the else-if,
    // when requests are fewer than twice the window, the last window only gets those after the
    // first. For example, with 150 requests and a window of 100, the last window holds requests
    // 100 to 149.
    if (i < window) {
      encodeFirst.add(encodeMicros);
      decodeFirst.add(decodeMicros);
    } else if (i >= options.requests - window) {
      encodeLast.add(encodeMicros);
      decodeLast.add(decodeMicros);
    }
    // The start figures are taken once, when `window` requests have completed. That point matches
    // the "after request" line printed below.
    if (i == window - 1) atStart = sampleAll(router.process().pid(), labels);
  }
  // Sampled before the sessions are closed, so the workers are still running.
  const auto atEnd = sampleAll(router.process().pid(), labels);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::printf("soak: %d encodes and %d decodes of %dx%d H.264 through the router in %.1f s "
              "(%d pictures decoded, %d failed encodes)\n",
              options.requests, options.requests, options.width, options.height, seconds,
              decodedPictures, failures);
  std::printf("start = after request %d, end = after request %d\n\n", window, options.requests);
  std::printf("%-10s %14s %14s %7s %10s %10s %7s\n", "process", "RSS start kB", "RSS end kB",
              "ratio", "fds start", "fds end", "ratio");
  // Rows follow the end sample in label order. A process seen only at the end prints zeros and
  // ratio 0 for its start; one seen only at the start is not printed.
  for (const auto& [label, end] : atEnd) {
    const auto start = atStart.find(label);
    const ProcessFigures before = start != atStart.end() ? start->second : ProcessFigures();
    std::printf("%-10s %14ld %14ld %7.3f %10d %10d %7.3f\n", label.c_str(), before.rssKb,
                end.rssKb, ratio(end.rssKb, before.rssKb), before.descriptors, end.descriptors,
                ratio(end.descriptors, before.descriptors));
  }
  std::printf("\n%-10s %16s %16s %7s\n", "request", "median start us", "median end us", "ratio");
  std::printf("%-10s %16.1f %16.1f %7.3f\n", "encode", encodeFirst.percentile(50),
              encodeLast.percentile(50),
              ratio(encodeLast.percentile(50), encodeFirst.percentile(50)));
  std::printf("%-10s %16.1f %16.1f %7.3f\n", "decode", decodeFirst.percentile(50),
              decodeLast.percentile(50),
              ratio(decodeLast.percentile(50), decodeFirst.percentile(50)));

  // Close replies are not checked for success; only a missing reply throws. The error_code form of
  // remove_all keeps a failed cleanup from throwing.
  call(encoder, protocol::makeEncodeClose(encodeId), "encoder close");
  call(decoder, protocol::makeDecodeClose(decodeId), "decoder close");
  router.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Any exception from parsing or from the run, including a missing reply, is printed and gives
    // exit status 1.
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    return 1;
  }
}
