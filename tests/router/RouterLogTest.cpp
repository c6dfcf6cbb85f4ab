// The router's log file as an operator needs it: written as it goes (so it
// tells what happened even after the router was killed outright) and never
// opened through a link planted in the log directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "CoreClient.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

using namespace std::chrono_literals;
using coreclient::RouterProcess;
using routertest::logMessages;
using routertest::waitFor;

namespace {

// Compares whole messages without the logger's prefix, so only a line exactly equal to the start
// text with both endpoints counts.
bool hasStartLine(const std::string& logPath, const coreclient::RouterConfig& config) {
  const std::string expected = "Run router with zeromq endpoint " + config.coreEndpoint + " " +
                               config.workerEndpoint;
  const auto messages = logMessages(logPath);
  return std::find(messages.begin(), messages.end(), expected) != messages.end();
}

TEST(RouterLog, StartLineIsInTheFileWithinTwoSecondsAndSurvivesKill9) {
  testsupport::TempDir dir;
  const auto config = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir.path());
  RouterProcess router(config);
  ASSERT_TRUE(router.start());
  // Polling for up to 2 s while the router still runs shows the line reaches the file as it is
  // logged, not at exit. On failure the file is printed.
  EXPECT_TRUE(waitFor([&] { return hasStartLine(router.logPath(), config); }, 2000ms))
      << testsupport::readFile(router.logPath());
  // SIGKILL ends the router without any flushing, so the later check passes only for a line
  // already in the file.
  router.signal(SIGKILL);
  router.waitExit(10000ms);
  ASSERT_EQ(router.terminatingSignal(), SIGKILL);
  EXPECT_TRUE(hasStartLine(router.logPath(), config)) << testsupport::readFile(router.logPath());
}

TEST(RouterLog, LinkUnderTheLogNameIsRefusedAndItsTargetKeptIntact) {
  testsupport::TempDir dir;
  const auto config = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir.path());
  const std::string target = dir.path() + "/precious";
  const std::string original = "bytes another user owns\n";
  { std::ofstream(target) << original; }
  RouterProcess router(config);
  // The link sits at the log path before the start, pointing at a file with known bytes.
  ASSERT_EQ(symlink(target.c_str(), router.logPath().c_str()), 0);
  ASSERT_TRUE(router.start());
  // The router is expected to exit with status 1 instead of writing through the link, leaving the
  // target's bytes unchanged.
  EXPECT_EQ(1, router.waitExit(10000ms));
  EXPECT_EQ(testsupport::readFile(target), original);
}

}  // namespace
