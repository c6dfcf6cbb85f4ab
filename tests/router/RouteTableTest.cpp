// The route table in-process: scripted events and the actions they yield.
//
// A script is a list of steps, each an event and the actions expected from
// it. Events:
//   "core ID F..."     a message from core peer ID with frames F...
//   "worker ID F..."   a message from worker identity ID with frames F...
//   "started ID PID"   the worker asked for session ID runs as PID
//   "failed ID ERRNO"  it could not be started
//   "undelivered ID"   the last delivery to worker identity ID failed
//   "reaped PID"       process PID ended with status 0
//   "killed PID"       process PID ended by a signal
//   "tick MS"          the clock reached MS milliseconds after the start
// A frame written "-" is empty, one written "CLOSE" a decode close request.
// Actions are written "deliver ID F...", "reply ID F...", "empty ID",
// "start ID", "drop", "remove ID PID", "kill ID PID",
// followed by " | " and the log line when there is one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Frames.h"
#include "RouteTable.h"
#include "message.pb.h"

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The payload a frame written "CLOSE" stands for: a decode close request,
// after which a worker ends.
std::string closePayload() {
  TranscoderMessage close;
  close.set_id("41");
  close.mutable_decode()->mutable_close()->set_close(true);
  return close.SerializeAsString();
}

ZmsgPtr message(const std::vector<std::string>& frames) {
  ZmsgPtr m(zmsg_new());
  for (const auto& frame : frames) {
    if (frame == "CLOSE") {
      const std::string payload = closePayload();
      zmsg_addmem(m.get(), payload.data(), payload.size());
    } else if (frame == "-") {
      zmsg_addmem(m.get(), nullptr, 0);
    } else {
      zmsg_addmem(m.get(), frame.data(), frame.size());
    }
  }
  return m;
}

std::string describe(const RouteAction& action) {
  static const char* kNames[] = {"deliver", "reply", "empty", "start", "drop", "remove", "kill"};
  std::string text = kNames[static_cast<int>(action.kind)];
  if (!action.peer.empty()) text += " " + action.peer;
  if (action.pid >= 0) text += " " + std::to_string(action.pid);
  // An empty answer's request is not sent; it is not shown either.
  if (action.message && action.kind != RouteAction::Kind::AnswerEmpty) {
    for (zframe_t* f = zmsg_first(action.message.get()); f != nullptr;
         f = zmsg_next(action.message.get())) {
      const std::string bytes(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
      text += " " + (bytes.empty() ? std::string("-") : bytes == closePayload() ? "CLOSE" : bytes);
    }
  }
  if (!action.log.empty()) text += " | " + action.log;
  return text;
}

std::vector<std::string> describe(const RouteActions& actions) {
  std::vector<std::string> result;
  for (const auto& action : actions) result.push_back(describe(action));
  return result;
}

// The table's clock in a script: "tick" moves it.
// The table's clock in a script ("tick" moves it), and the process behind
// each worker identity (the latest started for its session; 0 for others).
struct ScriptClock {
  RouteClock::time_point now{};
  std::map<std::string, pid_t> senders;
};

std::vector<std::string> apply(RouteTable& table, const std::string& event,
                               ScriptClock& clock) {
  const auto w = words(event);
  const std::vector<std::string> frames(w.begin() + std::min<size_t>(2, w.size()), w.end());
  if (w[0] == "core") return describe(table.onCoreMessage(w[1], message(frames)));
  if (w[0] == "worker") {
    const auto sender = clock.senders.find(w[1]);
    return describe(table.onWorkerMessage(w[1], sender != clock.senders.end() ? sender->second : 0,
                                          message(frames), clock.now));
  }
  if (w[0] == "started") {
    clock.senders[std::to_string(std::stoll(w[1]) + 1)] = std::stoi(w[2]);
    table.onWorkerStarted(w[1], std::stoi(w[2]), clock.now);
    return {};
  }
  if (w[0] == "failed") return describe(table.onWorkerStartFailed(w[1], std::stoi(w[2])));
  if (w[0] == "undelivered") return describe(table.onDeliveryFailed(w[1]));
  if (w[0] == "tick") {
    clock.now = RouteClock::time_point(std::chrono::milliseconds(std::stoi(w[1])));
    return describe(table.onTick(clock.now));
  }
  if (w[0] == "reaped") return describe(table.onWorkerReaped(std::stoi(w[1]), true, clock.now));
  if (w[0] == "killed") return describe(table.onWorkerReaped(std::stoi(w[1]), false, clock.now));
  ADD_FAILURE() << "unknown event " << event;
  return {};
}

struct Step {
  std::string event;
  std::vector<std::string> actions;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// A session 41 whose worker (pid 100, identity 42) said hello and answered
// its first request.
const std::vector<Step> kServing = {
    {"core 41 - first", {"start 41"}},
    {"started 41 100", {}},
    {"worker 42 - 41", {"deliver 42 - first"}},
    {"worker 42 - r1", {"reply 41 - r1"}},
};

std::vector<Step> serving(std::vector<Step> more) {
  std::vector<Step> steps = kServing;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

class RouteTableScript : public ::testing::TestWithParam<Script> {};

std::vector<std::string> apply(RouteTable& table, const std::string& event) {
  ScriptClock clock;
  return apply(table, event, clock);
}

TEST_P(RouteTableScript, YieldsTheExpectedActions) {
  RouteTable table;
  ScriptClock clock;
  int index = 0;
  for (const auto& step : GetParam().steps) {
    EXPECT_EQ(step.actions, apply(table, step.event, clock))
        << "step " << index << ": " << step.event;
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, RouteTableScript,
    ::testing::Values(
        Script{"DeliverAndReply",
               serving({
                   {"core 41 - second extra", {"deliver 42 - second extra"}},
                   {"worker 42 - r2", {"reply 41 - r2"}},
               })},
        // A worker's REQ socket drops a request that reaches it while it
        // serves another: requests wait in the router and go one at a time.
        Script{"SecondMessageBeforeTheHelloWaitsAndStartsNoWorker",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"core 41 - second", {}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
                   {"worker 42 - r1", {"reply 41 - r1", "deliver 42 - second"}},
                   {"worker 42 - r2", {"reply 41 - r2"}},
               }},
        Script{"RequestsWaitBehindTheOneInFlight",
               serving({
                   {"core 41 - a", {"deliver 42 - a"}},
                   {"core 41 - b", {}},
                   {"core 41 - c", {}},
                   {"worker 42 - ra", {"reply 41 - ra", "deliver 42 - b"}},
                   {"worker 42 - rb", {"reply 41 - rb", "deliver 42 - c"}},
               })},
        Script{"HelloFromTheWrongIdentityLeavesTheMessageHeld",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 999 - 41",
                    {"drop | Drop hello from worker 999 for session 41: its identity should be 42"}},
                   {"worker 999 - r1",
                    {"drop | Drop hello from worker 999 for session r1: no worker of that "
                     "session waits for its hello"}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
               }},
        Script{"MalformedHellos",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 555 -",
                    {"drop | Drop message from worker 555: a hello needs a session id frame"}},
                   {"worker 43 - 42",
                    {"drop | Drop hello from worker 43 for session 42: no worker of that "
                     "session waits for its hello"}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
                   {"worker 42", {"drop | Drop empty message from worker 42"}},
               }},
        // A reaped worker's last answer may still be on its way: its route
        // waits a grace period for it, then answers the request empty.
        Script{"RequestInFlightWhenItsWorkerDiesIsAnsweredEmptyAfterTheGrace",
               serving({
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"killed 100", {}},
                   {"tick 999", {}},
                   {"tick 1000",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
                   {"worker 42 - late",
                    {"drop | Drop hello from worker 42 for session late: no worker of that "
                     "session waits for its hello"}},
               })},
        Script{"AnswerReadAfterItsWorkerWasReapedIsRelayed",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"core 41 - open", {}},
                   {"reaped 100", {}},
                   {"worker 42 - closed",
                    {"remove 41 100", "reply 41 - closed", "start 41"}},
                   {"tick 5000", {}},
               })},
        // Requests that waited behind the one a dying worker held get a
        // fresh worker.
        Script{"RequestsWaitingWhenTheWorkerDiesGetAFreshWorker",
               serving({
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"core 41 - third", {}},
                   {"killed 100", {}},
                   {"tick 1000",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty",
                     "start 41"}},
                   {"started 41 101", {}},
                   {"worker 42 - 41", {"deliver 42 - third"}},
               })},
        Script{"ReapedWorkersRouteIsRemovedAndTheNextMessageStartsAFreshWorker",
               serving({
                   {"reaped 100", {}},
                   {"worker 42 - late",
                    {"drop | Drop hello from worker 42 for session late: no worker of that "
                     "session waits for its hello"}},
                   {"core 41 - again", {"start 41"}},
                   {"started 41 101", {}},
                   {"reaped 100", {}},
                   {"worker 42 - 41", {"deliver 42 - again"}},
                   {"reaped 101", {}},
                   {"tick 1000",
                    {"empty 41 | Worker 101 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })},
        Script{"WorkerEndingBeforeItsHelloAnswersTheHeldMessagesEmpty",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"core 41 - second", {}},
                   {"reaped 100",
                    {"empty 41 | Worker 100 of session 41 ended before its hello; answering its "
                     "requests empty",
                     "empty 41"}},
                   {"worker 42 - 41",
                    {"drop | Drop hello from worker 42 for session 41: no worker of that "
                     "session waits for its hello"}},
                   {"core 41 - retry", {"start 41"}},
               }},
        Script{"WorkerThatCannotBeStartedAnswersEmpty",
               {
                   {"core 41 - first", {"start 41"}},
                   {"failed 41 11",
                    {"empty 41 | Can not start a worker for session 41: Resource temporarily "
                     "unavailable"}},
                   {"core 41 - retry", {"start 41"}},
               }},
        Script{"FailedDeliveryIsAnsweredEmptyAndTheNextGoesOut",
               serving({
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"core 41 - third", {}},
                   {"undelivered 42",
                    {"empty 41 | Can not deliver a message of session 41 to its worker; "
                     "answering it empty",
                     "deliver 42 - third"}},
                   {"worker 42 - r3", {"reply 41 - r3"}},
                   {"reaped 100", {}},
               })},
        Script{"ReplyBeyondTheRequestsInFlightIsRelayedAndCountsNothing",
               serving({
                   {"worker 42 - extra", {"reply 41 - extra"}},
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"killed 100", {}},
                   {"tick 1000",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })},
        // Every session id is also its neighbour's worker identity.
        Script{"SessionsOneApartKeepTheirOwnRoutes",
               {
                   {"core 5 - a", {"start 5"}},
                   {"started 5 100", {}},
                   {"worker 6 - 5", {"deliver 6 - a"}},
                   {"core 6 - b", {"start 6"}},
                   {"started 6 101", {}},
                   {"worker 7 - 6", {"deliver 7 - b"}},
                   {"worker 6 - ra", {"reply 5 - ra"}},
                   {"worker 7 - rb", {"reply 6 - rb"}},
                   {"core 4 - c", {"start 4"}},
                   {"started 4 102", {}},
                   {"worker 5 - 4", {"deliver 5 - c"}},
               }},
        Script{"BadFrameLayoutsAreDropped",
               {
                   {"core 41 payload",
                    {"drop | Drop message of session 41: expected an empty delimiter and a "
                     "payload frame"}},
                   {"core 41 x payload",
                    {"drop | Drop message of session 41: expected an empty delimiter and a "
                     "payload frame"}},
                   {"core 41 -",
                    {"drop | Drop message of session 41: expected an empty delimiter and a "
                     "payload frame"}},
                   {"core 41 - ok", {"start 41"}},
               }},
        Script{"UnknownProcessIsIgnored", serving({{"reaped 4242", {}}})},
        // The router removes the area of a session that was closed and whose
        // worker ended cleanly; an end by signal, or without a close, leaves
        // it.
        Script{"ClosedAndCleanlyEndedSessionLosesItsArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"reaped 100", {"remove 41 100"}},
               })},
        Script{"FirstMessageThatIsACloseCountsToo",
               {
                   {"core 41 - CLOSE", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 42 - 41", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"reaped 100", {"remove 41 100"}},
               }},
        Script{"WorkerKilledAfterItsCloseKeepsTheArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"killed 100", {}},
               })},
        Script{"CleanEndWithoutAnAnsweredCloseKeepsTheArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"reaped 100", {}},
                   {"tick 1000",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })},
        // The id reused at once: nothing reaches the ending worker; the
        // request waits for its reap and goes to a fresh worker.
        Script{"RequestAfterTheClosesAnswerWaitsForAFreshWorker",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"core 41 - open", {}},
                   {"reaped 100", {"remove 41 100", "start 41"}},
                   {"started 41 101", {}},
                   {"worker 42 - 41", {"deliver 42 - open"}},
                   {"worker 42 - opened", {"reply 41 - opened"}},
               })},
        Script{"RequestSentBeforeTheClosesAnswerWaitsToo",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"core 41 - open", {}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"killed 100", {"start 41"}},
                   {"started 41 101", {}},
                   {"worker 42 - 41", {"deliver 42 - open"}},
               })},
        // Deadlines: a worker that never says hello, and one that does not
        // end after its close, are killed once; the reap settles the rest.
        Script{"WorkerSilentPastItsHelloDeadlineIsKilled",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"tick 9999", {}},
                   {"tick 10000",
                    {"kill 41 100 | Worker 100 of session 41 did not say hello within 10 s; "
                     "killing it"}},
                   {"tick 30000", {}},
                   {"killed 100",
                    {"empty 41 | Worker 100 of session 41 ended before its hello; answering its "
                     "requests empty"}},
               }},
        Script{"HelloInTimeClearsTheDeadline",
               serving({
                   {"tick 60000", {}},
               })},
        Script{"WorkerLingeringAfterItsCloseIsKilled",
               serving({
                   {"tick 1000", {}},
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"reply 41 - closed"}},
                   {"core 41 - open", {}},
                   {"tick 10999", {}},
                   {"tick 11000",
                    {"kill 41 100 | Worker 100 of session 41 did not end within 10 s of "
                     "answering its close; killing it"}},
                   {"killed 100", {"start 41"}},
               })}),
    [](const auto& info) { return std::string(info.param.name); });

// A core peer waiting for its answer must get one, whatever its identity.
TEST(RouteTable, IdentitiesThatAreNotSessionIdsAreAnsweredEmptyAndStartNothing) {
  const std::vector<std::string> refused = {
      "007", "1",  "",   "2147483647", "-5", "12a", std::string("\0\x7f", 2), "01", "-0", "+5",
      " 5",  std::string("5\0", 2), "\xd9\xa5" /* ARABIC-INDIC DIGIT FIVE */};
  RouteTable table;
  for (const std::string& identity : refused) {
    const RouteActions actions = table.onCoreMessage(identity, message({"-", "payload"}));
    ASSERT_EQ(1u, actions.size());
    EXPECT_EQ(RouteAction::Kind::AnswerEmpty, actions[0].kind) << printable(identity);
    EXPECT_EQ(identity, actions[0].peer);
    EXPECT_EQ("Answer message from core peer " + printable(identity) +
                  " empty: its identity is not a session id",
              actions[0].log);
  }
  EXPECT_TRUE(table.workers()->empty());
}

// A session's waiting requests are bounded: one more is answered at once.
TEST(RouteTable, WaitingRequestsAreBounded) {
  RouteLimits limits;
  limits.maxHeld = 2;
  RouteTable table(limits);
  EXPECT_EQ(std::vector<std::string>{"start 41"}, apply(table, "core 41 - a"));
  EXPECT_TRUE(apply(table, "core 41 - b").empty());
  EXPECT_EQ(std::vector<std::string>{"empty 41 | Answer message of session 41 empty: 2 requests "
                                     "wait already"},
            apply(table, "core 41 - c"));
  EXPECT_EQ(2u, table.heldCount("41"));
}

TEST(RouteTable, WorkerListIsReplacedNotChanged) {
  RouteTable table;
  const auto empty = table.workers();
  apply(table, "core 41 - a");
  apply(table, "started 41 100");
  apply(table, "core 43 - b");
  apply(table, "started 43 99");
  const auto two = table.workers();
  EXPECT_EQ((WorkerList{{99, "43"}, {100, "41"}}), *two);
  EXPECT_TRUE(empty->empty());

  apply(table, "reaped 100");
  EXPECT_EQ((WorkerList{{99, "43"}}), *table.workers());
  EXPECT_EQ(2u, two->size()) << "a published list changed";
}

}  // namespace
