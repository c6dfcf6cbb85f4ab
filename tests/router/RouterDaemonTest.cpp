// The transcoder program as an operator runs it: its command line and exit
// status, and a router that guards its endpoints like a daemon (a second one
// on a live endpoint refuses, stale socket files are replaced, no socket file
// outlives it) and says in its log how each worker ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CoreClient.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"
#include "ZmqRouter.h"

using namespace std::chrono_literals;
using coreclient::RouterProcess;
using routertest::logEntries;
using routertest::waitFor;

// Declared here so that `posix_spawn` can hand this process's environment to the transcoder.
extern char** environ;

namespace {

std::string withoutScheme(const std::string& endpoint) {
  return endpoint.substr(std::strlen("ipc://"));
}

// Uses `lstat`, so a socket file, a regular file or a dangling symlink at the path all count as
// present.
bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A socket file whose listener is gone, as a killed router leaves it.
void leaveStaleSocketFile(const std::string& path) {
  // `bind` creates the file system entry, and closing without `listen` or `unlink` leaves a file
  // that nothing accepts on. A failed ASSERT here returns only from this helper, and the caller
  // goes on.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `sun_path` is zeroed and one byte short of its size is copied, so the path stays
  // NUL-terminated; a longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  close(fd);
}

// When the spawn fails, the run keeps these defaults: status -1 and both outputs empty.
struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Starts the transcoder with `args`, both output streams going to files
// under `dir` ("stdout", "stderr"); -1 when it cannot be started.
pid_t spawnTranscoder(const std::vector<std::string>& args, const std::string& dir) {
  const std::string outPath = dir + "/stdout";
  const std::string errPath = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are opened in the child before the program runs. `O_TRUNC` matters because
  // several runs share one directory, as the help and version runs do.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = testsupport::transcoderPath();
  // `argv[0]` is the program path, which is why the expected usage lines contain
  // `transcoderPath()`; `posix_spawn` takes non-const pointers, but the strings are not changed.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // `posix_spawn` returns an error number rather than setting errno, and `pid` is meaningful only
  // when it returns 0.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Exit status of `pid` once it ended, -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  // Blocks until the child ends; a failed `waitpid` and a death by signal both give -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs the transcoder with `args` to its end.
ProgramRun runTranscoder(const std::vector<std::string>& args, const std::string& dir) {
  ProgramRun run;
  const pid_t pid = spawnTranscoder(args, dir);
  if (pid < 0) return run;
  run.status = waitExit(pid);
  // The files are read only after the wait, so they hold everything the program wrote.
  run.out = testsupport::readFile(dir + "/stdout");
  run.err = testsupport::readFile(dir + "/stderr");
  return run;
}

// ---- Command line ------------------------------------------------------------------

struct WrongLine {
  const char* name;
  std::vector<std::string> args;
  const char* reason;  // part of the error line
};

class WrongCommandLine : public ::testing::TestWithParam<WrongLine> {};

// A refused line must give exit status 2, print nothing on stdout, and print both its reason and
// the usage on stderr.
TEST_P(WrongCommandLine, PrintsWhyAndTheUsageOnStderrAndExitsTwo) {
  testsupport::TempDir dir;
  const ProgramRun run = runTranscoder(GetParam().args, dir.path());
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find(GetParam().reason)) << run.err;
  // The expected usage is built from the path used as `argv[0]`, since the program names itself by
  // it.
  EXPECT_NE(std::string::npos,
            run.err.find("Usage: " + testsupport::transcoderPath() +
                         " router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>\n"))
      << run.err;
}

// Four arguments are the router form only when the first is exactly `router`: "route" and "ROUTER"
// are counted as four plain arguments and refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, WrongCommandLine,
    ::testing::Values(
        WrongLine{"NoArguments", {}, "expected 3 arguments"},
        WrongLine{"RouterAlone", {"router"}, "got 0 argument(s)"},
        WrongLine{"TwoArguments", {"1", "2"}, "got 2"},
        WrongLine{"FourNotRouter", {"route", "a", "b", "c"}, "got 4"},
        WrongLine{"FourRouterUpperCase", {"ROUTER", "a", "b", "c"}, "got 4"},
        WrongLine{"RouterWithFourMore", {"router", "a", "b", "c", "d"}, "got 4 argument(s)"},
        WrongLine{"RouterWithFiveMore", {"router", "a", "b", "c", "d", "e"}, "got 5 argument(s)"},
        WrongLine{"UnknownOption", {"router", "--verbose", "a", "b", "c"}, "unknown option"},
        WrongLine{"RotationSizeNotANumber", {"router", "--log-max-size", "big", "a", "b", "c"},
                  "invalid --log-max-size"},
        WrongLine{"RotationSizeBelowALine", {"router", "--log-max-size", "100", "a", "b", "c"},
                  "at least 1k (1024 bytes)"},
        // A router on one endpoint for both would idle until its PING time-out.
        WrongLine{"OneEndpointForCoreAndWorkers", {"router", "ipc://x", "ipc://x", "c"},
                  "the core and worker endpoints must differ"}),
    [](const auto& info) { return std::string(info.param.name); });

// Help and version are asked for separately but run in the same directory; the truncating opens
// keep each run's output apart.
TEST(ProgramInformation, HelpAndVersionGoToStdoutWithStatusZero) {
  testsupport::TempDir dir;
  const ProgramRun help = runTranscoder({"--help"}, dir.path());
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  // `find` returning 0 means the help text starts with the usage line.
  EXPECT_EQ(0u, help.out.find("Usage: " + testsupport::transcoderPath() + " router "));
  EXPECT_NE(std::string::npos, help.out.find("--log-max-size")) << help.out;

  const ProgramRun version = runTranscoder({"--version"}, dir.path());
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("", version.err);
  // The project's version, and the revision when built from a git checkout.
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex(R"(transcoder [0-9]+\.[0-9]+\.[0-9]+( \(git [0-9a-f]+(-dirty)?\))?\n)")))
      << version.out;
}

// ---- Endpoints -----------------------------------------------------------------------

class RouterDaemonTest : public routertest::RouterFixture<> {
 protected:
  std::string corePath() const { return withoutScheme(config_.coreEndpoint); }
  std::string workerPath() const { return withoutScheme(config_.workerEndpoint); }

  // The entry of the router log whose message begins with `prefix`.
  std::optional<routertest::LogEntry> logged(const std::string& prefix) {
    // Rereads the whole log on each call and returns the first entry whose message starts with
    // `prefix`; `rfind(prefix, 0)` only matches at position 0.
    for (auto& entry : logEntries(router().logPath())) {
      if (entry.message.rfind(prefix, 0) == 0) return entry;
    }
    return std::nullopt;
  }
};

struct SharedEndpoint {
  const char* name;
  // Selects which of the first router's endpoints the second router is given; its other endpoint
  // must differ from the first router's, or the socket-file check below would find the first
  // router's file.
  bool core;  // the second router takes the first's core endpoint, else its worker endpoint
};

class SecondRouter : public RouterDaemonTest,
                     public ::testing::WithParamInterface<SharedEndpoint> {};

TEST_P(SecondRouter, OnALiveEndpointExitsOneAndTheFirstKeepsServingAndItsLog) {
  // The first router serves one request before the second starts, so the endpoint is live and the
  // log snapshot already has content.
  startRouter();
  const auto id = routertest::sessionIds(1)[0];
  coreclient::SessionPeer peer(config_.coreEndpoint, id);
  ASSERT_TRUE(peer.call(protocol::makeDecodeGetResolution(id), 10000ms).has_value());
  const std::string logBefore = testsupport::readFile(router().logPath());

  // Same log directory: a second router must not even truncate the log.
  coreclient::RouterConfig second =
      coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir_.path());
  second.logDir = config_.logDir;
  (GetParam().core ? second.coreEndpoint : second.workerEndpoint) =
      GetParam().core ? config_.coreEndpoint : config_.workerEndpoint;
  // `start` succeeds because the process launches; the refusal shows only in its exit status.
  RouterProcess intruder(second);
  ASSERT_TRUE(intruder.start());
  // Exit status 1 sets a refused endpoint apart from a refused command line, which gives 2.
  EXPECT_EQ(1, intruder.waitExit(10000ms));
  // It bound nothing, so it left no socket file of its own either.
  EXPECT_FALSE(pathExists(withoutScheme(GetParam().core ? second.workerEndpoint
                                                        : second.coreEndpoint)));

  // Only the prefix is compared, since the first router may keep appending; the lines it wrote
  // before the second router started must be intact.
  EXPECT_EQ(logBefore, testsupport::readFile(router().logPath()).substr(0, logBefore.size()));
  EXPECT_TRUE(control().ping(3000ms).has_value());
  // The session opened before the second router started is still answered on its own id.
  const auto reply = peer.call(protocol::makeDecodeGetResolution(id), 10000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(id, reply->message.id());
  ASSERT_TRUE(control().stop(5000ms));
  EXPECT_EQ(0, router().waitExit(10000ms));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SecondRouter,
                         ::testing::Values(SharedEndpoint{"CoreEndpoint", true},
                                           SharedEndpoint{"WorkerEndpoint", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both endpoint paths hold socket files with no listener before the router starts, as a killed
// router would leave them.
TEST_F(RouterDaemonTest, StaleSocketFilesAreReplacedAndLoggedAsWarnings) {
  leaveStaleSocketFile(corePath());
  leaveStaleSocketFile(workerPath());
  startRouter();
  const auto id = routertest::sessionIds(1)[0];
  coreclient::SessionPeer peer(config_.coreEndpoint, id);
  const auto reply = peer.call(protocol::makeDecodeGetResolution(id), 10000ms);
  ASSERT_TRUE(reply.has_value());
  // A non-empty reply needs a worker that connected to the replaced worker socket and answered.
  EXPECT_FALSE(reply->empty) << "the worker endpoint was not usable";
  for (const std::string& path : {corePath(), workerPath()}) {
    // Each replacement must be logged with its path, at warning level.
    const auto entry = logged("Replace stale socket file " + path);
    ASSERT_TRUE(entry.has_value()) << path;
    EXPECT_EQ("warning", entry->level);
  }
}

// A regular file at the worker endpoint makes the router exit with 1, its content is left as it
// was, and no core socket file is left behind either.
TEST_F(RouterDaemonTest, SomethingOtherThanASocketAtTheEndpointIsKeptAndRefused) {
  const std::string original = "not a socket\n";
  { std::ofstream(workerPath()) << original; }
  RouterProcess refused(config_);
  ASSERT_TRUE(refused.start());
  EXPECT_EQ(1, refused.waitExit(10000ms));
  EXPECT_EQ(original, testsupport::readFile(workerPath()));
  EXPECT_FALSE(pathExists(corePath()));
}

// ---- The end, however it comes ---------------------------------------------------

enum class Ending { Stop, Terminate, Interrupt };

class RouterEnding : public RouterDaemonTest, public ::testing::WithParamInterface<Ending> {};

// Each of the three endings must exit with status 0 and remove both socket files.
TEST_P(RouterEnding, LeavesNoSocketFileBehind) {
  startRouter();
  ASSERT_TRUE(pathExists(corePath()));
  ASSERT_TRUE(pathExists(workerPath()));
  switch (GetParam()) {
    case Ending::Stop: ASSERT_TRUE(control().stop(5000ms)); break;
    case Ending::Terminate: router().signal(SIGTERM); break;
    case Ending::Interrupt: router().signal(SIGINT); break;
  }
  EXPECT_EQ(0, router().waitExit(10000ms));
  EXPECT_FALSE(pathExists(corePath()));
  EXPECT_FALSE(pathExists(workerPath()));
}

INSTANTIATE_TEST_SUITE_P(Endings, RouterEnding,
                         ::testing::Values(Ending::Stop, Ending::Terminate, Ending::Interrupt),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::Stop: return "STOP";
                             case Ending::Terminate: return "SIGTERM";
                             case Ending::Interrupt: return "SIGINT";
                           }
                           // Not reached for the three enumerators; it keeps the lambda returning
                           // a value on every path.
                           return "";
                         });

// Runs the router in-process with a 50 ms poll period and a 300 ms PING time-out; nothing pings
// it, so it ends by time-out.
TEST(RouterTimeOut, LeavesNoSocketFileBehind) {
  testsupport::TempDir dir;
  const auto config = coreclient::makeLocalRouterConfig(testsupport::transcoderPath(), dir.path());
  RouterOptions options;
  options.pollPeriod = 50ms;
  options.pingTimeout = 300ms;
  {
    ZmqRouter router(config.transcoderPath, config.coreEndpoint, config.workerEndpoint,
                     config.logDir, options);
    router.start();
    // The checks below run after the router object has been destroyed at the end of this scope.
    router.wait();
  }
  EXPECT_FALSE(pathExists(withoutScheme(config.coreEndpoint)));
  EXPECT_FALSE(pathExists(withoutScheme(config.workerEndpoint)));
  const auto messages = routertest::logMessages(config.logDir + "/router.log");
  EXPECT_NE(messages.end(),
            std::find(messages.begin(), messages.end(), "Shutting down server by timeout..."));
}

// ---- Log rotation ------------------------------------------------------------------

TEST(RouterLogRotation, OptionKeepsTheLogUnderItsSizeAndLosesNoLine) {
  testsupport::TempDir dir;
  // At 1024 bytes a file holds only a few lines, so the run below must rotate.
  constexpr off_t kMaxBytes = 1024;  // the smallest size taken
  coreclient::ManagedRouter::Options options = routertest::routerOptions(dir.path());
  // Twenty files leave room for every line of the run, so the counts below can demand that none is
  // lost.
  options.routerOptions = {"--log-max-size", std::to_string(kMaxBytes), "--log-max-files", "20"};
  options.logDir = dir.path() + "/logs";  // kept when the router's directory goes
  options.pingPeriod = 0ms;
  coreclient::ManagedRouter router(options);
  const coreclient::RouterConfig& config = router.config();
  const auto ids = routertest::sessionIds(8);
  // Eight sessions, each with its own worker, give eight starts, eight kills and eight reaps to
  // count.
  for (const auto& id : ids) {
    coreclient::SessionPeer peer(config.coreEndpoint, id);
    EXPECT_TRUE(peer.call(protocol::makeDecodeGetResolution(id), 10000ms).has_value()) << id;
  }
  // A peer whose identity is as long as the socket library allows: its
  // line still fits the size.
  coreclient::SessionPeer longest(config.coreEndpoint, std::string(255, 'x'));
  // The line naming a 255-character identity must still fit within the 1024 bytes checked below.
  EXPECT_TRUE(longest.call(protocol::makeDecodeGetResolution("5"), 10000ms).has_value());
  ASSERT_TRUE(router.shutdown(0ms));

  // Start, eight workers started, STOP, eight kills and eight reaps: more
  // than one file's worth, spread over router.log and its rotated files.
  std::vector<std::string> messages;
  int files = 0;
  // Goes from `router.20.log` down to `router.log`, skipping files that do not exist; the counts
  // below do not depend on the order.
  for (int i = 20; i >= 0; --i) {
    const std::string path =
        config.logDir + (i == 0 ? std::string("/router.log") : "/router." + std::to_string(i) + ".log");
    if (!pathExists(path)) continue;
    ++files;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // No file, rotated or current, may pass the size.
    EXPECT_LE(st.st_size, kMaxBytes) << path;
    for (auto& m : routertest::logMessages(path)) messages.push_back(std::move(m));
  }
  // At least two files show that a rotation took place.
  EXPECT_GE(files, 2);
  const auto count = [&](const std::string& prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  // The exact counts catch lines lost or repeated across a rotation, not just missing ones.
  EXPECT_EQ(1, count("Run router with zeromq endpoint"));
  EXPECT_EQ(8, count("Run worker with pid"));
  EXPECT_EQ(8, count("Kill child process"));
  EXPECT_EQ(8, count("Peek up terminated process"));
  EXPECT_EQ(1, count("Shutting down server by command..."));
}

// ---- How workers ended -----------------------------------------------------------

TEST_F(RouterDaemonTest, WorkerKilledBySignalIsLoggedWithTheSignalAsAWarning) {
  startRouter();
  const auto id = routertest::sessionIds(1)[0];
  coreclient::SessionPeer peer(config_.coreEndpoint, id);
  ASSERT_TRUE(peer.call(protocol::makeDecodeGetResolution(id), 10000ms).has_value());
  // The worker of the one session must be the router's only child.
  const auto workers = routertest::childrenOf(router().pid());
  ASSERT_EQ(1u, workers.size());
  ASSERT_EQ(0, kill(workers[0], SIGKILL));
  // The expected line gives the signal number 9 and its name.
  const std::string line = "Peek up terminated process " + std::to_string(workers[0]) +
                           ": killed by signal 9 (Killed)";
  std::optional<routertest::LogEntry> entry;
  // The reap is asynchronous, so the log is polled; the assignment inside the lambda keeps the
  // entry that was found.
  EXPECT_TRUE(waitFor([&] { return (entry = logged(line)).has_value(); }, 10000ms))
      << testsupport::readFile(router().logPath());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ("warning", entry->level);
}

TEST_F(RouterDaemonTest, FailedWorkerIsLoggedWithItsExitStatusAsAWarning) {
  // The worker program is a script that exits with status 3; the request below makes the router
  // start it.
  startRouter(routertest::writeScript(dir_.path() + "/quitter", "exit 3"));
  const auto id = routertest::sessionIds(1)[0];
  coreclient::SessionPeer peer(config_.coreEndpoint, id);
  ASSERT_TRUE(peer.call(protocol::makeDecodeGetResolution(id), 10000ms).has_value());
  std::optional<routertest::LogEntry> entry;
  EXPECT_TRUE(waitFor(
      [&] {
        // Matches on the prefix alone, since the script's pid is not known here.
        entry = logged("Peek up terminated process ");
        return entry.has_value();
      },
      10000ms));
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(std::string::npos, entry->message.find(": exited with status 3")) << entry->message;
  EXPECT_EQ("warning", entry->level);
}

}  // namespace
