// A router process started from the transcoder program for one test, with a
// control peer that stopped it at the end. `Base` is the GoogleTest fixture
// kind (::testing::Test, or TestWithParam<...> for parameterised suites).
#ifndef TESTS_ROUTER_ROUTER_FIXTURE_H
#define TESTS_ROUTER_ROUTER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

  testsupport::TempDir dir_;
  coreclient::RouterConfig config_;
  std::unique_ptr<coreclient::RouterProcess> router_;
  std::unique_ptr<coreclient::ControlPeer> control_;
};

}  // namespace routertest

#endif
