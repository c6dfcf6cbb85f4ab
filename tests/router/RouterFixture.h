// A router process started from the transcoder program for one test through
// ManagedRouter, which stops it at the end. `Base` is the GoogleTest fixture
// kind (::testing::Test, or TestWithParam<...> for parameterised suites).
#ifndef TESTS_ROUTER_ROUTER_FIXTURE_H
#define TESTS_ROUTER_ROUTER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreClient.h"
#include "ManagedRouter.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

namespace routertest {

// Options for a ManagedRouter of the transcoder under test, its private
// directory made under `workDir`.
inline coreclient::ManagedRouter::Options routerOptions(const std::string& workDir) {
  coreclient::ManagedRouter::Options options;
  options.transcoderPath = testsupport::transcoderPath();
  options.workDir = workDir;
  return options;
}

template <class Base = ::testing::Test>
class RouterFixture : public Base {
 protected:
  void SetUp() override {
    config_ = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir_.path());
  }

  // A router still running is stopped the way the core would, with STOP,
  // right away (the workers it kills are the test's leftovers), and killed
  // when it does not end.
  void TearDown() override {
    if (managed_) managed_->shutdown(std::chrono::milliseconds(0));
  }

  // Starts the router with config_ and waits for its first PONG, which also
  // proves it is up and bound; `argv0` is what it will execute to start
  // workers (empty: the transcoder itself). Nothing pings it afterwards: the
  // tests count and time their own PINGs. A router that does not answer
  // throws RouterStartError, which fails the test with the reason and ends it.
  void startRouter(const std::string& argv0 = std::string()) {
    config_.argv0 = argv0;
    coreclient::ManagedRouter::Options options = routerOptions(dir_.path());
    options.config = config_;
    options.pingPeriod = std::chrono::milliseconds(0);
    managed_ = std::make_unique<coreclient::ManagedRouter>(options);
  }

  // The router and its control peer; only after startRouter succeeded.
  coreclient::RouterProcess& router() { return managed_->process(); }
  coreclient::ControlPeer& control() { return managed_->control(); }

  std::unique_ptr<coreclient::SessionPeer> session(const std::string& id) {
    return std::make_unique<coreclient::SessionPeer>(config_.coreEndpoint, id);
  }

  // A decode getResolution: the trivial request every worker answers, with a
  // decoder or without (then success is false). The reply carries the id.
  static std::optional<coreclient::SessionReply> trivial(
      coreclient::SessionPeer& peer,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return peer.call(protocol::makeDecodeGetResolution(peer.sessionId()), timeout);
  }

  static void expectOwnReply(const std::optional<coreclient::SessionReply>& reply,
                             const std::string& id) {
    ASSERT_TRUE(reply.has_value()) << "no reply for session " << id;
    ASSERT_FALSE(reply->empty) << "empty reply for session " << id;
    EXPECT_EQ(id, reply->message.id());
    EXPECT_TRUE(reply->message.has_decode());
  }

  // The router's children: its workers.
  std::vector<int> workers() { return childrenOf(router().pid()); }

  bool waitWorkerCount(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return waitFor([&] { return workers().size() == count; }, timeout);
  }

  // Stops the router and checks it ended with status 0 and left no worker.
  void stopAndCheckNoWorkerLeft(const std::vector<int>& workerPids) {
    ASSERT_TRUE(control().stop(std::chrono::milliseconds(5000)));
    EXPECT_EQ(0, router().waitExit(std::chrono::milliseconds(10000)));
    for (int pid : workerPids) {
      EXPECT_FALSE(processExists(pid)) << "worker " << pid << " outlived the router";
    }
  }

  testsupport::TempDir dir_;
  // Made in SetUp, so a test may prepare its endpoints before the start.
  coreclient::RouterConfig config_;
  std::unique_ptr<coreclient::ManagedRouter> managed_;
};

}  // namespace routertest

#endif
