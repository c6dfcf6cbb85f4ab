// Counters that the decode probe (a library preloaded into the worker by the
// decode benchmark, never part of the product) keeps in a small shared file,
// so the benchmark can read time spent inside the worker's decoder apart
// from the time spent on messages and wakeups.
#ifndef BENCH_DECODE_PROBE_H
#define BENCH_DECODE_PROBE_H

#include <atomic>
#include <cstdint>

namespace decodeprobe {

// Environment variable naming the counters file (in /dev/shm).
constexpr const char* kFileVariable = "DECODE_BENCH_PROBE_FILE";

// Written only by the worker thread; read by the benchmark between runs.
struct Counters {
  std::atomic<uint64_t> decodeNs{0};  // inside decodeFrame, the picture copy included
  std::atomic<uint64_t> copyNs{0};    // inside the copy into the area
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters must be address-free");

}  // namespace decodeprobe

#endif
