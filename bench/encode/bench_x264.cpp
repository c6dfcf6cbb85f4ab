// X264Encoder (libx264enc_layer, loaded at run time) against FFmpegEncoder's
// H.264 (libavenc_layer over libx264) with the same settings, both in-process
// over the caller's memory (host form): encode time per picture and output
// size, side by side in one run.
//
// Both back ends run x264 with the same preset, tune, one thread, no B-frames
// and no look-ahead, so the ratio shows what each layer adds around the same
// library; near 1.0 is expected. The sides take turns in short rounds (A B,
// B A, ...) so that the load of a shared machine falls on both alike, and the
// program pins itself to one CPU so both run on the same core.
//
// Usage: bench_x264 [frames] [--no-pin] (frames: default 300).
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EncodeMedia.h"
#include "FFmpegEncoder.h"
#include "X264Encoder.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBitRate = 2000000;
constexpr int kGopSize = 60;
constexpr int kDistinctPictures = 30;
constexpr int kRound = 5;

using Clock = std::chrono::steady_clock;

EncodeOpenStruct openRecord() {
  EncodeOpenStruct r{};
  r.nominator = 30;
  r.denominator = 1;
  r.width = kWidth;
  r.height = kHeight;
  r.bitRate = kBitRate;
  r.gopSize = kGopSize;
  r.codec = "H264";
  return r;
}

// One side: an open encoder and what it has spent and produced.
struct Side {
  const char* label;
  std::unique_ptr<AbstractEncoder> encoder;
  double seconds = 0;
  long long frames = 0;
  long long bytes = 0;

  // Encodes pictures [first, first + count); false on any empty result.
  bool encode(std::vector<encodetest::Bytes>& pictures, int first, int count) {
    const auto start = Clock::now();
    for (int i = first; i < first + count; ++i) {
      encodetest::Bytes& picture = pictures[static_cast<size_t>(i % kDistinctPictures)];
      EncodeResult result{};
      encoder->encode(picture.data(), 0, static_cast<int>(picture.size()), i * 3000L, kWidth,
                      kHeight, 0, &result, nullptr);
      long long size = 0;
      for (int k = 0; k < result.fragments.count; ++k) size += result.fragments.entries[k].size;
      if (result.release != nullptr) result.release(&result);
      if (size == 0) return false;
      bytes += size;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    frames += count;
    return true;
  }

  double fps() const { return seconds > 0 ? frames / seconds : 0; }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int pinToCurrentCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  bool pin = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pin") == 0) {
      pin = false;
    } else {
      frames = std::max(1, std::atoi(argv[i]));
    }
  }
  if (X264Encoder::loadX264Library() == 0) {
    std::fprintf(stderr, "the x264 back end does not load\n");
    return 1;
  }
  const int cpu = pin ? pinToCurrentCpu() : -1;

  std::vector<encodetest::Bytes> pictures;
  for (int i = 0; i < kDistinctPictures; ++i) {
    pictures.push_back(encodetest::makePicture(kWidth, kHeight, i));
  }

  EncodeOpenStruct record = openRecord();
  Side x264{"X264Encoder", std::make_unique<X264Encoder>("benchx264", nullptr)};
  Side ffmpeg{"FFmpegEncoder", std::make_unique<FFmpegEncoder>("benchffmpeg", nullptr)};
  x264.encoder->init(&record);
  try {
    ffmpeg.encoder->init(&record);
  } catch (const EncoderException& e) {
    std::fprintf(stderr, "FFmpegEncoder does not open: %s\n", e.what());
    return 1;
  }
  if (!x264.encoder->isOpen()) {
    std::fprintf(stderr, "X264Encoder does not open\n");
    return 1;
  }

  // Per round: X264Encoder time / FFmpegEncoder time over the same pictures.
  std::vector<double> ratios;
  bool ok = true;
  for (int first = 0, round = 0; ok && first < frames; first += kRound, ++round) {
    const int count = std::min(kRound, frames - first);
    const double xBefore = x264.seconds;
    const double fBefore = ffmpeg.seconds;
    Side& one = round % 2 == 0 ? x264 : ffmpeg;
    Side& other = round % 2 == 0 ? ffmpeg : x264;
    ok = one.encode(pictures, first, count) && other.encode(pictures, first, count);
    const double fTime = ffmpeg.seconds - fBefore;
    if (ok && fTime > 0) ratios.push_back((x264.seconds - xBefore) / fTime);
  }
  x264.encoder->destroy();
  ffmpeg.encoder->destroy();
  if (!ok) {
    std::fprintf(stderr, "an encode gave no output\n");
    return 1;
  }

  std::printf("H.264 encode in-process, %dx%d, %d pictures per side, %d kbit/s, key frame every "
              "%d,\nx264 veryfast/zerolatency, one thread, no B-frames; rounds of %d pictures, "
              "alternating\n",
              kWidth, kHeight, frames, kBitRate / 1000, kGopSize, kRound);
  if (cpu >= 0) {
    std::printf("both sides pinned to CPU %d\n\n", cpu);
  } else {
    std::printf("not pinned: the sides may run on different CPUs\n\n");
  }
  std::printf("%-14s %9s %12s %12s\n", "encoder", "fps", "ms/picture", "bytes");
  for (const Side* s : {&x264, &ffmpeg}) {
    std::printf("%-14s %9.1f %12.3f %12lld\n", s->label, s->fps(),
                s->frames > 0 ? 1000.0 * s->seconds / s->frames : 0.0, s->bytes);
  }
  const double timeRatio = ffmpeg.seconds > 0 ? x264.seconds / ffmpeg.seconds : 0;
  const double sizeRatio = ffmpeg.bytes > 0 ? static_cast<double>(x264.bytes) / ffmpeg.bytes : 0;
  std::printf("\ntime ratio X264Encoder / FFmpegEncoder: %.3f (median per round %.3f)\n",
              timeRatio, median(ratios));
  std::printf("size ratio X264Encoder / FFmpegEncoder: %.3f\n", sizeRatio);
  std::printf("expected: both near 1.0 (the same library with the same settings)\n");
  return 0;
}
