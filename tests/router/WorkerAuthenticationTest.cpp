// Only the workers a router started may speak on its worker socket: real
// router and worker processes, with forged workers as real peers on the
// worker endpoint.
#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CoreClient.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

using namespace std::chrono_literals;
using coreclient::ManagedRouter;
using coreclient::SessionPeer;
using routertest::logMessages;
using routertest::waitFor;

namespace {

// A peer on the worker endpoint that claims `identity`; with a user name it
// offers PLAIN credentials, otherwise none.
class ForgedWorker {
 public:
  ForgedWorker(const std::string& endpoint, const std::string& identity, const std::string& user,
               const std::string& password)
      : socket_(zsock_new(ZMQ_DEALER)) {
    zsock_set_identity(socket_, identity.c_str());
    if (!user.empty()) {
      zsock_set_plain_username(socket_, user.c_str());
      zsock_set_plain_password(socket_, password.c_str());
    }
    zsock_set_sndtimeo(socket_, 1000);
    zsock_connect(socket_, "%s", endpoint.c_str());
  }
  ~ForgedWorker() { zsock_destroy(&socket_); }
  ForgedWorker(const ForgedWorker&) = delete;
  ForgedWorker& operator=(const ForgedWorker&) = delete;

  // A hello for `sessionId` (empty delimiter, the id), as a worker sends it.
  void hello(const std::string& sessionId) { zsock_send(socket_, "ss", "", sessionId.c_str()); }

  // True when anything arrives within `timeout`.
  bool receivesAnything(std::chrono::milliseconds timeout) {
    zpoller_t* poller = zpoller_new(socket_, nullptr);
    const bool got = zpoller_wait(poller, static_cast<int>(timeout.count())) != nullptr;
    zpoller_destroy(&poller);
    return got;
  }

 private:
  zsock_t* socket_;
};

struct ForgeryCase {
  const char* name;
  bool offersCredentials;  // PLAIN with the session id and a guessed secret
  bool beforeTheRequest;   // connected before the session exists at all
};

class WorkerAuthentication
    : public routertest::RouterFixture<::testing::TestWithParam<ForgeryCase>> {};

// A forger that knows the session id (and so the worker identity id + 1)
// but not the secret: it gets nothing, its forged hello never reaches the
// session, its identity is not taken, and the real worker serves the
// session.
TEST_P(WorkerAuthentication, ForgedWorkerGetsNothingAndTheRealWorkerServes) {
  // The real worker starts late, so the forger is first in every case.
  const std::string slow = routertest::writeScript(
      dir_.path() + "/slow-worker", "sleep 0.7\nexec '" + testsupport::transcoderPath() + "' \"$@\"");
  startRouter(slow);
  const std::string id = routertest::sessionIds(1)[0];
  const std::string identity = std::to_string(std::stoll(id) + 1);
  const std::string guess(64, 'a');
  auto forge = [&] {
    return std::make_unique<ForgedWorker>(config_.workerEndpoint, identity,
                                          GetParam().offersCredentials ? id : "", guess);
  };

  std::unique_ptr<ForgedWorker> forger;
  if (GetParam().beforeTheRequest) {
    forger = forge();
    forger->hello(id);
    std::this_thread::sleep_for(200ms);  // connected (and refused) before the session exists
  }
  SessionPeer peer(config_.coreEndpoint, id);
  ASSERT_TRUE(peer.send(protocol::makeDecodeGetResolution(id)));
  if (!forger) {
    forger = forge();
    forger->hello(id);  // while the request waits for its worker
  }
  EXPECT_FALSE(forger->receivesAnything(300ms));

  const auto reply = peer.receive(10000ms);
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->empty);
  EXPECT_EQ(reply->message.id(), id);
  EXPECT_TRUE(reply->message.has_decode());
  // The session keeps its real worker.
  const auto again = peer.call(protocol::makeDecodeGetResolution(id), 10000ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->empty);
  EXPECT_FALSE(forger->receivesAnything(100ms));

  // Each refusal is logged: a wrong secret by the authentication handler,
  // no credentials at all by the failed handshake.
  const std::string refusal = GetParam().offersCredentials
                                  ? "as session " + id + ": wrong secret"
                                  : ": handshake failed";
  const auto messages = logMessages(router().logPath());
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.rfind("Refuse worker connection ", 0) == 0 && m.find(refusal) != std::string::npos;
  })) << testsupport::readFile(router().logPath());
}

INSTANTIATE_TEST_SUITE_P(
    Forgers, WorkerAuthentication,
    ::testing::Values(ForgeryCase{"NoCredentialsWhileTheRequestWaits", false, false},
                      ForgeryCase{"GuessedSecretWhileTheRequestWaits", true, false},
                      ForgeryCase{"NoCredentialsConnectedBeforehand", false, true},
                      ForgeryCase{"GuessedSecretConnectedBeforehand", true, true}),
    [](const ::testing::TestParamInfo<ForgeryCase>& info) { return std::string(info.param.name); });

class StolenSecret : public routertest::RouterFixture<> {};

// A secret read from a worker while it started (any process of the user
// can read its environment then; a worker taken over by a crafted stream
// holds its own) admits no second connection once its worker is routed: a
// thief cannot take the identity of another session's worker before that
// worker connects, and lock that session out.
TEST_F(StolenSecret, AdmitsNoSecondConnectionOnceItsWorkerServes) {
  startRouter(routertest::writeScript(
      dir_.path() + "/slow-worker", "sleep 0.5\nexec '" + testsupport::transcoderPath() + "' \"$@\""));
  const auto ids = routertest::sessionIds(2);
  SessionPeer first(config_.coreEndpoint, ids[0]);
  ASSERT_TRUE(first.send(protocol::makeDecodeGetResolution(ids[0])));
  ASSERT_TRUE(waitFor([&] { return workers().size() == 1; }, 5000ms));
  // Read while the starting worker (still the shell) holds it.
  const std::string environment =
      testsupport::readFile("/proc/" + std::to_string(workers()[0]) + "/environ");
  const std::string name = "TRANSCODER_WORKER_SECRET=";
  const size_t at = environment.find(name);
  ASSERT_NE(at, std::string::npos);
  const std::string secret = environment.substr(at + name.size(), 64);
  expectOwnReply(first.receive(10000ms), ids[0]);

  const std::string victimIdentity = std::to_string(std::stoll(ids[1]) + 1);
  ForgedWorker thief(config_.workerEndpoint, victimIdentity, ids[0], secret);
  thief.hello(ids[1]);
  std::this_thread::sleep_for(300ms);  // connected (and refused) before the victim's worker
  auto victim = session(ids[1]);
  expectOwnReply(trivial(*victim), ids[1]);
  EXPECT_FALSE(thief.receivesAnything(100ms));
  expectOwnReply(trivial(first), ids[0]);
  const auto messages = logMessages(router().logPath());
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.rfind("Refuse worker connection ", 0) == 0 &&
           m.find("as session " + ids[0] + ": wrong secret") != std::string::npos;
  })) << testsupport::readFile(router().logPath());
}

class RefusalFlood : public routertest::RouterFixture<> {};

// Any local process can be refused as often as it likes: the log grows by
// one line per interval, not by one per refusal.
TEST_F(RefusalFlood, IsLoggedOncePerIntervalNotOncePerConnection) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  const std::string identity = std::to_string(std::stoll(id) + 1);
  const off_t before = [&] {
    struct stat st {};
    stat(router().logPath().c_str(), &st);
    return st.st_size;
  }();
  for (int batch = 0; batch < 6; ++batch) {
    std::vector<std::unique_ptr<ForgedWorker>> forgers;
    for (int i = 0; i < 50; ++i) {
      forgers.push_back(std::make_unique<ForgedWorker>(config_.workerEndpoint, identity,
                                                       i % 2 == 0 ? id : "", std::string(64, 'a')));
      forgers.back()->hello(id);
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(control().ping(3000ms).has_value());
  const auto messages = logMessages(router().logPath());
  const auto refusals = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Refuse worker connection ", 0) == 0;
  });
  EXPECT_EQ(1, refusals) << testsupport::readFile(router().logPath());
  struct stat st {};
  ASSERT_EQ(0, stat(router().logPath().c_str(), &st));
  EXPECT_LT(st.st_size - before, 1000) << "300 refused connections grew the log";
}

// Whatever umask the router runs under, its ipc endpoint files are the
// owner's alone: anyone who can connect could speak as the core.
TEST(RouterEndpoints, IpcFilesAreOwnerOnlyUnderAnOpenUmask) {
  testsupport::TempDir dir;
  const mode_t previous = umask(0);
  std::unique_ptr<ManagedRouter> router;
  try {
    router = std::make_unique<ManagedRouter>(routertest::routerOptions(dir.path()));
  } catch (const std::exception& e) {
    umask(previous);
    FAIL() << e.what();
  }
  umask(previous);
  const coreclient::RouterConfig& config = router->config();
  for (const std::string& endpoint : {config.coreEndpoint, config.workerEndpoint}) {
    struct stat st {};
    ASSERT_EQ(stat(endpoint.substr(6).c_str(), &st), 0) << endpoint;  // after "ipc://"
    EXPECT_EQ(st.st_mode & 077, 0u) << endpoint << " mode " << std::oct << (st.st_mode & 0777);
  }
  EXPECT_TRUE(router->shutdown(0ms));
}

// The secret travels in the worker's environment only, and the worker wipes
// it there once read.
TEST(WorkerSecret, IsNeitherOnTheCommandLineNorLeftInTheEnvironment) {
  testsupport::TempDir dir;
  ManagedRouter router(routertest::routerOptions(dir.path()));
  const std::string id = routertest::sessionIds(1)[0];
  SessionPeer peer(router.coreEndpoint(), id);
  const auto reply = peer.call(protocol::makeDecodeGetResolution(id), 10000ms);
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->empty);
  const auto workers = routertest::childrenOf(router.process().pid());
  ASSERT_EQ(workers.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(workers[0]);
  const std::string environment = testsupport::readFile(proc + "/environ");
  const std::string name = "TRANSCODER_WORKER_SECRET=";
  const size_t at = environment.find(name);
  ASSERT_NE(at, std::string::npos) << "the worker was started without a secret";
  // What follows the name is zero bytes now, not hex digits.
  const size_t value = at + name.size();
  EXPECT_TRUE(value >= environment.size() || environment[value] == '\0');
  const std::string commandLine = testsupport::readFile(proc + "/cmdline");
  EXPECT_EQ(commandLine.find("SECRET"), std::string::npos);
  EXPECT_TRUE(router.shutdown(0ms));
}

}  // namespace
