// The transcoder's command line read in-process: each form, the options of
// router mode and the reasons a line is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RouterCommandLine.h"

namespace {

using Mode = CommandLine::Mode;

// Prepends a program name so that the vector reads like a real argv, with the options and
// arguments starting at index 1; the pointers point into `args`, which outlives the call because
// it is a parameter held by value.
CommandLine parse(std::vector<std::string> args) {
  // The insertion comes before the pointers are taken, since an insertion may reallocate the
  // vector and leave earlier `c_str()` pointers dangling.
  args.insert(args.begin(), "transcoder");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// One row of the table: the mode expected, a substring of the reason that is checked only for
// Wrong rows, and the rotation size and file count that are checked only for Router rows.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Mode mode;
  const char* error;  // part of the reason, for Wrong
  // Rows without `--log-max-size` expect 0 here and 5 files: the values the parser leaves when no
  // rotation option is given, as the plain Router row shows.
  uint64_t maxBytes;
  int maxFiles;
};

class CommandLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCase, IsReadAsExpected) {
  const Case& c = GetParam();
  const CommandLine line = parse(c.args);
  // Both sides are cast to int because an enum class value may not print in a failure message; the
  // parser's own reason is streamed so that a wrong mode shows why.
  EXPECT_EQ(static_cast<int>(c.mode), static_cast<int>(line.mode)) << line.error;
  if (c.mode == Mode::Wrong) {
    EXPECT_NE(std::string::npos, line.error.find(c.error)) << line.error;
  }
  // Every Router row uses the same three positional arguments, so they are checked here once
  // rather than stored in each row.
  if (c.mode == Mode::Router) {
    EXPECT_EQ("ipc://c", line.coreEndpoint);
    EXPECT_EQ("ipc://w", line.workerEndpoint);
    EXPECT_EQ("logs", line.logDir);
    EXPECT_EQ(c.maxBytes, line.rotation.maxBytes);
    EXPECT_EQ(c.maxFiles, line.rotation.maxFiles);
  }
}

const std::string kRouter = "router";

// Worked sizes: `1k` is 1024 bytes, `10M` is 10 << 20 = 10485760, and 17179869184 is 2^34, so that
// many G (2^30 each) comes to 2^64, one past what 64 bits hold. Options may come before or after
// the positional arguments, and `--` ends them. The final lambda names each instance after its
// row.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineCase,
    ::testing::Values(
        Case{"Router", {kRouter, "ipc://c", "ipc://w", "logs"}, Mode::Router, "", 0, 5},
        Case{"RotationInBytes",
             {kRouter, "--log-max-size", "4096", "ipc://c", "ipc://w", "logs"}, Mode::Router, "",
             4096, 5},
        Case{"RotationWithSuffixAndFiles",
             {kRouter, "--log-max-size=10M", "--log-max-files=3", "ipc://c", "ipc://w", "logs"},
             Mode::Router, "", 10u << 20, 3},
        Case{"OptionsAfterTheArguments",
             {kRouter, "ipc://c", "ipc://w", "logs", "--log-max-size", "1k"}, Mode::Router, "",
             1024, 5},
        Case{"DoubleDashEndsOptions", {kRouter, "--", "ipc://c", "ipc://w", "logs"},
             Mode::Router, "", 0, 5},
        Case{"Worker", {"42", "ipc://w", "logs"}, Mode::Worker, "", 0, 5},
        // Three arguments are worker mode whatever the first says; the worker
        // then refuses the id.
        Case{"WorkerNamedRouter", {kRouter, "ipc://w", "logs"}, Mode::Worker, "", 0, 5},
        Case{"Help", {"--help"}, Mode::Help, "", 0, 5},
        Case{"ShortHelpInRouterMode", {kRouter, "-h"}, Mode::Help, "", 0, 5},
        Case{"Version", {"--version"}, Mode::Version, "", 0, 5},
        Case{"Nothing", {}, Mode::Wrong, "got 0", 0, 5},
        Case{"RouterAlone", {kRouter}, Mode::Wrong, "got 0 argument(s)", 0, 5},
        Case{"RouterWithFiveMore", {kRouter, "a", "b", "c", "d", "e"}, Mode::Wrong,
             "got 5 argument(s)", 0, 5},
        Case{"UnknownOption", {kRouter, "--quiet", "a", "b", "c"}, Mode::Wrong,
             "unknown option --quiet", 0, 5},
        Case{"OptionWithoutValue", {kRouter, "a", "b", "c", "--log-max-size"}, Mode::Wrong,
             "needs a value", 0, 5},
        Case{"ZeroSize", {kRouter, "--log-max-size=0", "a", "b", "c"}, Mode::Wrong,
             "invalid --log-max-size", 0, 5},
        // Below 1k a single line could take a file past the size.
        Case{"SizeOfOneByte", {kRouter, "--log-max-size", "1", "a", "b", "c"}, Mode::Wrong,
             "at least 1k (1024 bytes)", 0, 5},
        Case{"SizeJustBelowTheFloor", {kRouter, "--log-max-size=1023", "a", "b", "c"},
             Mode::Wrong, "at least 1k (1024 bytes)", 0, 5},
        Case{"SizeAtTheFloor", {kRouter, "--log-max-size=1k", "ipc://c", "ipc://w", "logs"},
             Mode::Router, "", 1024, 5},
        Case{"OneEndpointForCoreAndWorkers", {kRouter, "ipc://same", "ipc://same", "logs"},
             Mode::Wrong, "the core and worker endpoints must differ; both are ipc://same", 0, 5},
        Case{"SizeOverflows", {kRouter, "--log-max-size=99999999999999999999", "a", "b", "c"},
             Mode::Wrong, "invalid --log-max-size", 0, 5},
        Case{"SizeTimesSuffixOverflows",
             {kRouter, "--log-max-size=17179869184G", "a", "b", "c"}, Mode::Wrong,
             "invalid --log-max-size", 0, 5},
        Case{"UnknownSuffix", {kRouter, "--log-max-size=5T", "a", "b", "c"}, Mode::Wrong,
             "invalid --log-max-size", 0, 5},
        Case{"TooManyFiles", {kRouter, "--log-max-size=1k", "--log-max-files=1001", "a", "b", "c"},
             Mode::Wrong, "invalid --log-max-files", 0, 5},
        Case{"NoFiles", {kRouter, "--log-max-size=1k", "--log-max-files=0", "a", "b", "c"},
             Mode::Wrong, "invalid --log-max-files", 0, 5},
        Case{"FilesWithoutSize", {kRouter, "--log-max-files=2", "a", "b", "c"}, Mode::Wrong,
             "needs --log-max-size", 0, 5},
        Case{"OptionsInWorkerMode", {"--log-max-size=1k", "42", "ipc://w"}, Mode::Wrong,
             "router mode only", 0, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The help text must begin with the whole usage text, so help is the usage plus more, and both
// start with the router form.
TEST(UsageText, FirstLineIsTheRouterForm) {
  const std::string usage = usageText("prog");
  EXPECT_EQ(0u, usage.find("Usage: prog router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>\n"));
  EXPECT_EQ(0u, helpText("prog").find(usage));
}

}  // namespace
