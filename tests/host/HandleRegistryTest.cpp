// The bridges' handle registry without a JVM: a close racing a call on the
// same handle, and two threads on one handle. A stand-in codec counts its
// closes and deletion and notices overlapping calls; the thread pass runs
// this program under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "JniSupport.h"

namespace {

struct Counters {
  std::atomic<int> destroyed{0};  // destroy() calls
  std::atomic<int> deleted{0};
  std::atomic<int> inside{0};     // calls under way at once
  std::atomic<int> overlaps{0};   // calls that found another under way
};

class StandIn {
 public:
  explicit StandIn(Counters* c) : c_(c) {}
  ~StandIn() { ++c_->deleted; }
  void destroy() { ++c_->destroyed; }
  // A call that takes `pause`; any overlap with another call is counted.
  void call(std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    if (++c_->inside > 1) ++c_->overlaps;
    touched_ += 1;  // a plain member: TSan reports calls that overlap
    std::this_thread::sleep_for(pause);
    --c_->inside;
  }

 private:
  Counters* c_;
  int touched_ = 0;
};

using Registry = hostjni::HandleRegistry<StandIn>;

TEST(HandleRegistry, UnknownAndClosedHandlesAreRefused) {
  Counters c;
  Registry registry;
  const jlong handle = registry.add(std::make_unique<StandIn>(&c));
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(registry.pin("test", handle));
  for (jlong bad : {jlong{0}, jlong{1}, jlong{-1}, handle + 8}) {
    EXPECT_FALSE(registry.pin("test", bad)) << bad;
    EXPECT_FALSE(registry.close(bad)) << bad;
  }
  EXPECT_TRUE(registry.close(handle));
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.deleted, 1);
  EXPECT_FALSE(registry.pin("test", handle));
  EXPECT_FALSE(registry.close(handle)) << "a second close";
  EXPECT_EQ(c.destroyed, 1);
}

// The codec of a handle closed during a call lives until that call returns,
// is closed exactly once, on the calling thread, and later calls are refused.
TEST(HandleRegistry, CloseDuringACallWaitsForItsEnd) {
  Counters c;
  Registry registry;
  const jlong handle = registry.add(std::make_unique<StandIn>(&c));
  std::atomic<bool> inCall{false};
  std::atomic<bool> closed{false};
  std::thread caller([&] {
    Registry::Pin pin = registry.pin("test", handle);
    ASSERT_TRUE(pin);
    inCall = true;
    while (!closed) std::this_thread::yield();
    pin->call();  // the codec is still whole
    EXPECT_EQ(c.destroyed, 0);
  });
  while (!inCall) std::this_thread::yield();
  EXPECT_TRUE(registry.close(handle));
  EXPECT_FALSE(registry.pin("test", handle)) << "removed at once";
  closed = true;
  caller.join();
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.deleted, 1);
}

// A call waiting for the handle's mutex while the handle is closed is refused
// once it gets the mutex, and never reaches the codec.
TEST(HandleRegistry, CallWaitingOnAClosedHandleIsRefused) {
  Counters c;
  Registry registry;
  const jlong handle = registry.add(std::make_unique<StandIn>(&c));
  Registry::Pin first = registry.pin("test", handle);
  ASSERT_TRUE(first);
  std::atomic<bool> refused{false};
  std::thread waiter([&] { refused = !registry.pin("test", handle); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter blocks meanwhile
  EXPECT_TRUE(registry.close(handle));
  first = Registry::Pin();  // the first call returns: the codec goes, unless the waiter pins it
  waiter.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.deleted, 1);
}

// Careless callers for a while: several threads on one handle never overlap
// inside the codec, and a close racing them closes it exactly once.
TEST(HandleRegistry, ThreadsOnOneHandleAreSerialisedAndACloseRacesThemSafely) {
  for (int round = 0; round < 20; ++round) {
    Counters c;
    Registry registry;
    const jlong handle = registry.add(std::make_unique<StandIn>(&c));
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        while (true) {
          Registry::Pin pin = registry.pin("test", handle);
          if (!pin) return;
          pin->call(std::chrono::microseconds(20));
          ++calls;
        }
      });
    }
    while (calls < 10 + round) std::this_thread::yield();
    EXPECT_TRUE(registry.close(handle));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(c.deleted, 1);
  }
}

}  // namespace
