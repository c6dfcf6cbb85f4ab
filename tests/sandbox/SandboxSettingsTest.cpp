// The sandbox settings as the router reads them from its command line and
// hands them to its workers, and the router's word for a worker that ran
// out of memory. In process, without a worker.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <vector>

#include "ChildStatus.h"
#include "RouterCommandLine.h"
#include "WorkerSandbox.h"

using sandbox::SandboxSettings;

namespace {

// One reading of the sandbox environment value: the expected enabled flag and, only when enabled,
// the expected memory limit.
struct EnvironmentCase {
  const char* name;
  const char* value;  // null: unset
  bool enabled;
  uint64_t memoryLimit;
};

class FromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

// memoryLimit is compared only while the sandbox stays enabled, so the "Off" case's 0 is never
// checked.
TEST_P(FromEnvironment, IsReadFailingClosed) {
  const EnvironmentCase& c = GetParam();
  const SandboxSettings settings = sandbox::settingsFromEnvironment(c.value);
  EXPECT_EQ(c.enabled, settings.enabled);
  if (c.enabled) {
    EXPECT_EQ(c.memoryLimit, settings.memoryLimit);
  }
}

// This is read once at static initialization. It serves as the expected limit in the case tables
// and is itself checked against its derivation below.
const uint64_t kDefault = sandbox::defaultMemoryLimit();

// Anything but "off" confines the worker: a garbled value must not open the
// sandbox, and keeps the default limit.
INSTANTIATE_TEST_SUITE_P(
    Values, FromEnvironment,
    ::testing::Values(EnvironmentCase{"Unset", nullptr, true, kDefault},
                      EnvironmentCase{"Off", "off", false, 0},
                      EnvironmentCase{"NoLimit", "memory=0", true, 0},
                      EnvironmentCase{"Limit", "memory=123456789", true, 123456789},
                      EnvironmentCase{"Empty", "", true, kDefault},
                      EnvironmentCase{"OffInCapitals", "OFF", true, kDefault},
                      EnvironmentCase{"Negative", "memory=-1", true, kDefault},
                      EnvironmentCase{"NotANumber", "memory=12x", true, kDefault},
                      EnvironmentCase{"NoDigits", "memory=", true, kDefault},
                      EnvironmentCase{"Overflow", "memory=99999999999999999999999", true,
                                      kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SandboxSettings, RoundTripThroughTheEnvironmentValue) {
  for (const SandboxSettings& settings :
       {SandboxSettings{true, 0}, SandboxSettings{true, 1 << 30}, SandboxSettings{false, 5}}) {
    // Each settings value is written by environmentValue and parsed back. {false, 5} checks only
    // that enabled returns false, because a disabled limit is not compared.
    const SandboxSettings back =
        sandbox::settingsFromEnvironment(sandbox::environmentValue(settings).c_str());
    EXPECT_EQ(settings.enabled, back.enabled);
    if (settings.enabled) {
      EXPECT_EQ(settings.memoryLimit, back.memoryLimit);
    }
  }
}

// The default holds the largest picture the area can hold many times over.
TEST(SandboxSettings, DefaultLimitIsDerivedFromTheLargestPicture) {
  // 256 << 20 is 268435456 and 64 * 5000000 is 320000000, so kDefault must equal 588435456.
  EXPECT_EQ((uint64_t{256} << 20) + 64 * uint64_t{5000000}, kDefault);
}

struct LineCase {
  const char* name;
  std::vector<const char*> args;
  CommandLine::Mode mode;
  bool enabled;
  uint64_t memoryLimit;
  const char* error;  // part of the reason when Wrong
};

class SandboxOptions : public ::testing::TestWithParam<LineCase> {};

TEST_P(SandboxOptions, AreReadAsRouterOptions) {
  const LineCase& c = GetParam();
  // parseCommandLine gets a full argv: a program name first, then the case's arguments, so the
  // case's first word ("router" or a session id) lands in argv[1].
  std::vector<const char*> argv = {"transcoder"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  // On a mode mismatch the parser's error text is printed with the failure.
  ASSERT_EQ(c.mode, line.mode) << line.error;
  // For Wrong cases only the error substring is checked, and the sandbox fields are skipped.
  if (c.mode == CommandLine::Mode::Wrong) {
    EXPECT_NE(std::string::npos, line.error.find(c.error)) << line.error;
    return;
  }
  EXPECT_EQ(c.enabled, line.sandbox.enabled);
  EXPECT_EQ(c.memoryLimit, line.sandbox.memoryLimit);
}

using Mode = CommandLine::Mode;
// LimitWithSuffix expects "512M" to mean 512 << 20 bytes (536870912). InWorkerMode gives
// --no-sandbox without the router word and expects it to be refused as a router-only option.
INSTANTIATE_TEST_SUITE_P(
    Lines, SandboxOptions,
    ::testing::Values(
        LineCase{"Default", {"router", "a", "b", "c"}, Mode::Router, true, kDefault, ""},
        LineCase{"NoSandbox", {"router", "--no-sandbox", "a", "b", "c"}, Mode::Router, false,
                 kDefault, ""},
        LineCase{"LimitWithSuffix", {"router", "--worker-memory-limit", "512M", "a", "b", "c"},
                 Mode::Router, true, uint64_t{512} << 20, ""},
        LineCase{"NoLimit", {"router", "--worker-memory-limit=0", "a", "b", "c"}, Mode::Router,
                 true, 0, ""},
        LineCase{"BadLimit", {"router", "--worker-memory-limit=lots", "a", "b", "c"},
                 Mode::Wrong, true, 0, "invalid --worker-memory-limit \"lots\""},
        LineCase{"InWorkerMode", {"--no-sandbox", "42", "ipc://w", "logs"}, Mode::Wrong, true,
                 0, "router mode only"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildStatus, WorkerAtItsMemoryLimitIsNamedAsSuch) {
  // Shifting the exit status left by 8 builds the waitpid encoding of a normal exit, so WIFEXITED
  // holds and WEXITSTATUS gives kMemoryLimitExitStatus back.
  const int status = sandbox::kMemoryLimitExitStatus << 8;  // as waitpid reports an exit
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ("exited with status 4 (its memory limit was reached)", describeChildEnd(status));
  // Status 3, built the same way, is described without any reason added.
  EXPECT_EQ("exited with status 3", describeChildEnd(3 << 8));
}

}  // namespace
