// A receive wait that polls without blocking for a few tens of microseconds
// before it sleeps. A reply that arrives within that time is taken without
// the sleep and the wake-up, which on a host with idle CPUs (a virtual
// machine above all) cost more than the spin. Spinning is bounded, and off
// while the host has more runnable threads than CPUs (the spin would take a
// CPU from work) or while it rarely serves a wait (the traffic is slower than
// the budget); it is tried again now and then to notice when that changes.
#ifndef LIB_ZMQ_SPIN_THEN_BLOCK_H
#define LIB_ZMQ_SPIN_THEN_BLOCK_H

#include <zmq.h>

#include <chrono>
#include <functional>

namespace zmqwait {

using Clock = std::chrono::steady_clock;

struct SpinOptions {
  // The longest one wait polls before it blocks; zero turns spinning off.
  Clock::duration budget = std::chrono::microseconds(40);
  // Spinning is judged over windows of this many spinning waits ...
  int window = 32;
  // ... and stays on while at least this many of a window were served by
  // the spin.
  int minServed = 8;
  // Once off for lack of success, it is tried again for one window after
  // this many waits.
  int retryAfter = 512;
  // How often the host's runnable thread count is read.
  Clock::duration loadPeriod = std::chrono::milliseconds(100);
};

// Runnable threads on the host, the caller included (the fourth field of
// /proc/loadavg); -1 when it cannot be read.
int hostRunnableThreads();

// Decides whether each wait spins. Not thread-safe: one per waiting thread.
class SpinPolicy {
 public:
  // `runnable` is called at most once per options.loadPeriod (a negative
  // answer counts as not loaded); `cpus` is the CPU count it is held against.
  SpinPolicy(SpinOptions options, std::function<int()> runnable, int cpus);
  // The policy of this process: hostRunnableThreads against the CPUs this
  // thread may run on.
  explicit SpinPolicy(SpinOptions options = SpinOptions());

  // How long the wait starting at `now` may spin: options.budget, or zero
  // while the host is loaded or spinning does not pay.
  Clock::duration budget(Clock::time_point now);
  // Reports how a wait that was given a non-zero budget ended: served while
  // spinning, or it had to block.
  void record(bool servedBySpin);

  bool hostLoaded() const { return loaded_; }

 private:
  // Constant after construction.
  const SpinOptions options_;
  const std::function<int()> runnable_;
  const int cpus_;

  // State of the owning thread.
  bool loaded_ = false;
  bool loadKnown_ = false;
  Clock::time_point nextLoadCheck_;
  bool paying_ = true;      // the last judged window served enough waits
  int windowWaits_ = 0;     // spinning waits in the current window
  int windowServed_ = 0;    // of those, served by the spin
  int waitsSinceOff_ = 0;   // waits without a spin since spinning stopped paying
};

// zmq_poll over `items` for up to `timeoutMillis` (-1: no limit), spinning
// first with non-blocking polls for policy.budget(). Returns what zmq_poll
// returns (errno as it left it).
int pollSpinThenBlock(zmq_pollitem_t* items, int count, long timeoutMillis, SpinPolicy& policy);

}  // namespace zmqwait

#endif
