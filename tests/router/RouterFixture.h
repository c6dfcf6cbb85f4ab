// A router process started from the transcoder program for one test, with a
// control peer that stopped it at the end. `Base` is the GoogleTest fixture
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
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

namespace routertest {

template <class Base = ::testing::Test>
class RouterFixture : public Base {
 protected:
  void SetUp() override {
    config_ = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir_.path());
  }

  // A router still running is stopped the way the core would, with STOP.
  void TearDown() override {
    if (router_ && router_->running()) {
      control_->stop(std::chrono::milliseconds(3000));
      router_->waitExit(std::chrono::milliseconds(10000));
    }
  }

  // Starts the router; `argv0` is what it will execute to start workers
  // (empty: the transcoder itself). The first PING also proves the router is
  // up and bound.
  void startRouter(const std::string& argv0 = std::string()) {
    config_.argv0 = argv0;
    router_ = std::make_unique<coreclient::RouterProcess>(config_);
    ASSERT_TRUE(router_->start());
    control_ = std::make_unique<coreclient::ControlPeer>(config_.coreEndpoint);
    ASSERT_TRUE(control_->ping(std::chrono::milliseconds(10000)).has_value())
        << "router did not answer PING";
  }

  std::unique_ptr<coreclient::SessionPeer> session(const std::string& id) {
    return std::make_unique<coreclient::SessionPeer>(config_.coreEndpoint, id);
  }

  // A decode getResolution: the trivial request every worker answers, with a
  // decoder or without (then success is false). The reply carries the id.
  static std::optional<coreclient::SessionReply> trivial(
      coreclient::SessionPeer& peer,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return peer.call(coreclient::makeDecodeGetResolution(peer.sessionId()), timeout);
  }

  static void expectOwnReply(const std::optional<coreclient::SessionReply>& reply,
                             const std::string& id) {
    ASSERT_TRUE(reply.has_value()) << "no reply for session " << id;
    ASSERT_FALSE(reply->empty) << "empty reply for session " << id;
    EXPECT_EQ(id, reply->message.id());
    EXPECT_TRUE(reply->message.has_decode());
  }

  // The router's children: its workers.
  std::vector<int> workers() { return childrenOf(router_->pid()); }

  bool waitWorkerCount(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return waitFor([&] { return workers().size() == count; }, timeout);
  }

  // Stops the router and checks it ended with status 0 and left no worker.
  void stopAndCheckNoWorkerLeft(const std::vector<int>& workerPids) {
    ASSERT_TRUE(control_->stop(std::chrono::milliseconds(5000)));
    EXPECT_EQ(0, router_->waitExit(std::chrono::milliseconds(10000)));
    for (int pid : workerPids) {
      EXPECT_FALSE(processExists(pid)) << "worker " << pid << " outlived the router";
    }
  }

  testsupport::TempDir dir_;
  coreclient::RouterConfig config_;
  std::unique_ptr<coreclient::RouterProcess> router_;
  std::unique_ptr<coreclient::ControlPeer> control_;
};

}  // namespace routertest

#endif
