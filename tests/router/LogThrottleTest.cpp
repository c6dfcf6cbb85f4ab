// The throttle of repeated log lines: one line per interval, a count of the
// rest on the next line, and the end of a burst reported.
#include <gtest/gtest.h>

#include <chrono>

#include "LogThrottle.h"

namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalCarriesTheCountOfTheOthers) {
  LogThrottle throttle(10s);
  const LogThrottle::Clock::time_point t0{};
  long heldBack = -1;
  ASSERT_TRUE(throttle.admit(t0, &heldBack));
  EXPECT_EQ(0, heldBack);
  for (int i = 0; i < 1800; ++i) {
    EXPECT_FALSE(throttle.admit(t0 + 1ms * i, &heldBack)) << i;
  }
  EXPECT_EQ(0, throttle.takeHeldBack(t0 + 9s)) << "before the interval";
  ASSERT_TRUE(throttle.admit(t0 + 10s, &heldBack));
  EXPECT_EQ(1800, heldBack);
  ASSERT_FALSE(throttle.admit(t0 + 11s, &heldBack));
  ASSERT_FALSE(throttle.admit(t0 + 12s, &heldBack));
  // The burst ends: its count is reported once the interval has passed.
  EXPECT_EQ(0, throttle.takeHeldBack(t0 + 19s));
  EXPECT_EQ(2, throttle.takeHeldBack(t0 + 20s));
  EXPECT_EQ(0, throttle.takeHeldBack(t0 + 40s));
  ASSERT_TRUE(throttle.admit(t0 + 41s, &heldBack));
  EXPECT_EQ(0, heldBack);
}

}  // namespace
