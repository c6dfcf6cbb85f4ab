// The router built in this test process with short timings, driven by the
// core client over ipc endpoints; its workers are real worker processes
// (children of this process).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"
#include "ZmqRouter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class InProcessRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir_.path());
  }

  void TearDown() override {
    if (finished_.valid() && finished_.wait_for(0ms) != std::future_status::ready) {
      control_->stop(3000ms);
      finished_.wait();
    }
  }

  // `program`: what the router starts as its worker (empty: the transcoder).
  void startRouter(const RouterOptions& options, const std::string& program = std::string()) {
    router_ = std::make_unique<ZmqRouter>(program.empty() ? config_.transcoderPath : program,
                                          config_.coreEndpoint,
                                          config_.workerEndpoint, config_.logDir, options);
    router_->start();
    finished_ = std::async(std::launch::async, [this] { router_->wait(); });
    control_ = std::make_unique<coreclient::ControlPeer>(config_.coreEndpoint);
  }

  // A session whose first request was answered by its own worker.
  std::unique_ptr<coreclient::SessionPeer> openSession(const std::string& id) {
    auto peer = std::make_unique<coreclient::SessionPeer>(config_.coreEndpoint, id);
    const auto reply = trivial(*peer);
    EXPECT_TRUE(reply && !reply->empty && reply->message.id() == id) << "session " << id;
    return peer;
  }

  static std::optional<coreclient::SessionReply> trivial(coreclient::SessionPeer& peer) {
    return peer.call(protocol::makeDecodeGetResolution(peer.sessionId()), 10000ms);
  }

  // The log reaches its file when the router is destroyed.
  bool loggedByTheEndedRouter(const std::string& line) {
    router_.reset();
    const auto messages = routertest::logMessages(config_.logDir + "/router.log");
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }

  testsupport::TempDir dir_;
  coreclient::RouterConfig config_;
  std::unique_ptr<ZmqRouter> router_;
  std::future<void> finished_;  // ready once the router loop has ended
  std::unique_ptr<coreclient::ControlPeer> control_;
};

TEST_F(InProcessRouterTest, ShutsDownOnceNoPingCameForThePingTimeOut) {
  RouterOptions options;
  options.pollPeriod = 50ms;
  options.pingTimeout = 1s;
  startRouter(options);
  ASSERT_TRUE(control_->ping(3000ms).has_value());
  const auto pingedAt = Clock::now();
  const auto id = routertest::sessionIds(1)[0];
  auto peer = openSession(id);
  const auto workers = routertest::childrenOf(getpid());
  ASSERT_EQ(1u, workers.size());

  ASSERT_EQ(std::future_status::ready, finished_.wait_for(10s)) << "no time-out";
  EXPECT_GE(Clock::now() - pingedAt, 1s) << "ended before the time-out";
  EXPECT_TRUE(loggedByTheEndedRouter("Shutting down server by timeout..."));
  EXPECT_TRUE(loggedByTheEndedRouter("Kill child process " + std::to_string(workers[0])));
  EXPECT_FALSE(routertest::processExists(workers[0])) << "the worker was not killed and reaped";
}

// The time-out is checked only after a poll period without any message, so
// session traffic keeps a router alive that gets no PING.
TEST_F(InProcessRouterTest, SessionTrafficWithinThePollPeriodKeepsItAlive) {
  RouterOptions options;
  options.pollPeriod = 1000ms;
  options.pingTimeout = 300ms;
  startRouter(options);
  const auto id = routertest::sessionIds(1)[0];
  auto peer = openSession(id);
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    const auto reply = trivial(*peer);
    ASSERT_TRUE(reply && !reply->empty);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(std::future_status::ready, finished_.wait_for(0ms));
  EXPECT_TRUE(control_->ping(3000ms).has_value());
}

// A worker that never says hello (it hangs, or another connection holds its
// identity) is killed at its deadline, and the requests waiting for it are
// answered rather than held for ever.
TEST_F(InProcessRouterTest, WorkerSilentPastTheHelloTimeOutIsKilledAndItsRequestsAnswered) {
  RouterOptions options;
  options.pollPeriod = 50ms;
  options.helloTimeout = 1s;
  startRouter(options, routertest::writeScript(dir_.path() + "/mute-worker", "exec sleep 60"));
  const auto id = routertest::sessionIds(1)[0];
  coreclient::SessionPeer peer(config_.coreEndpoint, id);
  const auto sentAt = Clock::now();
  ASSERT_TRUE(peer.send(protocol::makeDecodeGetResolution(id)));
  ASSERT_TRUE(peer.send(protocol::makeDecodeGetResolution(id)));
  for (int i = 0; i < 2; ++i) {
    const auto reply = peer.receive(10000ms);
    ASSERT_TRUE(reply.has_value()) << "request " << i << " was never answered";
    EXPECT_TRUE(reply->empty);
  }
  EXPECT_GE(Clock::now() - sentAt, 1s);
  EXPECT_TRUE(routertest::waitFor([] { return routertest::childrenOf(getpid()).empty(); }, 5000ms));
  control_->stop(3000ms);
  finished_.wait();
  const auto messages = routertest::logMessages(config_.logDir + "/router.log");
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find("of session " + id + " did not say hello within 1 s; killing it") !=
           std::string::npos;
  })) << testsupport::readFile(config_.logDir + "/router.log");
}

TEST_F(InProcessRouterTest, StatusReportListsTheWorkersItStarted) {
  RouterOptions options;
  options.statusPeriod = 100ms;
  startRouter(options);
  const auto ids = routertest::sessionIds(2);
  auto first = openSession(ids[0]);
  auto second = openSession(ids[1]);
  const auto workers = routertest::childrenOf(getpid());
  ASSERT_EQ(2u, workers.size());

  std::optional<StatusReportMessage> report;
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        const auto answer = control_->ping(3000ms);
        if (answer && answer->hasReport && answer->report.workersstatus_size() == 2) {
          report = answer->report;
        }
        return report.has_value();
      },
      5000ms));
  EXPECT_EQ(workers, std::vector<int>(report->forklist().begin(), report->forklist().end()));
  std::vector<std::string> reported;
  for (const auto& worker : report->workersstatus()) reported.push_back(worker.id());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(ids, reported);
  EXPECT_EQ(getpid(), report->selfpid());

  // createStatusReport reads the same published list from any thread.
  const auto direct = router_->createStatusReport();
  EXPECT_EQ(2, direct->forklist_size());

  ASSERT_TRUE(control_->stop(3000ms));
  ASSERT_EQ(std::future_status::ready, finished_.wait_for(5s));
  for (int pid : workers) EXPECT_FALSE(routertest::processExists(pid));
}

TEST_F(InProcessRouterTest, SecondRouterInTheSameProcessIsRefusedWhileTheFirstRuns) {
  startRouter(RouterOptions());
  auto other = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir_.path());
  EXPECT_THROW(ZmqRouter(other.transcoderPath, other.coreEndpoint, other.workerEndpoint,
                         other.logDir),
               std::invalid_argument);
  EXPECT_TRUE(control_->ping(3000ms).has_value());
}

}  // namespace
