// The control commands' answers in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlCommands.h"

namespace {

// One row of the table: the word sent, whether a report exists yet, and the exact frames and flags
// answerControl must give back.
struct Case {
  const char* name;
  std::string command;
  bool withReport;
  std::vector<std::string> frames;
  bool ping;
  bool stop;
};

class ControlCommand : public ::testing::TestWithParam<Case> {};

TEST_P(ControlCommand, IsAnsweredAsTheCoreExpects) {
  const Case& c = GetParam();
  const std::string report = "serialised report";
  // A null pointer means no report so far; with one, PING carries the report string as a third
  // frame after the pong, so the expected frames name it verbatim.
  const ControlAnswer answer = answerControl(c.command, c.withReport ? &report : nullptr);
  EXPECT_EQ(c.frames, answer.frames);
  EXPECT_EQ(c.ping, answer.ping);
  EXPECT_EQ(c.stop, answer.stop);
}

// Matching is exact and case-sensitive: lower-case ping, an empty word and an unknown word each
// get only the empty leading frame and neither flag.
INSTANTIATE_TEST_SUITE_P(
    Words, ControlCommand,
    ::testing::Values(
        Case{"PingBeforeTheFirstReport", "PING", false, {"", "PONG"}, true, false},
        Case{"PingWithTheReport", "PING", true, {"", "PONG", "serialised report"}, true, false},
        Case{"Stop", "STOP", true, {"", "OK"}, false, true},
        Case{"UnknownWord", "HELLO", true, {""}, false, false},
        Case{"LowerCaseIsUnknown", "ping", true, {""}, false, false},
        Case{"EmptyWord", "", true, {""}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
