// Preloaded into the worker process by decode_bench only. Times each call of
// the decoding back end's decodeFrame, and the picture copy inside it, with
// the clock of the worker itself: the benchmark cannot see from outside
// whether a slower worker path decodes slower or waits longer. Both functions
// live in shared libraries the worker calls through the dynamic linker, so a
// preloaded definition comes first and passes each call on to the real one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "DecodeProbe.h"
#include "avdec_layer.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

using Clock = std::chrono::steady_clock;

decodeprobe::Counters* counters() {
  static decodeprobe::Counters* mapped = [] () -> decodeprobe::Counters* {
    const char* path = std::getenv(decodeprobe::kFileVariable);
    if (path == nullptr) return nullptr;
    const int fd = open(path, O_RDWR);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(decodeprobe::Counters), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<decodeprobe::Counters*>(p);
  }();
  return mapped;
}

// Mapped at load: once the worker has entered its sandbox it can open
// nothing but its own area.
__attribute__((constructor)) void mapCountersAtLoad() { counters(); }

uint64_t nanosecondsSince(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int decodeFrame(AvDecoderContext* ctx, const unsigned char* data, int size,
                           int* gotPicture, int64_t pts, int extra1, int extra2, int extra3) {
  using Fn = int (*)(AvDecoderContext*, const unsigned char*, int, int*, int64_t, int, int, int);
  static const Fn real = next<Fn>("decodeFrame");
  const auto start = Clock::now();
  const int rc = real(ctx, data, size, gotPicture, pts, extra1, extra2, extra3);
  if (decodeprobe::Counters* c = counters()) {
    c->decodeNs.fetch_add(nanosecondsSince(start));
  }
  return rc;
}

// libavdec_layer writes each picture into the area with this.
extern "C" int av_image_copy_to_buffer(uint8_t* dst, int dstSize, const uint8_t* const src[4],
                                       const int srcLinesize[4], AVPixelFormat format, int width,
                                       int height, int align) {
  using Fn = int (*)(uint8_t*, int, const uint8_t* const[4], const int[4], AVPixelFormat, int,
                     int, int);
  static const Fn real = next<Fn>("av_image_copy_to_buffer");
  const auto start = Clock::now();
  const int rc = real(dst, dstSize, src, srcLinesize, format, width, height, align);
  if (decodeprobe::Counters* c = counters()) {
    c->copyNs.fetch_add(nanosecondsSince(start));
  }
  return rc;
}
