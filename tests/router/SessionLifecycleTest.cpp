// A session's life through a real router and real workers where it meets
// races: the end of a session and the area the core made for it, signals to
// a worker, and an id reused at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"

using namespace std::chrono_literals;
using routertest::logMessages;
using routertest::waitFor;

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class SessionLifecycleTest : public routertest::RouterFixture<> {
 protected:
  // Opens session `id` with one answered request, then closes it.
  void serveAndClose(coreclient::SessionPeer& peer) {
    expectOwnReply(trivial(peer), peer.sessionId());
    const auto closed = peer.call(coreclient::makeDecodeClose(peer.sessionId()), 10000ms);
    ASSERT_TRUE(closed.has_value());
    ASSERT_FALSE(closed->empty);
    EXPECT_TRUE(closed->message.decode().reply().success());
  }
};

class WorkerSignalTest : public routertest::RouterFixture<::testing::TestWithParam<int>> {};

// ---- The area's end -------------------------------------------------------------

TEST_F(SessionLifecycleTest, ClosedSessionsAreaIsRemovedOnceItsWorkerEnded) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  const coreclient::CreatedArea area = coreclient::createArea(id);
  auto peer = session(id);
  serveAndClose(*peer);
  ASSERT_TRUE(waitWorkerCount(0));
  EXPECT_TRUE(waitFor([&] { return !fileExists(area->path()); }, 5000ms));
}

// The core makes the id's next area as soon as the close is answered; the
// router removes only the file the closed session used, whichever comes
// first.
TEST_F(SessionLifecycleTest, AreaMadeAgainRightAfterTheCloseStays) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  coreclient::CreatedArea area = coreclient::createArea(id);
  auto peer = session(id);
  serveAndClose(*peer);
  area.reset();  // the core's own clean-up of the old area
  area = coreclient::createArea(id);
  ASSERT_TRUE(waitWorkerCount(0));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fileExists(area->path()));
}

// A worker ended by a signal (a Ctrl-C to the process group, a SIGTERM from
// anyone) exits with status 0 but answered no close: the area is the core's
// and stays, and the id's next request gets a fresh worker over it.
TEST_P(WorkerSignalTest, AreaOfAWorkerEndedBySignalStays) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  const coreclient::CreatedArea area = coreclient::createArea(id);
  auto peer = session(id);
  coreclient::DecoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  const auto opened = peer->call(coreclient::makeDecodeOpen(id, settings), 10000ms);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->message.decode().reply().success());
  ASSERT_TRUE(waitWorkerCount(1));
  const int pid = workers()[0];
  kill(pid, GetParam());
  ASSERT_TRUE(waitWorkerCount(0));
  EXPECT_TRUE(waitFor(
      [&] {
        const auto lines = logMessages(router_->logPath());
        return std::find(lines.begin(), lines.end(),
                         "Peek up terminated process " + std::to_string(pid) +
                             ": exited with status 0") != lines.end();
      },
      5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fileExists(area->path()));
  const auto again = peer->call(coreclient::makeDecodeOpen(id, settings), 10000ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->message.decode().reply().success()) << again->message.decode().reply().message();
}

INSTANTIATE_TEST_SUITE_P(Signals, WorkerSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
