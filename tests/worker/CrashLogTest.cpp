// The crash handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) appends to the
// fixed crash log shared by the router and every worker. These tests run as root and leave the crash log and its
// directories exactly as they found them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "WorkerHarness.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const fs::path kCrashLog = "/usr/local/QuorvantHub/logs/transcoder/exception.err";

class CrashLog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fs::path p = kCrashLog.parent_path(); !p.empty() && p != p.root_path();
         p = p.parent_path()) {
      if (!fs::exists(p)) created_.insert(created_.begin(), p);
    }
    dirExisted_ = created_.empty();
    fileExisted_ = fs::exists(kCrashLog);
    if (fileExisted_) original_ = readFile(kCrashLog.string());
  }

  void TearDown() override {
    std::error_code ec;
    if (fileExisted_) {
      std::ofstream(kCrashLog, std::ios::binary | std::ios::trunc) << original_;
    } else {
      fs::remove(kCrashLog, ec);
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(*it, ec);
  }

  void createDirectory() { fs::create_directories(kCrashLog.parent_path()); }

  // What the crash log gained since SetUp.
  std::string newEntries() const {
    const std::string now = readFile(kCrashLog.string());
    return now.size() >= original_.size() ? now.substr(fileExisted_ ? original_.size() : 0) : now;
  }

  static void expectOneEntry(const std::string& entry, int signo = SIGSEGV) {
    ASSERT_EQ(entry.rfind("Error: signal " + std::to_string(signo) + ":\n", 0), 0u) << entry;
    // At most 20 frames follow, one per line.
    size_t lines = 0;
    for (char c : entry) lines += c == '\n';
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 21u);
  }

  std::vector<fs::path> created_;
  bool dirExisted_ = false;
  bool fileExisted_ = false;
  std::string original_;
};

}  // namespace

TEST_F(CrashLog, WorkerSegfaultAppendsAnEntryAndExitsWithStatusOne) {
  createDirectory();
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  kill(worker.pid(), SIGSEGV);
  EXPECT_EQ(worker.waitExit(10000), 1);
  expectOneEntry(newEntries());
}

TEST_F(CrashLog, RouterSegfaultAppendsToTheSameLog) {
  createDirectory();
  // A worker entry first, then the router's: both land in the one file.
  {
    WorkerProcess worker;
    ASSERT_TRUE(worker.start());
    kill(worker.pid(), SIGSEGV);
    ASSERT_EQ(worker.waitExit(10000), 1);
  }
  TempDir dir;
  const std::string core = "ipc://" + dir.path() + "/core.ipc";
  const std::string workers = "ipc://" + dir.path() + "/workers.ipc";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(transcoderPath().c_str(), transcoderPath().c_str(), "router", core.c_str(),
          workers.c_str(), dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the router has built itself (its log exists).
  for (int i = 0; i < 500 && !fs::exists(dir.path() + "/router.log"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGSEGV);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string entries = newEntries();
  const size_t second = entries.find("Error: signal 11:\n", 1);
  ASSERT_NE(second, std::string::npos) << entries;
  expectOneEntry(entries.substr(0, second));
  expectOneEntry(entries.substr(second));
}

// On a fresh machine the process makes the directory at start, so that its
// crash still leaves an entry.
TEST_F(CrashLog, MissingDirectoryIsCreatedAtStartAndGetsTheEntry) {
  if (dirExisted_) GTEST_SKIP() << "the crash-log directory exists on this machine";
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  kill(worker.pid(), SIGSEGV);
  EXPECT_EQ(worker.waitExit(10000), 1);
  expectOneEntry(newEntries());
}

// Every fault signal gets the same entry, headed by its own number.
class CrashSignal : public CrashLog, public ::testing::WithParamInterface<int> {};

TEST_P(CrashSignal, WorkerAppendsAnEntryAndExitsWithStatusOne) {
  createDirectory();
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  kill(worker.pid(), GetParam());
  EXPECT_EQ(worker.waitExit(10000), 1);
  expectOneEntry(newEntries(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(FaultSignals, CrashSignal,
                         ::testing::Values(SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A link planted under the crash log's name is not followed: its target keeps
// every byte and the process still ends with status 1.
TEST_F(CrashLog, LinkUnderTheLogNameIsNotFollowed) {
  if (fileExisted_) GTEST_SKIP() << "the crash log exists on this machine";
  createDirectory();
  TempDir dir;
  const std::string target = dir.path() + "/precious";
  const std::string original = "bytes another user owns\n";
  { std::ofstream(target) << original; }
  ASSERT_EQ(symlink(target.c_str(), kCrashLog.c_str()), 0);
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  kill(worker.pid(), SIGSEGV);
  EXPECT_EQ(worker.waitExit(10000), 1);
  EXPECT_EQ(readFile(target), original);
  EXPECT_TRUE(fs::is_symlink(kCrashLog));
}
