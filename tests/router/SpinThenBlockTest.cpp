// The spin-then-block receive wait: when it spins (host load, whether the
// spin pays, the retry after it stopped paying) on a clock and load figures
// the test controls, and the wait itself over real sockets. No timings are
// asserted.
#include "SpinThenBlock.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ZmqHandles.h"

namespace {

using namespace std::chrono_literals;
using zmqwait::Clock;
using zmqwait::SpinOptions;
using zmqwait::SpinPolicy;

SpinOptions smallOptions() {
  SpinOptions options;
  options.budget = 30us;
  options.window = 4;
  options.minServed = 2;
  options.retryAfter = 10;
  options.loadPeriod = 100ms;
  return options;
}

// A policy whose host load the test sets; counts how often it was read.
struct FakeHost {
  int runnable = 1;
  int reads = 0;
  SpinPolicy policy(const SpinOptions& options, int cpus = 2) {
    return SpinPolicy(options, [this] {
      ++reads;
      return runnable;
    }, cpus);
  }
};

}  // namespace

TEST(SpinPolicy, SpinsOnlyWhileNoMoreThreadsAreRunnableThanCpus) {
  struct Case {
    int runnable;
    bool spins;
  };
  const Case cases[] = {{1, true}, {2, true}, {3, false}, {40, false}, {-1, true}};
  for (const Case& c : cases) {
    FakeHost host;
    host.runnable = c.runnable;
    SpinPolicy policy = host.policy(smallOptions(), 2);
    EXPECT_EQ(policy.budget(Clock::now()), c.spins ? Clock::duration(30us) : Clock::duration(0))
        << "runnable " << c.runnable;
    EXPECT_EQ(policy.hostLoaded(), !c.spins) << "runnable " << c.runnable;
  }
}

TEST(SpinPolicy, ReadsTheHostLoadOncePerPeriodAndFollowsItsChanges) {
  FakeHost host;
  SpinPolicy policy = host.policy(smallOptions());
  const Clock::time_point start = Clock::now();
  EXPECT_GT(policy.budget(start), Clock::duration(0));
  host.runnable = 5;  // loaded, but not read again within the period
  EXPECT_GT(policy.budget(start + 99ms), Clock::duration(0));
  EXPECT_EQ(host.reads, 1);
  EXPECT_EQ(policy.budget(start + 100ms), Clock::duration(0));
  EXPECT_EQ(host.reads, 2);
  host.runnable = 1;
  EXPECT_EQ(policy.budget(start + 150ms), Clock::duration(0));
  EXPECT_GT(policy.budget(start + 200ms), Clock::duration(0));
  EXPECT_EQ(host.reads, 3);
}

TEST(SpinPolicy, AZeroBudgetNeverSpinsNorReadsTheLoad) {
  SpinOptions options = smallOptions();
  options.budget = Clock::duration(0);
  FakeHost host;
  SpinPolicy policy = host.policy(options);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.budget(Clock::now()), Clock::duration(0));
  EXPECT_EQ(host.reads, 0);
}

TEST(SpinPolicy, StopsWhenAWindowIsRarelyServedAndRetriesLater) {
  FakeHost host;
  SpinPolicy policy = host.policy(smallOptions());  // window 4, 2 served keep it on
  const Clock::time_point now = Clock::now();

  // A window with two of four served: it pays, spinning stays on.
  for (bool served : {true, false, true, false}) {
    ASSERT_GT(policy.budget(now), Clock::duration(0));
    policy.record(served);
  }
  // One of four: it stops.
  for (bool served : {false, true, false, false}) {
    ASSERT_GT(policy.budget(now), Clock::duration(0));
    policy.record(served);
  }
  // Off until the retry: nine waits without a spin, the tenth spins again.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(policy.budget(now), Clock::duration(0)) << "wait " << i;
  ASSERT_GT(policy.budget(now), Clock::duration(0));
  policy.record(true);
  // The trial window goes on to its end; served enough, spinning stays on.
  for (bool served : {true, false, false}) {
    ASSERT_GT(policy.budget(now), Clock::duration(0));
    policy.record(served);
  }
  EXPECT_GT(policy.budget(now), Clock::duration(0));
}

TEST(SpinPolicy, AFailedTrialWindowTurnsSpinningOffAgain) {
  FakeHost host;
  SpinPolicy policy = host.policy(smallOptions());
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_GT(policy.budget(now), Clock::duration(0));
    policy.record(false);
  }
  for (int i = 1; i < 10; ++i) EXPECT_EQ(policy.budget(now), Clock::duration(0));
  for (int i = 0; i < 4; ++i) {
    ASSERT_GT(policy.budget(now), Clock::duration(0)) << "trial wait " << i;
    policy.record(false);
  }
  EXPECT_EQ(policy.budget(now), Clock::duration(0));
}

TEST(SpinPolicy, TheHostLoadCountIsReadFromTheSystem) {
  // Whoever calls is running: at least one runnable thread.
  EXPECT_GE(zmqwait::hostRunnableThreads(), 1);
}

// The wait over a real socket pair: a message already there is taken by the
// spin (and counted as served), none makes the wait block to its time-out,
// and a message sent while it blocks ends the block.
TEST(PollSpinThenBlock, TakesInputBySpinOrByBlockingAndTimesOut) {
  const std::string endpoint =
      "inproc://spin-then-block-" + std::to_string(reinterpret_cast<uintptr_t>(&endpoint));
  ZsockPtr receiver(zsock_new_pair(("@" + endpoint).c_str()));
  ZsockPtr sender(zsock_new_pair((">" + endpoint).c_str()));
  ASSERT_TRUE(receiver && sender);

  SpinOptions options;
  options.window = 1;  // every wait is judged on its own
  options.minServed = 1;
  options.retryAfter = 1000;
  FakeHost host;
  SpinPolicy policy = host.policy(options);
  zmq_pollitem_t item = {zsock_resolve(receiver.get()), 0, ZMQ_POLLIN, 0};

  ASSERT_EQ(zsock_send(sender.get(), "s", "ready"), 0);
  ASSERT_EQ(zmqwait::pollSpinThenBlock(&item, 1, 5000, policy), 1);
  EXPECT_TRUE(item.revents & ZMQ_POLLIN);
  ZmsgPtr(zmsg_recv(receiver.get()));
  EXPECT_GT(policy.budget(Clock::now()), Clock::duration(0)) << "a served spin keeps it on";

  // Nothing comes: the spin fails (spinning stops), then the wait times out.
  item.revents = 0;
  EXPECT_EQ(zmqwait::pollSpinThenBlock(&item, 1, 20, policy), 0);
  EXPECT_EQ(policy.budget(Clock::now()), Clock::duration(0));

  // Without a spin the wait blocks until the message arrives.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    zsock_send(sender.get(), "s", "late");
  });
  item.revents = 0;
  EXPECT_EQ(zmqwait::pollSpinThenBlock(&item, 1, 10000, policy), 1);
  later.join();
  ZmsgPtr late(zmsg_recv(receiver.get()));
  ASSERT_TRUE(late);
}
