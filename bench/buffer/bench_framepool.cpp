// Cost of one pool lease + give-back against one malloc + free of the same
// frame size, side by side, for common frame sizes.
//
// Both paths touch one byte per page of the block, as a decoder writing a
// picture would, so fresh pages (page faults) are charged to whichever path
// produces them. The lease's mandatory console line is written to /dev/null
// while timing: it is part of the cost, but the terminal is not.
//
// Usage: bench_framepool [seconds per measurement, default 0.3]
// Figures go to stdout once timing is over.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BufferProvider.h"

namespace {

// A file descriptor as a nullable handle, so it can live in a unique_ptr.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(std::nullptr_t) {}
  explicit Fd(int f) : fd(f) {}
  explicit operator bool() const { return fd >= 0; }
  friend bool operator==(Fd a, Fd b) { return a.fd == b.fd; }
  friend bool operator!=(Fd a, Fd b) { return a.fd != b.fd; }
};
struct FdCloser {
  using pointer = Fd;
  void operator()(Fd f) const { close(f.fd); }
};
using UniqueFd = std::unique_ptr<Fd, FdCloser>;

// Points fd 1 at /dev/null for its lifetime, then restores it.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    std::fflush(stdout);
    saved_.reset(Fd(dup(STDOUT_FILENO)));
    UniqueFd null(Fd(open("/dev/null", O_WRONLY)));
    if (!saved_ || !null || dup2(null.get().fd, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "cannot redirect stdout to /dev/null\n");
      std::exit(1);
    }
  }
  ~StdoutToDevNull() {
    std::fflush(stdout);
    dup2(saved_.get().fd, STDOUT_FILENO);
  }
  StdoutToDevNull(const StdoutToDevNull&) = delete;
  StdoutToDevNull& operator=(const StdoutToDevNull&) = delete;

 private:
  UniqueFd saved_;
};

constexpr size_t kPage = 4096;

// One write per page; the empty asm keeps the compiler from proving the
// block unused and dropping the allocation.
inline void touchPages(uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; i += kPage) p[i] = static_cast<uint8_t>(i);
  p[size - 1] = 1;
  asm volatile("" : : "r"(p) : "memory");
}

// One plain allocation of a frame, used as a decoder would, then freed.
bool mallocTouchFree(int32_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (p == nullptr) return false;
  touchPages(p, size);
  std::free(p);
  return true;
}

using Clock = std::chrono::steady_clock;

// Runs `op` in batches until `seconds` have passed; nanoseconds per call.
template <typename Op>
double nsPerOp(double seconds, Op op) {
  for (int i = 0; i < 50; ++i) op();  // warm-up: pool block, allocator state
  const auto budget = std::chrono::duration<double>(seconds);
  long calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 100; ++i) op();
    calls += 100;
    now = Clock::now();
  } while (now - start < budget);
  return std::chrono::duration<double, std::nano>(now - start).count() / calls;
}

// Best of three: the machine is shared, and the minimum is the least noisy.
template <typename Op>
double bestOf3(double seconds, Op op) {
  double best = nsPerOp(seconds, op);
  for (int i = 0; i < 2; ++i) best = std::min(best, nsPerOp(seconds, op));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: %s [seconds per measurement]\n", argv[0]);
    return 2;
  }
  struct Row {
    int w, h;
    int32_t size;
    double poolNs, mallocNs, mmapNs;
  };
  std::vector<Row> rows = {{640, 360, 0, 0, 0, 0}, {1920, 1080, 0, 0, 0, 0}};
  bool failed = false;

  BufferProvider* bp = BufferProvider::getInstance();
  for (Row& r : rows) {
    r.size = YUVPool::getYUVFrameSize(r.w, r.h, 0);
    {
      StdoutToDevNull quiet;
      r.poolNs = bestOf3(seconds, [&] {
        YUVFrameBuffer* b = bp->getYUVBuffer(r.w, r.h);
        if (b == nullptr) {
          failed = true;
          return;
        }
        touchPages(b->data, b->size);
        bp->returnYUVBuffer(b);
      });
    }
    r.mallocNs = bestOf3(seconds, [&] { failed |= !mallocTouchFree(r.size); });
  }
  // glibc raises its mmap threshold after the first free of a large block, so
  // the loop above mostly recycles warm heap memory. Pinning the threshold
  // makes every frame a fresh mapping with fresh pages: the cost a decoder
  // pays when the allocator does not happen to keep the memory around.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);  // and give the heap top back, so
  malloc_trim(0);                          // no large free chunk is left there
  for (Row& r : rows) {
    r.mmapNs = bestOf3(seconds, [&] { failed |= !mallocTouchFree(r.size); });
  }
  if (failed) {
    std::fprintf(stderr, "an allocation failed; figures are meaningless\n");
    return 1;
  }

  std::printf("%-10s %9s %14s %14s %9s %18s %9s\n", "frame", "bytes", "pool pair", "malloc+free",
              "ratio", "malloc+free mmap", "ratio");
  for (const Row& r : rows) {
    char frame[24];
    std::snprintf(frame, sizeof frame, "%dx%d", r.w, r.h);
    std::printf("%-10s %9d %11.0f ns %11.0f ns %8.2fx %15.0f ns %8.2fx\n", frame, r.size,
                r.poolNs, r.mallocNs, r.mallocNs / r.poolNs, r.mmapNs, r.mmapNs / r.poolNs);
  }
  std::printf("(pool pair = lease + give-back including the console line sent to /dev/null;\n"
              " ratio = malloc cost / pool cost, above 1 means the pool is cheaper)\n");

  // The pool kept one block per shape: what the speed costs in memory.
  const BufferProviderStats stats = bp->getStats();
  for (const YUVPoolStats& st : stats.getYUVPoolStats()) {
    std::printf("pool %dx%d pix_fmt %d keeps %d block(s), %d leased\n", st.getWidth(),
                st.getHeight(), st.getPixFmt(), st.getAllocated(), st.getLeased());
  }
  return 0;
}
