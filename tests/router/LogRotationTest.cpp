// Size-capped rotation of a log file (openLogFile with a LogRotation): sizes,
// the number of files kept, the previous run's log, and links.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "LogFile.h"
#include "WorkerHarness.h"

namespace {

// Returns -1 when nothing is at the path, so an absent rotated file can be asserted; lstat gives a
// link's own size, not its target's.
off_t sizeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// maxBytes caps each file's size and maxFiles counts the rotated files kept besides the live one:
// with 2, the first test allows router.1.log and router.2.log but no router.3.log.
LogRotation rotation(uint64_t maxBytes, int maxFiles) {
  LogRotation r;
  r.maxBytes = maxBytes;
  r.maxFiles = maxFiles;
  return r;
}

// 200 lines of at least 38 bytes each come to well over 1024 bytes, forcing several rotations, so
// every kept file must be non-empty and at most 1024 bytes.
TEST(LogRotation, KeepsEveryFileUnderTheCapAndOnlyTheNewestFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/router.log";
  auto logger = openLogFile("basic_logger", path, rotation(1024, 2));
  for (int i = 0; i < 200; ++i) logger->info("Line {0:d} of a router that talks a lot", i);
  // Each line is in its file as it is logged, nothing waits in a buffer.
  EXPECT_NE(std::string::npos, testsupport::readFile(path).find("Line 199 of"));
  for (const char* name : {"/router.log", "/router.1.log", "/router.2.log"}) {
    const off_t size = sizeOf(dir.path() + name);
    EXPECT_GT(size, 0) << name;
    EXPECT_LE(size, 1024) << name;
  }
  EXPECT_EQ(-1, sizeOf(dir.path() + "/router.3.log"));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Mask 0137 covers owner execute, group write and execute, and all bits for others; none set
  // means the mode is at most 0640.
  EXPECT_EQ(0u, st.st_mode & 0137) << "created with mode 0640 at most";
}

// Opening moves an existing log to router.1.log rather than appending to it, so each run's own
// file begins empty.
TEST(LogRotation, TheRunStartsEmptyAndThePreviousRunsLogIsKept) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/router.log";
  { std::ofstream(path) << "previous run\n"; }
  auto logger = openLogFile("basic_logger", path, rotation(1 << 20, 3));
  logger->info("this run");
  EXPECT_EQ("previous run\n", testsupport::readFile(dir.path() + "/router.1.log"));
  const std::string now = testsupport::readFile(path);
  EXPECT_EQ(std::string::npos, now.find("previous run"));
  EXPECT_NE(std::string::npos, now.find("[basic_logger] [info] this run"));
}

// The error text must begin with "Failed opening file" and the path, and nothing may have rotated:
// the target keeps its bytes and no router.1.log appears.
TEST(LogRotation, ALinkUnderTheNameIsRefusedAndItsTargetKept) {
  testsupport::TempDir dir;
  const std::string target = dir.path() + "/precious";
  { std::ofstream(target) << "bytes another user owns\n"; }
  const std::string path = dir.path() + "/router.log";
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  try {
    openLogFile("basic_logger", path, rotation(1024, 2));
    ADD_FAILURE() << "the link was opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Failed opening file " + path)) << e.what();
  }
  EXPECT_EQ("bytes another user owns\n", testsupport::readFile(target));
  EXPECT_EQ(-1, sizeOf(dir.path() + "/router.1.log"));
}

// The link is planted after opening. 40 lines against a 512-byte cap force a rotation onto its
// name, which must replace the link with a regular file and leave the target's bytes unchanged.
TEST(LogRotation, ALinkPlantedUnderARotatedNameIsReplacedNotFollowed) {
  testsupport::TempDir dir;
  const std::string target = dir.path() + "/precious";
  { std::ofstream(target) << "bytes another user owns\n"; }
  const std::string path = dir.path() + "/router.log";
  auto logger = openLogFile("basic_logger", path, rotation(512, 2));
  ASSERT_EQ(0, symlink(target.c_str(), (dir.path() + "/router.1.log").c_str()));
  for (int i = 0; i < 40; ++i) logger->info("Line {0:d} of a router that talks a lot", i);
  EXPECT_EQ("bytes another user owns\n", testsupport::readFile(target));
  struct stat st {};
  ASSERT_EQ(0, lstat((dir.path() + "/router.1.log").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
