// The route table in-process: scripted events and the actions they yield.
//
// A script is a list of steps, each an event and the actions expected from
// it. Events:
//   "core ID F..."     a message from core peer ID with frames F...
//   "worker ID F..."   a message from worker identity ID with frames F...
//   "started ID PID"   the worker asked for session ID runs as PID
//   "failed ID ERRNO"  it could not be started
//   "undelivered ID"   the last delivery to worker identity ID failed
//   "reaped PID"       process PID ended
// A frame written "-" is empty. Actions are written
//   "deliver ID F...", "reply ID F...", "empty ID", "start ID", "drop",
// followed by " | " and the log line when there is one.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "RouteTable.h"
#include "message.pb.h"

namespace {

// Splits an event on whitespace, so a frame can never contain a space, and an empty frame has to
// be written "-" because it would not survive as a word.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The payload a frame written "CLOSE" stands for: a decode close request,
// after which a worker ends.
std::string closePayload() {
  // The "CLOSE" frame is a decode close request with id "41" and close set to true. describe
  // compares every frame it prints against this same serialization, so a close that the table
  // passes through prints back as "CLOSE" in the expected actions.
  TranscoderMessage close;
  close.set_id("41");
  close.mutable_decode()->mutable_close()->set_close(true);
  return close.SerializeAsString();
}

// Builds the message frame by frame in script order. "CLOSE" becomes the serialized close request,
// "-" becomes an empty frame, and any other word is copied as its bytes.
ZmsgPtr message(const std::vector<std::string>& frames) {
  ZmsgPtr m(zmsg_new());
  for (const auto& frame : frames) {
    if (frame == "CLOSE") {
      const std::string payload = closePayload();
      zmsg_addmem(m.get(), payload.data(), payload.size());
    } else if (frame == "-") {
      // A zero-length add gives an empty frame. This is how scripts write the empty delimiter that
      // core and worker messages begin with, as in "core 41 - first".
      zmsg_addmem(m.get(), nullptr, 0);
    } else {
      zmsg_addmem(m.get(), frame.data(), frame.size());
    }
  }
  return m;
}

// Renders an action in the script's action syntax. kNames is indexed by the numeric value of
// action.kind, so its order has to follow the declaration order of RouteAction::Kind.
std::string describe(const RouteAction& action) {
  static const char* kNames[] = {"deliver", "reply", "empty", "start", "drop", "record", "remove"};
  std::string text = kNames[static_cast<int>(action.kind)];
  // The peer is left out when it is empty and the pid when it is negative. For example, a record
  // action for peer 41 and pid 100 reads "record 41 100", and a drop with neither reads just
  // "drop".
  if (!action.peer.empty()) text += " " + action.peer;
  if (action.pid >= 0) text += " " + std::to_string(action.pid);
  if (action.message) {
    for (zframe_t* f = zmsg_first(action.message.get()); f != nullptr;
         f = zmsg_next(action.message.get())) {
      const std::string bytes(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
      // Empty frames print back as "-" and the close payload as "CLOSE", so expected strings use
      // the same spelling as the events that produced them.
      text += " " + (bytes.empty() ? std::string("-") : bytes == closePayload() ? "CLOSE" : bytes);
    }
  }
  // The log line follows " | " only when the action carries one. This is why drops with a reason
  // read "drop | ...".
  if (!action.log.empty()) text += " | " + action.log;
  return text;
}

// Gives one string per action, in the order the table returned them, so EXPECT_EQ checks both the
// count and the order of actions.
std::vector<std::string> describe(const RouteActions& actions) {
  std::vector<std::string> result;
  for (const auto& action : actions) result.push_back(describe(action));
  return result;
}

// Parses one event and feeds it to the table. The first word picks the handler, the second is the
// peer, session or pid, and the words after those are the frames.
std::vector<std::string> apply(RouteTable& table, const std::string& event) {
  const auto w = words(event);
  // The min keeps a two-word event such as "reaped 100" or "worker 42" from starting its frames
  // past the end, so those events get no frames at all.
  const std::vector<std::string> frames(w.begin() + std::min<size_t>(2, w.size()), w.end());
  if (w[0] == "core") return describe(table.onCoreMessage(w[1], message(frames)));
  if (w[0] == "worker") return describe(table.onWorkerMessage(w[1], message(frames)));
  // "started" and "undelivered" describe nothing, so a step with either event must expect an empty
  // action list.
  if (w[0] == "started") {
    table.onWorkerStarted(w[1], std::stoi(w[2]));
    return {};
  }
  if (w[0] == "failed") return describe(table.onWorkerStartFailed(w[1], std::stoi(w[2])));
  if (w[0] == "undelivered") {
    table.onDeliveryFailed(w[1]);
    return {};
  }
  // "reaped" reports a clean end and "killed" an unclean one. That flag alone decides whether a
  // closed session's area is removed, as the scripts ClosedAndCleanlyEndedSessionLosesItsArea and
  // WorkerKilledAfterItsCloseKeepsTheArea show.
  if (w[0] == "reaped") return describe(table.onWorkerReaped(std::stoi(w[1]), true));
  if (w[0] == "killed") return describe(table.onWorkerReaped(std::stoi(w[1]), false));
  // An unknown event fails the test but yields no actions, so the rest of the script still runs.
  ADD_FAILURE() << "unknown event " << event;
  return {};
}

// One script line: the event, and every action it must yield, in order.
struct Step {
  std::string event;
  std::vector<std::string> actions;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};
// Lets googletest print a parameter by its script name rather than by its bytes.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// A session 41 whose worker (pid 100, identity 42) said hello and answered
// its first request.
const std::vector<Step> kServing = {
    {"core 41 - first", {"start 41"}},
    {"started 41 100", {}},
    {"worker 42 - 41", {"deliver 42 - first"}},
    {"worker 42 - r1", {"reply 41 - r1"}},
};

// Prepends the four kServing steps, after which session 41 has worker pid 100 at identity 42 ready
// for its next request. The scripts built on it only add what follows.
std::vector<Step> serving(std::vector<Step> more) {
  std::vector<Step> steps = kServing;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Each parameter is one script.
class RouteTableScript : public ::testing::TestWithParam<Script> {};

// Every script runs on its own default-constructed table. The step index in a failure message
// counts the kServing steps too.
TEST_P(RouteTableScript, YieldsTheExpectedActions) {
  RouteTable table;
  int index = 0;
  for (const auto& step : GetParam().steps) {
    EXPECT_EQ(step.actions, apply(table, step.event)) << "step " << index << ": " << step.event;
    ++index;
  }
}

// Throughout these scripts a session's worker identity is its session id plus one, so session 41
// is served at 42 and session 5 at 6. The lambda names each test after Script::name, so the names
// have to be unique and usable as googletest names.
INSTANTIATE_TEST_SUITE_P(
    Events, RouteTableScript,
    ::testing::Values(
        Script{"DeliverAndReply",
               serving({
                   {"core 41 - second extra", {"deliver 42 - second extra"}},
                   {"worker 42 - r2", {"reply 41 - r2"}},
               })},
        Script{"SecondMessageBeforeTheHelloIsDroppedAndStartsNoWorker",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"core 41 - second",
                    {"drop | Drop message of session 41: its worker has not said hello yet"}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
                   {"worker 42 - r1", {"reply 41 - r1"}},
               }},
        Script{"HelloFromTheWrongIdentityLeavesTheMessageHeld",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 999 - 41",
                    {"drop | Drop hello from worker 999 for session 41: its identity should be 42"}},
                   {"worker 999 - r1",
                    {"drop | Drop hello from worker 999 for session r1: no request is pending"}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
               }},
        Script{"MalformedHellos",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 555 -",
                    {"drop | Drop message from worker 555: a hello needs a session id frame"}},
                   {"worker 43 - 42",
                    {"drop | Drop hello from worker 43 for session 42: no request is pending"}},
                   {"worker 42 - 41", {"deliver 42 - first"}},
                   {"worker 42", {"drop | Drop empty message from worker 42"}},
               }},
        Script{"RequestInFlightWhenItsWorkerDiesIsAnsweredEmpty",
               serving({
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"reaped 100",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })},
        Script{"ReapedWorkersRouteIsRemovedAndTheNextMessageStartsAFreshWorker",
               serving({
                   {"reaped 100", {}},
                   {"worker 42 - late",
                    {"drop | Drop hello from worker 42 for session late: no request is pending"}},
                   {"core 41 - again", {"start 41"}},
                   {"started 41 101", {}},
                   {"reaped 100", {}},
                   {"worker 42 - 41", {"deliver 42 - again"}},
                   {"reaped 101",
                    {"empty 41 | Worker 101 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })},
        Script{"WorkerEndingBeforeItsHelloAnswersTheHeldMessageEmpty",
               {
                   {"core 41 - first", {"start 41"}},
                   {"started 41 100", {}},
                   {"reaped 100",
                    {"empty 41 | Worker 100 of session 41 ended before its hello; answering its "
                     "request empty"}},
                   {"worker 42 - 41",
                    {"drop | Drop hello from worker 42 for session 41: no request is pending"}},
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
        Script{"FailedDeliveryIsNotInFlight",
               serving({
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"undelivered 42", {}},
                   {"reaped 100", {}},
               })},
        Script{"ReplyBeyondTheRequestsInFlightIsRelayedAndCountsNothing",
               serving({
                   {"worker 42 - extra", {"reply 41 - extra"}},
                   {"core 41 - second", {"deliver 42 - second"}},
                   {"reaped 100",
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
        // worker ended cleanly, noting the file before the close's answer
        // leaves; an end by signal, or without a close, leaves it.
        Script{"ClosedAndCleanlyEndedSessionLosesItsArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"record 41 100", "reply 41 - closed"}},
                   {"reaped 100", {"remove 41 100"}},
               })},
        Script{"FirstMessageThatIsACloseCountsToo",
               {
                   {"core 41 - CLOSE", {"start 41"}},
                   {"started 41 100", {}},
                   {"worker 42 - 41", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"record 41 100", "reply 41 - closed"}},
                   {"reaped 100", {"remove 41 100"}},
               }},
        Script{"WorkerKilledAfterItsCloseKeepsTheArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"worker 42 - closed", {"record 41 100", "reply 41 - closed"}},
                   {"killed 100", {}},
               })},
        Script{"CleanEndWithoutAnAnsweredCloseKeepsTheArea",
               serving({
                   {"core 41 - CLOSE", {"deliver 42 - CLOSE"}},
                   {"reaped 100",
                    {"empty 41 | Worker 100 of session 41 ended with a request unanswered; "
                     "answering it empty"}},
               })}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused identity must yield exactly one drop with its reason, and no start.
TEST(RouteTable, IdentitiesThatAreNotSessionIdsStartNothing) {
  // Index i of refused pairs with index i of logged. The log shows an empty identity as "<empty>"
  // and unprintable bytes in hex, so the two bytes 0x00 and 0x7f appear as "0x007f".
  const std::vector<std::string> refused = {"007", "1", "", "2147483647", "-5", "12a",
                                            std::string("\0\x7f", 2)};
  const std::vector<std::string> logged = {"007", "1", "<empty>", "2147483647", "-5", "12a",
                                           "0x007f"};
  RouteTable table;
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(std::vector<std::string>{"drop | Drop message from core peer " + logged[i] +
                                       ": its identity is not a session id"},
              describe(table.onCoreMessage(refused[i], message({"-", "payload"}))))
        << "identity " << logged[i];
  }
  // Because nothing was started, the worker list is still empty.
  EXPECT_TRUE(table.workers()->empty());
}

// workers() hands out a shared snapshot. A change publishes a new list and leaves every list
// already handed out as it was.
TEST(RouteTable, WorkerListIsReplacedNotChanged) {
  RouteTable table;
  const auto empty = table.workers();
  apply(table, "core 41 - a");
  apply(table, "started 41 100");
  apply(table, "core 43 - b");
  apply(table, "started 43 99");
  const auto two = table.workers();
  // The list is keyed by pid: 99 comes before 100 even though 100 was started first.
  EXPECT_EQ((WorkerList{{99, "43"}, {100, "41"}}), *two);
  EXPECT_TRUE(empty->empty());

  // Reaping pid 100 publishes a list with only pid 99, while the earlier snapshot `two` still
  // holds both entries.
  apply(table, "reaped 100");
  EXPECT_EQ((WorkerList{{99, "43"}}), *table.workers());
  EXPECT_EQ(2u, two->size()) << "a published list changed";
}

}  // namespace
