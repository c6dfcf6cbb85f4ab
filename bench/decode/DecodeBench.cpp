// Decode throughput through a worker process against libavcodec in process,
// on one 1280x720 H.264 clip made with the ffmpeg tool, with where the
// difference goes: picture copies and the request round trip.
//
// Usage: decode_bench [frames]   (default 600)
#include <sys/types.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CodecFactory.h"
#include "MediaOracle.h"
#include "WorkerHarness.h"
#include "avdec_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPictureBytes = kWidth * kHeight * 3 / 2;
constexpr int kInputOffset = 4000000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Peak and current resident set of a process, in kB, from /proc.
struct Rss {
  long peakKb = -1;
  long currentKb = -1;
};
Rss rssOf(pid_t pid) {
  Rss rss;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) rss.peakKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss.currentKb = std::atol(line.c_str() + 6);
  }
  return rss;
}

struct Run {
  double seconds = 0;
  int pictures = 0;
  double fps() const { return seconds > 0 ? pictures / seconds : 0; }
};

// Plain libavcodec with the back end's thread settings: no copies, no IPC.
Run runLibavcodec(const std::vector<std::string>& units) {
  struct CtxDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CtxDeleter> ctx(avcodec_alloc_context3(codec));
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = avdec::sliceThreadCount();
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                      [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                      [](AVFrame* f) { av_frame_free(&f); });
  Run run;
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
  return run;
}

// The FFmpegDecoder in process over a real area: the worker's copies, no IPC.
Run runDecoderInProcess(const std::vector<std::string>& units) {
  const std::string id = testsupport::uniqueSessionId();
  testsupport::ShmFile shm(id);
  std::unique_ptr<AbstractDecoder> decoder = createDecoder(kFamilyFFmpeg, id);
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

// Request, decode, reply, picture in the area: what the core sees.
Run runWorker(testsupport::WorkerProcess& worker, const std::vector<std::string>& units) {
  Run run;
  unsigned char* area = worker.shm()->data();
  const auto start = Clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    std::memcpy(area + kInputOffset, units[i].data(), units[i].size());
    const auto reply = worker.call(testsupport::decodeRequest(
        worker.sessionId(), kInputOffset, static_cast<int>(units[i].size()),
        static_cast<int64_t>(i), static_cast<int64_t>(i)));
    if (reply && reply->decode().reply().success()) ++run.pictures;
  }
  run.seconds = secondsSince(start);
  return run;
}

Run runTool(const std::string& clip, int pictures) {
  Run run;
  const auto start = Clock::now();
  const int rc = testsupport::runProgram(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads",
       std::to_string(avdec::sliceThreadCount()), "-thread_type", "slice", "-i", clip, "-f", "null",
       "-"});
  run.seconds = secondsSince(start);
  run.pictures = rc == 0 ? pictures : 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  if (!testsupport::haveFfmpeg()) {
    std::fprintf(stderr, "the ffmpeg tool is needed to make the clip\n");
    return 1;
  }
  testsupport::TempDir dir;
  const std::string clip = dir.path() + "/clip.h264";
  std::string err;
  std::printf("making a %dx%d H.264 clip of %d frames...\n", kWidth, kHeight, frames);
  std::fflush(stdout);
  // Moving test pattern with grain, ~3 Mbit/s: a camera-like load.
  if (!testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-vf",
                            "noise=alls=6:allf=t", "-frames:v", std::to_string(frames), "-c:v",
                            "libx264", "-preset", "veryfast", "-profile:v", "high", "-b:v", "3M",
                            "-maxrate", "3M", "-bufsize", "3M", "-x264-params",
                            "keyint=60:bframes=0", "-bsf:v", "h264_metadata=aud=insert", "-f",
                            "h264", clip},
                           &err)) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", err.c_str());
    return 1;
  }
  const std::vector<std::string> units = testsupport::splitAnnexB(testsupport::readBytes(clip));
  size_t bytes = 0;
  for (const std::string& u : units) bytes += u.size();

  // One picture copy, and the request round trip, on this machine.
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
  const double copy = median(copyMs);

  testsupport::WorkerProcess worker;
  if (!worker.start()) {
    std::fprintf(stderr, "the worker did not start\n");
    return 1;
  }
  const auto opened = worker.call(testsupport::decodeOpen(worker.sessionId(), "H264", "FFMPEG"));
  if (!opened || !opened->decode().reply().success()) {
    std::fprintf(stderr, "the worker could not open a decoder\n");
    return 1;
  }
  TranscoderMessage noWork;
  noWork.set_id(worker.sessionId());
  noWork.mutable_decode()->mutable_getresolution();
  std::vector<double> tripMs;
  for (int i = 0; i < 1000; ++i) {
    const auto start = Clock::now();
    worker.call(noWork);
    tripMs.push_back(secondsSince(start) * 1000);
  }
  const double trip = median(tripMs);

  // Rounds interleave the paths so that load from elsewhere on the machine
  // falls on all of them alike; each path keeps its best round. The worker
  // decodes the clip once per round in the same session: its peak resident
  // set after the first and the second run shows whether memory grows.
  constexpr int kRounds = 5;
  Run workerBest, inProcess, decoderInProcess, tool;
  std::vector<Rss> rssAfter;
  auto keepBest = [](Run& best, const Run& r) {
    if (r.fps() > best.fps()) best = r;
  };
  for (int round = 0; round < kRounds; ++round) {
    keepBest(workerBest, runWorker(worker, units));
    rssAfter.push_back(rssOf(worker.pid()));
    keepBest(inProcess, runLibavcodec(units));
    keepBest(decoderInProcess, runDecoderInProcess(units));
    if (round < 2) keepBest(tool, runTool(clip, frames));
  }
  const Rss rss1 = rssAfter[0];
  const Rss rss2 = rssAfter[1];

  const double base = inProcess.fps();
  auto row = [&](const char* what, const Run& r) {
    std::printf("  %-46s %8.1f %9.3f %6d %8.3f\n", what, r.fps(),
                r.pictures > 0 ? r.seconds * 1000 / r.pictures : 0.0, r.pictures,
                base > 0 ? r.fps() / base : 0.0);
  };
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\nmachine: %u cores, load average %.2f (other work on the machine skews the\n"
              "worker path most: each request wakes two processes)\n",
              std::thread::hardware_concurrency(), load[0]);
  std::printf("\n%dx%d H.264 High, %zu access units, %.1f MB, slice threads: %d (best of %d)\n",
              kWidth, kHeight, units.size(), bytes / 1e6, avdec::sliceThreadCount(), kRounds);
  std::printf("  %-46s %8s %9s %6s %8s\n", "path", "fps", "ms/pict", "picts", "ratio");
  row("libavcodec in process (send/receive, no copy)", inProcess);
  row("FFmpegDecoder in process (area, no IPC)", decoderInProcess);
  row("worker process (request..picture in area)", workerBest);
  row("ffmpeg tool, -f null, same threads", tool);

  const double decodeMs = base > 0 ? 1000 / base : 0;
  std::printf("\nwhere the difference goes\n");
  std::printf("  one %dx%d picture copy (median)      %8.3f ms  (%.1f%% of one decode)\n",
              kWidth, kHeight, copy, decodeMs > 0 ? 100 * copy / decodeMs : 0.0);
  std::printf("  request round trip doing no work (median) %8.3f ms  (%.1f%% of one decode)\n",
              trip, decodeMs > 0 ? 100 * trip / decodeMs : 0.0);
  std::printf("  picture copies on the worker path: 1 (the back end writes the decoder's\n"
              "    frame as contiguous 4:2:0 straight into byte 0 of the area)\n");
  if (decodeMs > 0) {
    std::printf("  expected worker ratio from 1 copy + 1 round trip: %.3f; measured %.3f\n",
                decodeMs / (decodeMs + copy + trip), workerBest.fps() / base);
  }
  std::printf("\nworker resident set\n");
  std::printf("  after run 1: peak %ld kB, current %ld kB\n", rss1.peakKb, rss1.currentKb);
  std::printf("  after run 2: peak %ld kB, current %ld kB  (peak growth %ld kB)\n", rss2.peakKb,
              rss2.currentKb, rss2.peakKb - rss1.peakKb);
  std::printf("\ntarget: worker >= 0.94 x in process: %s (%.3f)\n",
              base > 0 && workerBest.fps() / base >= 0.94 ? "met" : "NOT met",
              base > 0 ? workerBest.fps() / base : 0.0);
  return 0;
}
