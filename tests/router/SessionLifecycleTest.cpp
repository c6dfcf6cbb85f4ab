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

#include <czmq.h>

#include <optional>

#include "CoreClient.h"
#include "Frames.h"
#include "ZmqHandles.h"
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
    const auto closed = peer.call(protocol::makeDecodeClose(peer.sessionId()), 10000ms);
    ASSERT_TRUE(closed.has_value());
    ASSERT_FALSE(closed->empty);
    EXPECT_TRUE(closed->message.decode().reply().success());
  }
};

// A core peer with any identity bytes, speaking as a REQ socket would.
class RawCorePeer {
 public:
  RawCorePeer(const std::string& endpoint, const std::string& identity)
      : socket_(zsock_new(ZMQ_DEALER)) {
    zmq_setsockopt(zsock_resolve(socket_.get()), ZMQ_ROUTING_ID, identity.data(), identity.size());
    zsock_connect(socket_.get(), "%s", endpoint.c_str());
  }

  void send(const std::string& payload) {
    zmsg_t* message = sessionMessage(payload).release();
    zmsg_send(&message, socket_.get());
  }

  // The frames of the next answer; nullopt when none came within `timeout`.
  std::optional<std::vector<std::string>> receive(std::chrono::milliseconds timeout) {
    zpoller_t* poller = zpoller_new(socket_.get(), nullptr);
    const bool ready = zpoller_wait(poller, static_cast<int>(timeout.count())) != nullptr;
    zpoller_destroy(&poller);
    if (!ready) return std::nullopt;
    ZmsgPtr message(zmsg_recv(socket_.get()));
    if (!message) return std::nullopt;
    return frameTexts(message.get());
  }

 private:
  ZsockPtr socket_;
};

class WorkerSignalTest : public routertest::RouterFixture<::testing::TestWithParam<int>> {};

// ---- Every request is answered ----------------------------------------------------

// The core reuses an id the moment its close is answered, with a new area
// each time: the open must reach the id's next worker, never the ending one.
TEST_F(SessionLifecycleTest, IdReusedTheMomentItsCloseIsAnsweredIsServedEveryTime) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  auto peer = session(id);
  protocol::DecoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const coreclient::CreatedArea area = coreclient::createArea(id);
    const auto opened = peer->call(protocol::makeDecodeOpen(id, settings), 10000ms);
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->empty) << "the open reached the ending worker";
    ASSERT_TRUE(opened->message.decode().reply().success())
        << opened->message.decode().reply().message();
    const auto closed = peer->call(protocol::makeDecodeClose(id), 10000ms);
    ASSERT_TRUE(closed.has_value());
    ASSERT_FALSE(closed->empty);
    EXPECT_TRUE(closed->message.decode().reply().success());
  }
  stopAndCheckNoWorkerLeft(workers());
}

// Identities that are not canonical session ids are answered (a core peer
// waits for its answer) and start no worker.
TEST_F(SessionLifecycleTest, IdentitiesThatAreNotSessionIdsGetTheEmptyAnswer) {
  startRouter();
  std::string payload;
  ASSERT_TRUE(protocol::makeDecodeGetResolution("5").SerializeToString(&payload));
  const std::vector<std::string> identities = {
      "01", "-0", "+5", " 5", std::string("5\0", 2), "2147483647", "\xd9\xa5"};
  for (const std::string& identity : identities) {
    SCOPED_TRACE("identity " + identity);
    RawCorePeer peer(config_.coreEndpoint, identity);
    peer.send(payload);
    EXPECT_EQ((std::vector<std::string>{std::string(), std::string()}), peer.receive(5000ms));
  }
  EXPECT_TRUE(workers().empty());
  EXPECT_TRUE(control().ping(3000ms).has_value());
}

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
  protocol::DecoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  const auto opened = peer->call(protocol::makeDecodeOpen(id, settings), 10000ms);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->message.decode().reply().success());
  ASSERT_TRUE(waitWorkerCount(1));
  const int pid = workers()[0];
  kill(pid, GetParam());
  ASSERT_TRUE(waitWorkerCount(0));
  EXPECT_TRUE(waitFor(
      [&] {
        const auto lines = logMessages(router().logPath());
        return std::find(lines.begin(), lines.end(),
                         "Peek up terminated process " + std::to_string(pid) +
                             ": exited with status 0") != lines.end();
      },
      5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fileExists(area->path()));
  const auto again = peer->call(protocol::makeDecodeOpen(id, settings), 10000ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->message.decode().reply().success()) << again->message.decode().reply().message();
}

INSTANTIATE_TEST_SUITE_P(Signals, WorkerSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace

namespace {

// ---- The control peer -----------------------------------------------------------

class ControlPeerTest : public routertest::RouterFixture<> {
 protected:
  // True once a PING of `peer` is answered, within `attempts` tries: a ping
  // sent while the identity is being handed back may be lost, as any ping
  // may; the next one must get through.
  static bool answered(coreclient::ControlPeer& peer, int attempts) {
    for (int i = 0; i < attempts; ++i) {
      if (peer.ping(1000ms).has_value()) return true;
    }
    return false;
  }
};

// Two peers with the control identity "1" at once (a second client attached
// to the router for a while, or a core reconnecting while its old connection
// lingers): the socket library gives the identity to the newest and leaves
// the other connected but unheard. Once the newer one is gone the first must
// be heard again, or the router would end at its PING time-out.
TEST_F(ControlPeerTest, FirstPeerIsHeardAgainOnceASecondWithTheControlIdentityLeft) {
  startRouter();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto second = std::make_unique<coreclient::ControlPeer>(config_.coreEndpoint);
    EXPECT_TRUE(answered(*second, 5));
    EXPECT_TRUE(second->ping(3000ms).has_value());
    second.reset();
    ASSERT_TRUE(answered(control(), 5)) << "the first peer is unheard after the second left";
    EXPECT_TRUE(control().ping(3000ms).has_value());
  }
  const auto lines = logMessages(router().logPath());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Control connection ended; ending the one it had taken the control "
                      "identity from, so that its peer reconnects"),
            lines.end());
}

}  // namespace
