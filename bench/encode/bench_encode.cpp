// Encode throughput through a worker process against the same encoder
// in-process, and the worker's memory over repeated runs.
//
// Both sides do the same work per picture: copy the raw picture into the
// shared-memory area, encode it, lay the fragments from byte 0. The worker
// side adds what a session really costs: the request and reply over ZeroMQ
// and protobuf, and the process boundary. The two sides take turns in short
// rounds (A B, B A, ...) so that the load of a shared machine falls on both
// alike. A run is `frames` pictures per side. Runs 1 and 2 continue one
// session: the worker's peak RSS after each shows whether encoding leaks per
// picture. Run 3 follows a reopen of the encoder in the same worker process,
// which shows what a new encoder costs on top (the allocator keeps some of
// the old one's heap, once).
//
// The benchmark pins itself, and so the worker processes it starts, to one
// CPU: the two sides then run on the same core, and the comparison measures
// the worker path rather than the difference between two CPUs of a shared
// (virtual) machine, which can be larger than the effect measured.
//
// Usage: bench_encode [frames] [--no-pin] (frames: default 300, at least 300
// for the figures that count).
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CodecSelect.h"
#include "EncodeMedia.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBitRate = 2000000;
constexpr int kGopSize = 60;
constexpr int kInputOffset = 2000000;  // raw picture here, output from byte 0
constexpr int kDistinctPictures = 30;

struct CodecUnderTest {
  const char* label;
  const char* framework;
  const char* codec;
  CodecFamily family;
};

const CodecUnderTest kCodecs[] = {
    {"FFmpeg H.264", "FFMPEG", "H264", kFamilyFFmpeg},
    {"OpenH264 H.264", "OPENH264", "H264", kFamilyOpenH264},
    {"FFmpeg VP8", "FFMPEG", "VP8", kFamilyFFmpeg},
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The open request both sides use.
TranscoderMessage openRequest(const std::string& id, const CodecUnderTest& c) {
  return testsupport::encodeOpen(id, c.codec, c.framework, kWidth, kHeight, kBitRate, kGopSize);
}

// The same settings as an open record, filled as the worker fills it.
EncodeOpenStruct openRecord(const EncodeOpen& o) {
  EncodeOpenStruct r{};
  r.nominator = o.nominator();
  r.denominator = o.denominator();
  r.mpi = o.mpi();
  r.width = o.width();
  r.height = o.height();
  r.bitRate = o.bitrate();
  r.crf = o.crf();
  r.profile = o.profile();
  r.level = o.level();
  r.sliceSize = o.slicesize();
  r.sliceCount = o.slicecount();
  r.qMin = o.qmin();
  r.qMax = o.qmax();
  r.threshold = o.threshold();
  r.trellis = o.trellis();
  r.gopSize = o.gopsize();
  r.codec = o.codec().c_str();
  r.resample = o.resample();
  r.resampleFmtOnly = o.resamplefmtonly();
  r.debug = o.debug();
  return r;
}

// One side of the comparison: an open encoder and the time it has spent.
class Side {
 public:
  virtual ~Side() = default;
  virtual bool open() = 0;
  // Encodes pictures [first, first + count); false on any failure.
  virtual bool encode(int first, int count) = 0;
  double seconds = 0;
  long long frames = 0;
  long long bytes = 0;
};

class InProcess : public Side {
 public:
  InProcess(const CodecUnderTest& c, const std::vector<encodetest::Bytes>& pictures)
      : codec_(c),
        pictures_(pictures),
        id_(testsupport::uniqueSessionId()),
        shm_(coreclient::createArea(id_)) {}
  ~InProcess() override { close(); }

  bool open() override {
    close();
    std::string error;
    std::shared_ptr<ShmArea> area = ShmArea::openExisting(*SessionId::parse(id_), &error);
    if (!area) {
      std::fprintf(stderr, "%s: in-process area: %s\n", codec_.label, error.c_str());
      return false;
    }
    const TranscoderMessage request = openRequest(id_, codec_);
    EncodeOpenStruct record = openRecord(request.encode().open());
    try {
      // The worker's own selection.
      encoder_ = openEncoder(splitFrameworks(codec_.framework), &record, id_, std::move(area));
    } catch (const EncoderException& e) {
      std::fprintf(stderr, "%s: in-process open failed: %s\n", codec_.label, e.what());
      return false;
    }
    if (encoder_->getType() == codec_.family) return true;
    std::fprintf(stderr, "%s: in-process open chose family %d\n", codec_.label,
                 encoder_->getType());
    return false;
  }

  bool encode(int first, int count) override {
    unsigned char* area = encoder_->getShmArea();
    const auto start = Clock::now();
    for (int i = first; i < first + count; ++i) {
      const encodetest::Bytes& picture = pictures_[static_cast<size_t>(i % kDistinctPictures)];
      std::memcpy(area + kInputOffset, picture.data(), picture.size());
      EncodeResult result{};
      encoder_->encode(area, kInputOffset, static_cast<int>(picture.size()), i * 33L, kWidth,
                       kHeight, 0, &result, nullptr);
      long long at = 0;
      for (int k = 0; k < result.fragments.count; ++k) {
        const FragmentEntry& e = result.fragments.entries[k];
        std::memmove(area + at, e.data, static_cast<size_t>(e.size));
        at += e.size;
      }
      if (result.release != nullptr) result.release(&result);
      if (at == 0) return false;
      bytes += at;
    }
    seconds += secondsSince(start);
    frames += count;
    return true;
  }

 private:
  void close() {
    if (encoder_) encoder_->destroy();
    encoder_.reset();
  }
  const CodecUnderTest& codec_;
  const std::vector<encodetest::Bytes>& pictures_;
  std::string id_;
  coreclient::CreatedArea shm_;
  std::unique_ptr<AbstractEncoder> encoder_;
};

class InWorker : public Side {
 public:
  InWorker(const CodecUnderTest& c, const std::vector<encodetest::Bytes>& pictures)
      : codec_(c), pictures_(pictures) {
    started_ = worker_.start();
  }
  ~InWorker() override {
    if (started_) {
      worker_.call(protocol::makeEncodeClose(worker_.sessionId()), 5000);
      worker_.waitExit(10000);
    }
  }

  // A second open replaces the worker's encoder in the same process.
  bool open() override {
    if (!started_) return false;
    const auto reply = worker_.call(openRequest(worker_.sessionId(), codec_));
    return reply && reply->encode().reply().success();
  }

  bool encode(int first, int count) override {
    unsigned char* area = worker_.shm()->data();
    const auto start = Clock::now();
    for (int i = first; i < first + count; ++i) {
      const encodetest::Bytes& picture = pictures_[static_cast<size_t>(i % kDistinctPictures)];
      std::memcpy(area + kInputOffset, picture.data(), picture.size());
      const auto reply = worker_.call(protocol::makeEncodeRequest(worker_.sessionId(), kInputOffset,
                                                                  static_cast<int>(picture.size()),
                                                                  kWidth, kHeight, 0, i * 33L));
      if (!reply || !reply->encode().reply().success() ||
          reply->encode().reply().totalsize() <= 0) {
        return false;
      }
      bytes += reply->encode().reply().totalsize();
    }
    seconds += secondsSince(start);
    frames += count;
    return true;
  }

  pid_t pid() const { return worker_.pid(); }

 private:
  const CodecUnderTest& codec_;
  const std::vector<encodetest::Bytes>& pictures_;
  testsupport::WorkerProcess worker_;
  bool started_ = false;
};

using testsupport::ResidentSet;

// One run: `frames` pictures on each side, in short alternating rounds
// (A B, B A, ...). Appends each round's time ratio a / b to `ratios`.
// Returns false on any failure.
bool runBoth(Side& a, Side& b, int frames, std::vector<double>* ratios) {
  constexpr int kRound = 5;
  int round = 0;
  for (int first = 0; first < frames; first += kRound, ++round) {
    const int count = std::min(kRound, frames - first);
    const double aBefore = a.seconds;
    const double bBefore = b.seconds;
    Side& one = (round % 2 == 0) ? a : b;
    Side& other = (round % 2 == 0) ? b : a;
    if (!one.encode(first, count) || !other.encode(first, count)) return false;
    const double bTime = b.seconds - bBefore;
    if (bTime > 0) ratios->push_back((a.seconds - aBefore) / bTime);
  }
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double fps(const Side& s) { return s.seconds > 0 ? s.frames / s.seconds : 0; }

}  // namespace

// Pins the calling process (and what it forks later) to the CPU it runs on.
// Returns that CPU, or -1 when pinning failed.
int pinToCurrentCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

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
  const int cpu = pin ? pinToCurrentCpu() : -1;
  std::vector<encodetest::Bytes> pictures;
  for (int i = 0; i < kDistinctPictures; ++i) {
    pictures.push_back(encodetest::makePicture(kWidth, kHeight, i));
  }

  std::printf("Encode throughput, %dx%d, %d pictures per side per run, %d kbit/s, key frame "
              "every %d\n",
              kWidth, kHeight, frames, kBitRate / 1000, kGopSize);
  std::printf("worker = request/reply through a real worker process; the sides alternate in "
              "rounds of 5 pictures;\nruns 1 and 2 continue one session, run 3 follows a reopen "
              "of the encoder; fps over all three runs\n");
  if (cpu >= 0) {
    std::printf("both sides pinned to CPU %d\n\n", cpu);
  } else {
    std::printf("not pinned: the sides may run on different CPUs\n\n");
  }
  std::printf("%-15s %11s %11s %7s %7s   %-28s %s\n", "codec", "in-proc fps", "worker fps",
              "ratio", "median", "worker peak RSS KiB run1/run2",
              "after reopen + run 3: peak / RSS KiB");

  bool allOk = true;
  for (const CodecUnderTest& c : kCodecs) {
    InProcess local(c, pictures);
    InWorker remote(c, pictures);
    // Per round: in-process time / worker time, i.e. the worker's share of
    // the in-process speed over those few pictures.
    std::vector<double> ratios;
    bool ok = local.open() && remote.open() && runBoth(local, remote, frames, &ratios);
    const ResidentSet afterFirst = testsupport::residentSetOf(remote.pid());
    ok = ok && runBoth(local, remote, frames, &ratios);
    const ResidentSet afterSecond = testsupport::residentSetOf(remote.pid());
    // A new session's encoder in the same process: the allocator may keep
    // some of the old one's memory, once.
    ok = ok && local.open() && remote.open() && runBoth(local, remote, frames, &ratios);
    const ResidentSet afterReopen = testsupport::residentSetOf(remote.pid());
    allOk = allOk && ok;

    const double ratio = fps(local) > 0 ? fps(remote) / fps(local) : 0;
    char peak[64];
    std::snprintf(peak, sizeof(peak), "%ld / %ld (%+ld)", afterFirst.peakKiB,
                  afterSecond.peakKiB, afterSecond.peakKiB - afterFirst.peakKiB);
    std::printf("%-15s %11.1f %11.1f %7.3f %7.3f   %-28s %ld / %ld%s\n", c.label, fps(local),
                fps(remote), ratio, median(ratios), peak, afterReopen.peakKiB,
                afterReopen.currentKiB, ok ? "" : "  (a run failed)");
  }
  std::printf("\nratio = worker fps / in-process fps over all pictures; median = the median of "
              "the same ratio per round,\nwhich a load spike on one side moves less\n");
  std::printf("targets: ratio >= 0.97; no growth of the worker's peak RSS from run 1 to run 2\n");
  return allOk ? 0 : 1;
}

