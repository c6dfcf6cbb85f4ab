// Which worker logs the router removes when it reaps a worker: real files in
// a temporary log directory, the worker's end given as waitpid would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "CoreClient.h"
#include "Frames.h"
#include "WorkerHarness.h"
#include "WorkerLogs.h"

namespace {

constexpr int kExited0 = W_EXITCODE(0, 0);
constexpr int kExited1 = W_EXITCODE(1, 0);

// The frames the router hands on after the identity.
ZmsgPtr coreFrames(const TranscoderMessage& message) {
  return sessionMessage(message.SerializeAsString());
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class WorkerLogsTest : public ::testing::Test {
 protected:
  std::string logOf(const std::string& id) { return dir_.path() + "/worker_" + id + ".log"; }
  void writeLog(const std::string& id) { std::ofstream(logOf(id)) << "a worker's lines\n"; }

  testsupport::TempDir dir_;
  WorkerLogs logs_{dir_.path()};
};

struct RetentionCase {
  const char* name;
  // What the core sent the session: nothing, a decode or an encode open,
  // with or without debug, a payload that does not parse, or a decode open
  // without the empty delimiter (the router drops it: no worker sees it).
  enum class Sent { Nothing, DecodeOpen, EncodeOpen, Garbage, NoDelimiter } sent;
  bool debug;
  int status;  // as waitpid reports the worker's end
  bool kept;
};

class WorkerLogRetention : public WorkerLogsTest,
                           public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(WorkerLogRetention, KeepsTheLogOfDebugSessionsAndOfWorkersThatDidNotEndCleanly) {
  const RetentionCase& c = GetParam();
  const std::string id = "4242";
  writeLog(id);
  protocol::DecoderSettings decoder;
  decoder.debug = c.debug;
  protocol::EncoderSettings encoder;
  encoder.width = 320;
  encoder.height = 240;
  encoder.debug = c.debug;
  switch (c.sent) {
    case RetentionCase::Sent::Nothing:
      break;
    case RetentionCase::Sent::DecodeOpen:
      logs_.noteCoreMessage(id, coreFrames(protocol::makeDecodeOpen(id, decoder)).get());
      break;
    case RetentionCase::Sent::EncodeOpen:
      logs_.noteCoreMessage(id, coreFrames(protocol::makeEncodeOpen(id, encoder)).get());
      break;
    case RetentionCase::Sent::Garbage:
      logs_.noteCoreMessage(id, sessionMessage(std::string("\xff\xff\xff", 3)).get());
      break;
    case RetentionCase::Sent::NoDelimiter:
      logs_.noteCoreMessage(
          id, messageOf({"x", protocol::makeDecodeOpen(id, decoder).SerializeAsString()}).get());
      break;
  }
  // Later requests of the session change nothing.
  logs_.noteCoreMessage(id, coreFrames(protocol::makeDecodeGetResolution(id)).get());

  EXPECT_EQ(!c.kept, logs_.onWorkerEnded(id, c.status));
  EXPECT_EQ(c.kept, exists(logOf(id)));
}

using Sent = RetentionCase::Sent;
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerLogRetention,
    ::testing::Values(
        RetentionCase{"closed", Sent::Nothing, false, kExited0, false},
        RetentionCase{"closed_after_open", Sent::DecodeOpen, false, kExited0, false},
        RetentionCase{"closed_after_debug_decode_open", Sent::DecodeOpen, true, kExited0, true},
        RetentionCase{"closed_after_debug_encode_open", Sent::EncodeOpen, true, kExited0, true},
        RetentionCase{"unparsable_payload", Sent::Garbage, false, kExited0, false},
        RetentionCase{"debug_open_never_relayed", Sent::NoDelimiter, true, kExited0, false},
        RetentionCase{"failed", Sent::DecodeOpen, false, kExited1, true},
        RetentionCase{"crashed", Sent::EncodeOpen, false, SIGSEGV, true},
        RetentionCase{"killed", Sent::Nothing, false, SIGKILL, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerLogsTest, ADebugMarkLastsForOneWorkerOfTheSession) {
  protocol::DecoderSettings debug;
  debug.debug = true;
  writeLog("7");
  logs_.noteCoreMessage("7", coreFrames(protocol::makeDecodeOpen("7", debug)).get());
  EXPECT_FALSE(logs_.onWorkerEnded("7", kExited0));
  // The session's next worker was opened without debug.
  EXPECT_TRUE(logs_.onWorkerEnded("7", kExited0));
  EXPECT_FALSE(exists(logOf("7")));
}

TEST_F(WorkerLogsTest, MarksAreKeptPerSession) {
  protocol::DecoderSettings debug;
  debug.debug = true;
  writeLog("7");
  writeLog("8");
  logs_.noteCoreMessage("7", coreFrames(protocol::makeDecodeOpen("7", debug)).get());
  EXPECT_TRUE(logs_.onWorkerEnded("8", kExited0));
  EXPECT_FALSE(logs_.onWorkerEnded("7", kExited0));
  EXPECT_TRUE(exists(logOf("7")));
}

TEST_F(WorkerLogsTest, LeavesAnythingButARegularFileAlone) {
  // A link planted under the log's name: neither it nor its target goes.
  const std::string target = dir_.path() + "/precious";
  std::ofstream(target) << "someone else's\n";
  ASSERT_EQ(0, symlink(target.c_str(), logOf("9").c_str()));
  EXPECT_FALSE(logs_.onWorkerEnded("9", kExited0));
  EXPECT_TRUE(exists(logOf("9")));
  EXPECT_TRUE(exists(target));
  // A directory under the name.
  ASSERT_EQ(0, mkdir(logOf("10").c_str(), 0700));
  EXPECT_FALSE(logs_.onWorkerEnded("10", kExited0));
  EXPECT_TRUE(exists(logOf("10")));
  rmdir(logOf("10").c_str());
  // No log at all (a worker whose start failed wrote none).
  EXPECT_FALSE(logs_.onWorkerEnded("11", kExited0));
}

TEST_F(WorkerLogsTest, IdsThatAreNoSessionIdsTouchNoFile) {
  // A name outside the log directory, and the core's control identity.
  std::ofstream(dir_.path() + "/worker_..log") << "x\n";
  EXPECT_FALSE(logs_.onWorkerEnded("../x", kExited0));
  EXPECT_FALSE(logs_.onWorkerEnded(".", kExited0));
  EXPECT_TRUE(exists(dir_.path() + "/worker_..log"));
  writeLog("1");
  EXPECT_FALSE(logs_.onWorkerEnded("1", kExited0));
  EXPECT_TRUE(exists(logOf("1")));
}

}  // namespace
