// The router end to end: a real router process started from the transcoder
// program, real worker processes, and the core client's sessions and
// control peer over ipc endpoints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"
#include "SessionId.h"
#include "WorkerHarness.h"

using namespace std::chrono_literals;
using coreclient::ControlPeer;
using coreclient::RouterProcess;
using coreclient::SessionPeer;
using coreclient::SessionReply;
using routertest::childrenOf;
using routertest::logMessages;
using routertest::processExists;
using routertest::waitFor;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool containsPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class RouterTest : public routertest::RouterFixture<> {
 protected:
  // A program for the router to start as its worker: the transcoder, after
  // `delay` (a shell sleep argument, in seconds).
  std::string slowWorker(const std::string& delay) {
    return routertest::writeScript(
        dir_.path() + "/slow-worker",
        "sleep " + delay + "\nexec '" + testsupport::transcoderPath() + "' \"$@\"");
  }

  // One peer per id, each of whose first request is answered on its own
  // identity (so each has a worker that said hello).
  std::vector<std::unique_ptr<SessionPeer>> openSessions(const std::vector<std::string>& ids) {
    std::vector<std::unique_ptr<SessionPeer>> peers;
    for (const auto& id : ids) {
      peers.push_back(session(id));
      expectOwnReply(trivial(*peers.back()), id);
    }
    return peers;
  }

  // PINGs until a report arrives that satisfies `accept`.
  std::optional<StatusReportMessage> waitReport(
      const std::function<bool(const StatusReportMessage&)>& accept,
      std::chrono::milliseconds timeout = 15000ms) {
    std::optional<StatusReportMessage> found;
    waitFor(
        [&] {
          auto answer = control().ping(3000ms);
          if (answer && answer->hasReport && accept(answer->report)) found = answer->report;
          return found.has_value();
        },
        timeout);
    return found;
  }

};

// ---- Main paths ---------------------------------------------------------------

TEST_F(RouterTest, RouterLogsItsEndpointsFirst) {
  startRouter();
  stopAndCheckNoWorkerLeft({});
  const auto lines = routertest::readLines(router().logPath());
  ASSERT_FALSE(lines.empty());
  const std::string expected = "Run router with zeromq endpoint " + config_.coreEndpoint + " " +
                               config_.workerEndpoint;
  // Default layout: [date time.ms] [basic_logger] [info] message
  EXPECT_TRUE(lines[0].size() > 26 && lines[0][0] == '[' && lines[0][24] == ']') << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("] [basic_logger] [info] " + expected)) << lines[0];
}

TEST_F(RouterTest, FirstRequestIsDeliveredAfterTheWorkersHello) {
  // The worker starts half a second late, so its hello comes well after the
  // request: the router must hold the request until then. A request sent
  // before the worker is connected would be dropped and never answered.
  startRouter(slowWorker("0.5"));
  const auto id = routertest::sessionIds(1)[0];
  auto peer = session(id);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = trivial(*peer);
  expectOwnReply(reply, id);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  // Later requests go straight through.
  expectOwnReply(trivial(*peer), id);
  EXPECT_EQ(1u, workers().size());
}

TEST_F(RouterTest, EachSessionGetsExactlyItsOwnReplies) {
  startRouter();
  // Ten consecutive ids: every session id is also its neighbour's worker
  // identity.
  const auto ids = routertest::sessionIds(10);
  std::map<std::string, std::unique_ptr<SessionPeer>> peers;
  for (const auto& id : ids) peers[id] = session(id);

  // With one table for both directions, a routed session 5 would capture
  // session 6's first request (6 is 5's worker identity), and a routed
  // session 6 would capture session 5's worker's hello. Start them in
  // both orders, one at a time.
  for (int index : {4, 5, 8, 7}) expectOwnReply(trivial(*peers[ids[index]]), ids[index]);

  // Then all at once, several rounds, each session with one request in
  // flight.
  for (int round = 0; round < 5; ++round) {
    for (const auto& id : ids) ASSERT_TRUE(peers[id]->send(protocol::makeDecodeGetResolution(id)));
    for (const auto& id : ids) expectOwnReply(peers[id]->receive(15000ms), id);
  }
  EXPECT_TRUE(waitWorkerCount(ids.size()));
  const auto pids = workers();
  stopAndCheckNoWorkerLeft(pids);
}

// A PING whose answer comes only after the next command was sent (its
// waiter gave up, as a client starting a slow router does every 250 ms): the
// late PONG is not taken for STOP's answer, nor for the next PING's.
TEST_F(RouterTest, LatePongIsNotTakenForTheNextCommandsAnswer) {
  startRouter();
  for (int round = 0; round < 20; ++round) {
    control().exchange({"", "PING"}, 0ms);  // gives up at once; the PONG comes later
    ASSERT_TRUE(control().ping(3000ms).has_value()) << "round " << round;
  }
  control().exchange({"", "PING"}, 0ms);
  EXPECT_TRUE(control().stop(5000ms));
  EXPECT_EQ(0, router().waitExit(10000ms));
}

TEST_F(RouterTest, PongCarriesTheStatusReportOnceOneExists) {
  startRouter();
  // Before the first status period the answer is "PONG" alone.
  auto first = control().command("PING", 3000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::vector<std::string>{"PONG"}, *first);

  const auto ids = routertest::sessionIds(3);
  const auto peers = openSessions(ids);
  const auto pids = workers();
  ASSERT_EQ(3u, pids.size());

  const auto report = waitReport(
      [&](const StatusReportMessage& r) { return r.workersstatus_size() == 3; });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(router().pid(), report->selfpid());
  EXPECT_EQ("0", report->routerstatus().id());
  EXPECT_EQ(router().pid(), report->routerstatus().pid());
  EXPECT_GT(report->routerstatus().rss(), 0);
  EXPECT_GE(report->routerstatus().cpu(), 0.0);
  std::vector<int> forkList(report->forklist().begin(), report->forklist().end());
  EXPECT_EQ(pids, forkList);  // ascending, exactly the workers
  std::set<std::string> reportedIds;
  int previous = 0;
  for (const auto& worker : report->workersstatus()) {
    EXPECT_GT(worker.pid(), previous);
    previous = worker.pid();
    reportedIds.insert(worker.id());
    EXPECT_GT(worker.rss(), 0);
    EXPECT_GE(worker.cpu(), 0.0);
    EXPECT_LT(worker.cpu(), 1000.0);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), reportedIds);
  stopAndCheckNoWorkerLeft(pids);
}

TEST_F(RouterTest, StopIsAnsweredOkAndEveryWorkerIsKilled) {
  startRouter();
  const auto ids = routertest::sessionIds(3);
  const auto peers = openSessions(ids);
  const auto pids = workers();
  ASSERT_EQ(3u, pids.size());
  stopAndCheckNoWorkerLeft(pids);

  const auto messages = logMessages(router().logPath());
  EXPECT_TRUE(contains(messages, "Shutting down server by command..."));
  std::vector<std::string> kills;
  for (const auto& m : messages) {
    if (m.rfind("Kill child process ", 0) == 0) kills.push_back(m);
  }
  std::vector<std::string> expected;
  for (int pid : pids) expected.push_back("Kill child process " + std::to_string(pid));
  EXPECT_EQ(expected, kills);  // one line per worker, ascending
  for (int pid : pids) {
    EXPECT_TRUE(contains(messages, "Run worker with pid " + std::to_string(pid)));
  }
}

TEST_F(RouterTest, ClosedWorkerIsReapedAndLeavesTheForkList) {
  startRouter();
  const auto ids = routertest::sessionIds(2);
  auto keep = session(ids[0]);
  auto closing = session(ids[1]);
  expectOwnReply(trivial(*keep), ids[0]);
  expectOwnReply(trivial(*closing), ids[1]);
  ASSERT_TRUE(waitWorkerCount(2));
  const auto before = workers();

  const auto closed = closing->call(protocol::makeDecodeClose(ids[1]), 10000ms);
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->empty);
  EXPECT_TRUE(closed->message.decode().reply().success());
  // The worker ends after its reply and is reaped: it is no longer
  // the router's child, not even a zombie.
  ASSERT_TRUE(waitWorkerCount(1));
  const int remaining = workers()[0];
  const auto report = waitReport([&](const StatusReportMessage& r) {
    return r.forklist_size() == 1 && r.forklist(0) == remaining;
  });
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(1, report->workersstatus_size());
  EXPECT_EQ(ids[0], report->workersstatus(0).id());

  // The route of a reaped worker goes with it; a stale one would send a
  // later message for its session to a dead identity, never answered.
  // A fresh worker starts instead.
  expectOwnReply(trivial(*closing), ids[1]);
  EXPECT_TRUE(waitWorkerCount(2));
  expectOwnReply(trivial(*keep), ids[0]);
  stopAndCheckNoWorkerLeft(workers());
}

// The core may reuse a session id right after closing it: the new session
// gets a fresh worker over its own new area, which the old worker's end
// leaves in place.
TEST_F(RouterTest, SessionIdReusedRightAfterItsCloseGetsAWorkingSession) {
  startRouter();
  const std::string id = routertest::sessionIds(1)[0];
  protocol::EncoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  const int pictureSize = 320 * 240 * 3 / 2;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const coreclient::CreatedArea area = coreclient::createArea(id);
    auto peer = session(id);
    const auto opened = peer->call(protocol::makeEncodeOpen(id, settings), 10000ms);
    ASSERT_TRUE(opened.has_value()) << testsupport::readFile(router().logPath());
    ASSERT_FALSE(opened->empty) << testsupport::readFile(router().logPath());
    ASSERT_TRUE(opened->message.encode().reply().success());
    const auto encoded =
        peer->call(protocol::makeEncodeRequest(id, 0, pictureSize, 320, 240, 1, 1), 10000ms);
    ASSERT_TRUE(encoded.has_value());
    ASSERT_FALSE(encoded->empty);
    EXPECT_TRUE(encoded->message.encode().reply().success());
    const auto closed = peer->call(protocol::makeEncodeClose(id), 10000ms);
    ASSERT_TRUE(closed.has_value());
    ASSERT_FALSE(closed->empty);
    std::this_thread::sleep_for(100ms);  // the reuse comes 0.1 s after the close
  }
  stopAndCheckNoWorkerLeft(workers());
}

TEST_F(RouterTest, WorkerKilledMidSessionDoesNotDisturbOthers) {
  startRouter();
  const auto ids = routertest::sessionIds(3);
  const auto peers = openSessions(ids);
  ASSERT_TRUE(waitWorkerCount(3));
  const auto before = workers();

  // Find the worker of the middle session from the status report.
  const auto report = waitReport(
      [&](const StatusReportMessage& r) { return r.workersstatus_size() == 3; });
  ASSERT_TRUE(report.has_value());
  int victim = -1;
  for (const auto& w : report->workersstatus()) {
    if (w.id() == ids[1]) victim = w.pid();
  }
  ASSERT_GT(victim, 0);

  // Freeze it with a request in flight, then kill it. Each of its threads
  // stops only when it is next scheduled, so the request goes out once all
  // of them have stopped: a thread still running could answer it. The kill
  // waits until the router has delivered the request, that is until it lies
  // unread in the frozen worker's socket; killed before that, the worker
  // would leave nothing in flight.
  ASSERT_EQ(0, kill(victim, SIGSTOP));
  ASSERT_TRUE(waitFor([&] { return routertest::allThreadsStopped(victim); }, 10000ms));
  ASSERT_EQ(0, routertest::unreadSocketBytes(victim));
  ASSERT_TRUE(peers[1]->send(protocol::makeDecodeGetResolution(ids[1])));
  ASSERT_TRUE(waitFor([&] { return routertest::unreadSocketBytes(victim) > 0; }, 10000ms));
  ASSERT_EQ(0, kill(victim, SIGKILL));

  // A request in flight when its worker ends is not lost with it: the
  // session gets the empty answer instead of waiting forever.
  const auto lost = peers[1]->receive(10000ms);
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->empty);

  // The other sessions go on undisturbed, and the victim's session starts
  // over with a fresh worker.
  for (int round = 0; round < 3; ++round) {
    expectOwnReply(trivial(*peers[0]), ids[0]);
    expectOwnReply(trivial(*peers[2]), ids[2]);
  }
  expectOwnReply(trivial(*peers[1]), ids[1]);
  const auto after = workers();
  EXPECT_EQ(3u, after.size());
  EXPECT_EQ(0, std::count(after.begin(), after.end(), victim));
  stopAndCheckNoWorkerLeft(after);
}

// Worker logs do not pile up: the router removes the log of a worker that
// ended after its session's close, unless the session was opened with debug;
// a worker that ended any other way keeps its log for the post-mortem.
TEST_F(RouterTest, OnlyDebugSessionsAndFailedWorkersKeepTheirLogs) {
  struct Case {
    const char* name;
    bool debug;
    bool killed;  // ended by SIGKILL instead of its close
    bool kept;
  };
  const Case cases[] = {
      {"closed", false, false, false},
      {"closed after a debug open", true, false, true},
      {"killed", false, true, true},
  };
  startRouter();
  const auto ids = routertest::sessionIds(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& id = ids[i];
    SCOPED_TRACE(c.name);
    const coreclient::CreatedArea area = coreclient::createArea(id);
    auto peer = session(id);
    protocol::DecoderSettings settings;
    settings.debug = c.debug;
    const auto opened = peer->call(protocol::makeDecodeOpen(id, settings), 10000ms);
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->empty);
    ASSERT_TRUE(opened->message.decode().reply().success()) << opened->message.message();
    const std::string log = config_.logDir + "/worker_" + id + ".log";
    ASSERT_TRUE(std::filesystem::exists(log));
    ASSERT_TRUE(waitWorkerCount(1));
    if (c.killed) {
      ASSERT_EQ(0, kill(workers()[0], SIGKILL));
    } else {
      const auto closed = peer->call(protocol::makeDecodeClose(id), 10000ms);
      ASSERT_TRUE(closed.has_value());
      ASSERT_FALSE(closed->empty);
    }
    // Reaped: no longer the router's child. The router settles the log in the
    // pass that reaps, before it can answer the next PING.
    ASSERT_TRUE(waitWorkerCount(0));
    ASSERT_TRUE(control().ping(3000ms).has_value());
    EXPECT_EQ(c.kept, std::filesystem::exists(log));
  }
  stopAndCheckNoWorkerLeft({});
}

TEST_F(RouterTest, UnparsablePayloadComesBackAsAnEmptyFrame) {
  startRouter();
  const auto id = routertest::sessionIds(1)[0];
  auto peer = session(id);
  ASSERT_TRUE(peer->sendRaw({std::string(), std::string("\xff\xfe not a message", 16)}));
  const auto reply = peer->receiveRaw(10000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((std::vector<std::string>{std::string(), std::string()}), *reply);
  expectOwnReply(trivial(*peer), id);
}

// ---- Shutdown and signals ----------------------------------------------------------

class RouterSignalTest : public RouterTest, public ::testing::WithParamInterface<int> {};

TEST_P(RouterSignalTest, TerminationSignalShutsDownLikeStop) {
  startRouter();
  const auto ids = routertest::sessionIds(2);
  const auto peers = openSessions(ids);
  const auto pids = workers();
  ASSERT_EQ(2u, pids.size());

  router().signal(GetParam());
  EXPECT_EQ(0, router().waitExit(10000ms));
  for (int pid : pids) EXPECT_FALSE(processExists(pid)) << "worker " << pid << " survived";
  const auto messages = logMessages(router().logPath());
  EXPECT_TRUE(contains(messages, "Shutting down server by signal " + std::to_string(GetParam()) + "..."));
  EXPECT_TRUE(contains(messages, "Kill child process " + std::to_string(pids[0])));
}

INSTANTIATE_TEST_SUITE_P(Signals, RouterSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_F(RouterTest, WorkersDieWithARouterKilledOutright) {
  // Orphans come to this process, so it can see how they ended.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  startRouter();
  const auto ids = routertest::sessionIds(3);
  const auto peers = openSessions(ids);
  const auto pids = workers();
  ASSERT_EQ(3u, pids.size());

  router().signal(SIGKILL);
  EXPECT_EQ(-1, router().waitExit(10000ms));
  EXPECT_EQ(SIGKILL, router().terminatingSignal());
  for (int pid : pids) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(pid, r) << "worker " << pid << " outlived the router";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---- Error paths ----------------------------------------------------------------

// A worker that cannot be started must not leave its session's first
// request pending forever.
TEST_F(RouterTest, SessionWhoseProgramCannotRunGetsAnEmptyAnswer) {
  startRouter(dir_.path() + "/no-such-program");
  const auto id = routertest::sessionIds(1)[0];
  auto peer = session(id);
  const auto reply = trivial(*peer);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty);
  // The router keeps serving: control and the same session again.
  EXPECT_TRUE(control().ping(3000ms).has_value());
  const auto again = trivial(*peer);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty);
  stopAndCheckNoWorkerLeft({});
  const auto messages = logMessages(router().logPath());
  EXPECT_TRUE(contains(messages, "Can not run program: No such file or directory"));
  EXPECT_TRUE(containsPrefix(messages, "Worker "));
}

TEST_F(RouterTest, SessionWhoseWorkerEndsBeforeItsHelloGetsAnEmptyAnswer) {
  startRouter(routertest::writeScript(dir_.path() + "/quitter", "exit 3"));
  const auto ids = routertest::sessionIds(2);
  for (const auto& id : ids) {
    auto peer = session(id);
    const auto reply = trivial(*peer);
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_TRUE(reply->empty);
  }
  EXPECT_TRUE(control().ping(3000ms).has_value());
  EXPECT_TRUE(workers().empty());
}

// A peer that does not wait for its answers: its requests wait in the
// router (before the hello, and behind the one the worker serves) and each
// gets its own answer, in order, from the one worker.
TEST_F(RouterTest, RequestsSentBeforeTheHelloAreEachAnsweredByOneWorker) {
  startRouter(slowWorker("0.7"));
  const auto id = routertest::sessionIds(1)[0];
  const coreclient::CreatedArea area = coreclient::createArea(id);
  auto peer = session(id);
  protocol::DecoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  ASSERT_TRUE(peer->send(protocol::makeDecodeGetResolution(id)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(peer->send(protocol::makeDecodeOpen(id, settings)));
  ASSERT_TRUE(peer->send(protocol::makeDecodeGetResolution(id)));
  const auto first = peer->receive(10000ms);
  expectOwnReply(first, id);
  EXPECT_FALSE(first->message.decode().reply().success()) << "no decoder yet";
  const auto opened = peer->receive(10000ms);
  expectOwnReply(opened, id);
  EXPECT_TRUE(opened->message.decode().reply().success());
  const auto third = peer->receive(10000ms);
  expectOwnReply(third, id);
  EXPECT_TRUE(third->message.decode().reply().success()) << "served after the open";
  EXPECT_EQ(1u, workers().size());
}

// Messages that do not follow the frame layouts. Each is sent from a real
// socket; afterwards the router must still answer PING, serve a normal
// session, and have started no worker for the bad message.
struct MalformedCase {
  const char* name;
  enum Peer { kControl, kSession, kAnonymous, kBadIdentity } peer;
  std::vector<std::string> frames;  // after the identity
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class RouterMalformedInputTest : public RouterTest,
                                 public ::testing::WithParamInterface<MalformedCase> {};

// A message in the envelope but from an identity that is not a session id
// gets the empty answer (its sender waits for one); one without the
// envelope cannot be answered and is dropped.
TEST_P(RouterMalformedInputTest, IsRefusedAndTheRouterKeepsServing) {
  startRouter();
  const auto ids = routertest::sessionIds(2);
  const MalformedCase& c = GetParam();
  std::unique_ptr<SessionPeer> bad;
  switch (c.peer) {
    case MalformedCase::kControl: {
      // The control identity is taken by control(); send through it.
      EXPECT_FALSE(control().exchange(c.frames, 300ms).has_value());
      break;
    }
    case MalformedCase::kSession: bad = session(ids[0]); break;
    case MalformedCase::kBadIdentity: bad = session("0" + ids[0]); break;
    case MalformedCase::kAnonymous: {
      // A DEALER without identity: the router sees a generated binary one.
      bad = std::make_unique<SessionPeer>(config_.coreEndpoint, std::string());
      break;
    }
  }
  if (bad) {
    ASSERT_TRUE(bad->sendRaw(c.frames));
  }
  std::this_thread::sleep_for(300ms);

  EXPECT_TRUE(control().ping(3000ms).has_value());
  auto good = session(ids[1]);
  expectOwnReply(trivial(*good), ids[1]);
  EXPECT_EQ(1u, workers().size()) << "a worker was started for the malformed message";
  if (c.peer == MalformedCase::kBadIdentity || c.peer == MalformedCase::kAnonymous) {
    EXPECT_EQ((std::vector<std::string>{std::string(), std::string()}), bad->receiveRaw(3000ms));
  } else if (bad) {
    EXPECT_FALSE(bad->receiveRaw(200ms).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RouterMalformedInputTest,
    ::testing::Values(
        MalformedCase{"ControlWithoutCommand", MalformedCase::kControl, {std::string()}},
        MalformedCase{"SessionWithoutDelimiter", MalformedCase::kSession, {"payload"}},
        MalformedCase{"SessionWithNonEmptyDelimiter", MalformedCase::kSession, {"x", "payload"}},
        MalformedCase{"SessionWithoutPayload", MalformedCase::kSession, {std::string()}},
        MalformedCase{"BinaryIdentity", MalformedCase::kAnonymous, {std::string(), "payload"}},
        MalformedCase{"IdentityWithLeadingZero", MalformedCase::kBadIdentity,
                      {std::string(), "payload"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, ControlWordsOtherThanPingAndStop) {
  startRouter();
  // An unknown word gets frames 1 and 2 only.
  const auto unknown = control().command("HELLO", 3000ms);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  // Frames after the command are ignored.
  const auto pong = control().exchange({std::string(), "PING", "trailing", "frames"}, 3000ms);
  ASSERT_TRUE(pong.has_value());
  ASSERT_GE(pong->size(), 2u);
  EXPECT_EQ("PONG", (*pong)[1]);
}

TEST_F(RouterTest, ExtraFramesOfASessionMessageAreCarriedAndIgnored) {
  startRouter();
  const auto id = routertest::sessionIds(1)[0];
  auto peer = session(id);
  std::string payload;
  ASSERT_TRUE(protocol::makeDecodeGetResolution(id).SerializeToString(&payload));
  ASSERT_TRUE(peer->sendRaw({std::string(), payload, "extra", "frames"}));
  const auto frames = peer->receiveRaw(10000ms);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(2u, frames->size());
  TranscoderMessage reply;
  ASSERT_TRUE(reply.ParseFromString((*frames)[1]));
  EXPECT_EQ(id, reply.id());
}

TEST_F(RouterTest, StrayHellosOnTheWorkerSocketAreDropped) {
  startRouter(slowWorker("0.7"));
  const auto ids = routertest::sessionIds(2);
  auto peer = session(ids[0]);
  ASSERT_TRUE(peer->send(protocol::makeDecodeGetResolution(ids[0])));
  std::this_thread::sleep_for(100ms);  // the request is pending now

  // Peers on the worker socket that are not the session's worker: a hello
  // without a session id, one for a session with nothing pending, and one
  // for the pending session but from the wrong identity.
  std::vector<std::unique_ptr<SessionPeer>> strays;
  const std::vector<std::pair<std::string, std::vector<std::string>>> hellos = {
      {"555", {std::string()}},
      {SessionId::parse(ids[1])->workerIdentity(), {std::string(), ids[1]}},
      {"999", {std::string(), ids[0]}},
  };
  for (const auto& [identity, frames] : hellos) {
    strays.push_back(std::make_unique<SessionPeer>(config_.workerEndpoint, identity));
    ASSERT_TRUE(strays.back()->sendRaw(frames));
  }
  std::this_thread::sleep_for(200ms);
  for (auto& stray : strays) EXPECT_FALSE(stray->receiveRaw(100ms).has_value());

  // The real worker's hello still releases the pending request.
  expectOwnReply(peer->receive(10000ms), ids[0]);
  EXPECT_TRUE(control().ping(3000ms).has_value());
  EXPECT_EQ(1u, workers().size());
}

TEST(RouterStartup, EndpointThatCannotBeBoundIsReported) {
  testsupport::TempDir dir;
  auto config = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir.path());
  config.coreEndpoint = "ipc://" + dir.path() + "/no/such/dir/core.ipc";
  RouterProcess router(config);
  ASSERT_TRUE(router.start());
  EXPECT_EQ(1, router.waitExit(10000ms));
  const auto messages = logMessages(router.logPath());
  EXPECT_TRUE(contains(messages, "Can not create router socket on " + config.coreEndpoint));
}

}  // namespace
