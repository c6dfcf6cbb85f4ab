/*
 * Implements the spin-then-block wait: pollSpinThenBlock asks SpinPolicy for a budget, polls
 * without blocking until it runs out, reports the outcome through record, then makes one blocking
 * zmq_poll. The policy's load check is refreshed at most once per loadPeriod; per-window success
 * counts turn spinning off and, after retryAfter waits, back on for one trial window.
 */
#include "SpinThenBlock.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

namespace zmqwait {

namespace {

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this thread may use; hardware_concurrency, at least 1,
  // is the fallback.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int hostRunnableThreads() {
  std::FILE* file = std::fopen("/proc/loadavg", "re");
  if (file == nullptr) return -1;
  double one = 0, five = 0, fifteen = 0;
  int runnable = -1, total = 0;
  const int fields = std::fscanf(file, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &total);
  std::fclose(file);
  // The file reads as three averages, then runnable/total, then a last pid: "0.50 0.40 0.30 3/412
  // 9876" yields 3, and any shorter read gives -1.
  return fields == 5 ? runnable : -1;
}

SpinPolicy::SpinPolicy(SpinOptions options, std::function<int()> runnable, int cpus)
    : options_(options), runnable_(std::move(runnable)), cpus_(cpus) {}

SpinPolicy::SpinPolicy(SpinOptions options)
    : SpinPolicy(options, hostRunnableThreads, usableCpus()) {}

Clock::duration SpinPolicy::budget(Clock::time_point now) {
  if (options_.budget <= Clock::duration::zero()) return Clock::duration::zero();
  if (!loadKnown_ || now >= nextLoadCheck_) {
    loaded_ = runnable_() > cpus_;
    loadKnown_ = true;
    nextLoadCheck_ = now + options_.loadPeriod;
  }
  if (loaded_) return Clock::duration::zero();
  if (!paying_) {
    // Loaded waits return earlier and are not counted: with the default retryAfter of 512, the
    // 512th unloaded wait after spinning stopped paying starts the trial.
    if (++waitsSinceOff_ < options_.retryAfter) return Clock::duration::zero();
    // One window on trial.
    paying_ = true;
    waitsSinceOff_ = 0;
  }
  return options_.budget;
}

void SpinPolicy::record(bool servedBySpin) {
  ++windowWaits_;
  if (servedBySpin) ++windowServed_;
  if (windowWaits_ < options_.window) return;
  paying_ = windowServed_ >= options_.minServed;
  windowWaits_ = windowServed_ = 0;
}

int pollSpinThenBlock(zmq_pollitem_t* items, int count, long timeoutMillis, SpinPolicy& policy) {
  const Clock::time_point start = Clock::now();
  const Clock::duration spin = policy.budget(start);
  if (spin > Clock::duration::zero()) {
    const Clock::time_point deadline = start + spin;
    do {
      const int rc = zmq_poll(items, count, 0);
      if (rc > 0) policy.record(true);
      // An error returns at once without a record; a ready item records a served wait.
      if (rc != 0) return rc;
    } while (Clock::now() < deadline);
    policy.record(false);
  }
  return zmq_poll(items, count, timeoutMillis);
}

}  // namespace zmqwait
