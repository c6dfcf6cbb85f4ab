// The coreclient program as a new user meets it, with the ffmpeg tool as
// the oracle: inputs of the kinds that used to trip it up (times of
// containers that stamp only the decoding order, damaged packets, a
// transport stream's start time), every way a run can end (a closed output
// pipe, a killed client, a killed router) leaving nothing behind, and the
// messages a failure gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CoreClient.h"
#include "MediaOracle.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

using namespace std::chrono_literals;

namespace {

using testsupport::shellQuoted;

std::string coreclient() { return std::string(CORECLIENT_BIN); }

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The coreclient program with `arguments` (no shell).
ClientRun client(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), coreclient());
  ClientRun r;
  r.status = testsupport::runProgram(arguments, &r.out, &r.err);
  return r;
}

// Presentation times of the pictures of the first video stream, seconds,
// ascending: those of the packets (container outputs), or with `frames` the
// decoded frames' best-effort times (what ffprobe makes of inputs whose
// packets carry no presentation time).
std::vector<double> pictureTimes(const std::string& path, bool frames = false) {
  std::string text;
  testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           frames ? "frame=best_effort_timestamp_time" : "packet=pts_time", "-of",
                           "csv=p=0", path},
                          &text);
  std::vector<double> times;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find(','));
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Pictures that the ffmpeg tool decodes from `path`; -1 when it cannot read it.
long countPictures(const std::string& path, std::string* complaints = nullptr) {
  std::string text;
  if (testsupport::runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                              &text, complaints) != 0) {
    return -1;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

double startTime(const std::string& path) {
  std::string text;
  testsupport::runProgram(
      {"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path},
      &text);
  return text.empty() ? -1 : std::stod(text);
}

// Overwrites four runs of 2,000 random bytes spread over the middle of the
// file (its media data: the index of an MP4 from the ffmpeg tool is at its
// end), as a damaged download or disk would.
void damage(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  std::mt19937 random(7);
  for (int run = 1; run <= 4; ++run) {
    std::string bytes(2000, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    file.seekp(size * run / 6);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

bool areaExists(const std::string& sessionId) {
  struct stat st {};
  return ::lstat(("/dev/shm/" + sessionId).c_str(), &st) == 0;
}

bool isEmptyDirectory(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) || !std::filesystem::exists(dir, ec);
}

// Processes whose command line names `text` (the run's work directory: the
// client, its guard, its router and the workers all carry it).
std::vector<int> processesNaming(const std::string& text) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char state = routertest::processState(std::stoi(name));
    if (line.find(text) != std::string::npos && state != 'Z' && state != 0) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Nothing of the run with these sessions and work directory is left, within
// `timeout`.
::testing::AssertionResult nothingLeft(const std::vector<std::string>& sessions,
                                       const std::string& work,
                                       std::chrono::milliseconds timeout) {
  const bool clean = routertest::waitFor(
      [&] {
        for (const std::string& id : sessions) {
          if (areaExists(id)) return false;
        }
        return isEmptyDirectory(work) && processesNaming(work).empty();
      },
      timeout);
  if (clean) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const std::string& id : sessions) {
    if (areaExists(id)) failure << "area " << id << " left; ";
  }
  if (!isEmptyDirectory(work)) failure << work << " not empty; ";
  for (int pid : processesNaming(work)) failure << "process " << pid << " left; ";
  return failure;
}

// Inputs made once by the ffmpeg tool.
class ClientInputsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::string err;
    // 30 s at 30 fps, quickly made: long enough to be mid-run when a test
    // acts on a running client.
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                     "-frames:v", "900", "-c:v", "libx264", "-preset",
                                     "ultrafast", path("long.mp4")},
                                    &err))
        << err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  // Starts the client program with `args` (after the program name) in a
  // child of its own, its standard error into `errFile` when one is given;
  // its pid, or -1. Everything is prepared before the fork: the child only
  // redirects and executes.
  static pid_t startClient(std::vector<std::string> args, const std::string& errFile = {}) {
    args.insert(args.begin(), coreclient());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!errFile.empty()) {
        const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* ClientInputsTest::dir_ = nullptr;

// ---- Inputs ---------------------------------------------------------------------

struct InputCase {
  const char* name;
  const char* input;  // made by the ffmpeg tool with `making`
  std::vector<std::string> making;
  bool damaged;       // four runs of random bytes written over it afterwards
  const char* output;
  // Each picture's time within 1 ms of ffprobe's decoded frames' times
  // (relative to the first picture), else of the input's packets.
  bool timesOfDecodedFrames;
  double minPictureShare;  // of the pictures the ffmpeg tool decodes from the input
  bool outputStartsAtZero;
  double minPicturePsnr = 0;  // every picture against the input's (coreclient verify); 0: not checked
  const char* bitRate = "2M";
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class ClientInputTableTest : public ClientInputsTest,
                             public ::testing::WithParamInterface<InputCase> {};

TEST_P(ClientInputTableTest, OutputHasThePicturesAndTimesTheFfmpegToolFinds) {
  const InputCase& c = GetParam();
  const std::string input = path(c.input);
  std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"};
  making.insert(making.end(), c.making.begin(), c.making.end());
  making.push_back(input);
  std::string err;
  ASSERT_TRUE(testsupport::ffmpeg(making, &err)) << err;
  if (c.damaged) damage(input);
  const long expected = countPictures(input);
  ASSERT_GT(expected, 0);

  const std::string output = path(c.output);
  const ClientRun r = client({"transcode", "-i", input, "-o", output, "-b", c.bitRate,
                              "--work-dir", path("work")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const long pictures = countPictures(output);
  EXPECT_GE(pictures, std::lround(expected * c.minPictureShare)) << r.out;
  if (c.damaged) {
    EXPECT_NE(std::string::npos, r.out.find("access units skipped")) << r.out;
  }
  if (c.outputStartsAtZero) {
    EXPECT_NEAR(0.0, startTime(output), 0.001);
  }
  if (c.minPicturePsnr > 0) {
    const ClientRun v = client({"verify", "-r", input, "-o", output});
    std::smatch worst;
    ASSERT_TRUE(std::regex_search(v.out, worst, std::regex("([0-9.]+) dB worst picture"))) << v.out;
    EXPECT_GE(std::stod(worst[1]), c.minPicturePsnr) << v.out;
  }
  if (c.minPictureShare < 1) return;  // a damaged input's times are not comparable

  // ffprobe leaves a picture it cannot time (the last one out of an AVI
  // decoder) without one; the pictures it times come first.
  const std::vector<double> in = pictureTimes(input, c.timesOfDecodedFrames);
  const std::vector<double> out = pictureTimes(output);
  ASSERT_EQ(static_cast<size_t>(expected), out.size());
  ASSERT_GE(in.size() + 1, out.size());
  for (size_t i = 0; i < std::min(in.size(), out.size()); ++i) {
    EXPECT_NEAR(in[i] - in[0], out[i] - out[0], 0.001) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ClientInputTableTest,
    ::testing::Values(
        // MPEG-4 part 2 with B-frames in AVI: packets stamped in decoding
        // order only, the reference pictures without a presentation time.
        InputCase{"AviWithBFrames",
                  "bframes.avi",
                  {"-frames:v", "120", "-c:v", "mpeg4", "-bf", "2", "-q:v", "3"},
                  false,
                  "avi.mp4",
                  true,
                  1.0,
                  true},
        // One damaged packet used to fail the whole job.
        InputCase{"Mp4WithDamagedPackets",
                  "damaged.mp4",
                  {"-frames:v", "150", "-c:v", "libx264", "-bf", "2", "-g", "50"},
                  true,
                  "damaged-out.mp4",
                  false,
                  0.95,
                  true},
        // Pictures that the protocol's 5,000,000-byte area cannot hold: the
        // client makes larger areas, which the workers map whole.
        InputCase{"H264At1440p",
                  "1440p.mp4",
                  {"-vf", "scale=2560:1440", "-frames:v", "10", "-c:v", "libx264", "-preset",
                   "ultrafast", "-crf", "18"},
                  false,
                  "1440p-out.mp4",
                  false,
                  1.0,
                  true,
                  35.0,
                  "30M"},
        InputCase{"H264At2160p",
                  "2160p.mp4",
                  {"-vf", "scale=3840:2160", "-frames:v", "8", "-c:v", "libx264", "-preset",
                   "ultrafast", "-crf", "18"},
                  false,
                  "2160p-out.mp4",
                  false,
                  1.0,
                  true,
                  35.0,
                  "60M"},
        // A transport stream starts at 1.4 s; the output at 0.
        InputCase{"TransportStreamToMp4",
                  "start.ts",
                  {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "2", "-c:v", "libx264",
                   "-bf", "0", "-c:a", "aac"},
                  false,
                  "ts.mp4",
                  false,
                  1.0,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw stream carries no times at all: pictures, reordered ones included,
// follow one another at the stream's rate.
TEST_F(ClientInputsTest, RawStreamWithBFramesGetsEvenSteps) {
  std::string err;
  const std::string input = path("bframes.h264");
  ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                   "-frames:v", "60", "-c:v", "libx264", "-bf", "3", input},
                                  &err))
      << err;
  const std::string output = path("raw.mkv");
  const ClientRun r = client({"transcode", "-q", "-i", input, "-o", output, "--work-dir", path("work")});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<double> times = pictureTimes(output);
  ASSERT_EQ(60u, times.size());
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(1.0 / 30, times[i] - times[i - 1], 0.0015) << "picture " << i;
  }
}

// ---- Ends -----------------------------------------------------------------------

// The reader of the output goes away (`| head -c 1000`): the client ends as
// on SIGINT, with 128 + SIGPIPE, and leaves nothing.
TEST_F(ClientInputsTest, ClosedOutputPipeEndsTheRunAndLeavesNothing) {
  const std::vector<std::string> sessions = routertest::sessionIds(2);
  const std::string work = path("work-sigpipe");
  const std::string command = shellQuoted(coreclient()) + " transcode -i " +
                              shellQuoted(path("long.mp4")) + " -o - --format ts --session " +
                              sessions[0] + " --work-dir " + shellQuoted(work) +
                              " | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}";
  std::string err;
  const int status = testsupport::runProgram({"bash", "-c", command}, nullptr, &err);
  EXPECT_EQ(128 + SIGPIPE, status) << err;
  EXPECT_NE(std::string::npos, err.find("interrupted by signal 13")) << err;
  EXPECT_TRUE(nothingLeft(sessions, work, 3000ms));
}

// SIGHUP (the terminal or the ssh session closed) ends the run in order, and
// the MP4 written so far is finalised: ffprobe reads it whole.
TEST_F(ClientInputsTest, HangUpEndsTheRunAndLeavesAPlayableMp4) {
  const std::vector<std::string> sessions = routertest::sessionIds(2);
  const std::string work = path("work-sighup");
  const std::string output = path("hangup.mp4");
  const std::string input = path("long.mp4");
  const std::string errFile = path("hangup.err");
  const pid_t pid = startClient(
      {"transcode", "-i", input, "-o", output, "--session", sessions[0], "--work-dir", work},
      errFile);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        struct stat st {};
        return ::stat(output.c_str(), &st) == 0 && st.st_size > 100000;
      },
      20000ms));
  ::kill(pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(128 + SIGHUP, WEXITSTATUS(status));
  EXPECT_TRUE(nothingLeft(sessions, work, 3000ms));
  std::string complaints;
  const long pictures = countPictures(output, &complaints);
  EXPECT_GT(pictures, 0);
  EXPECT_LT(pictures, 900);
  EXPECT_TRUE(complaints.empty()) << complaints;
  const std::string said = testsupport::readBytes(errFile);
  EXPECT_NE(std::string::npos,
            said.find("holds the first " + std::to_string(pictures) + " pictures, finalised"))
      << said;
}

// kill -9 runs nothing of the client: its guard removes the areas and the
// router's directory once the router has ended (the kernel sends it SIGTERM
// when the client dies; its PING time-out would end it too).
TEST_F(ClientInputsTest, KilledClientLeavesNothingOnceItsRouterEnded) {
  const std::vector<std::string> sessions = routertest::sessionIds(2);
  const std::string work = path("work-sigkill");
  const std::string input = path("long.mp4");
  const std::string output = path("killed.h264");
  const pid_t pid = startClient(
      {"transcode", "-q", "-i", input, "-o", output, "--session", sessions[0], "--work-dir", work});
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(routertest::waitFor(
      [&] { return areaExists(sessions[0]) && areaExists(sessions[1]) && !isEmptyDirectory(work); },
      20000ms));
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        struct stat st {};
        return ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
      },
      20000ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(nothingLeft(sessions, work, 20000ms));
}

// A client attached to a shared router is killed: the router goes on
// serving others, and the client's guard closes its sessions, so their
// workers end now (each removing its area) instead of when the router stops.
TEST_F(ClientInputsTest, KilledClientOfASharedRouterHasItsWorkersEnded) {
  testsupport::TempDir routerDir;
  // Not pinged while the client runs: the client pings it then.
  coreclient::ManagedRouter::Options options = routertest::routerOptions(routerDir.path());
  options.pingPeriod = 0ms;
  coreclient::ManagedRouter router(options);

  const std::vector<std::string> sessions = routertest::sessionIds(2);
  const std::string input = path("long.mp4");
  const std::string output = path("shared-killed.h264");
  const std::string endpoint = router.config().coreEndpoint;
  const pid_t pid = startClient(
      {"transcode", "-q", "-i", input, "-o", output, "--session", sessions[0], "--router", endpoint});
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        struct stat st {};
        return routertest::childrenOf(router.process().pid()).size() == 2 &&
               ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
      },
      20000ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(routertest::waitFor(
      [&] {
        return routertest::childrenOf(router.process().pid()).empty() &&
               !areaExists(sessions[0]) && !areaExists(sessions[1]);
      },
      8000ms));
  // The control identity "1" was the client's while it lived (the router
  // hands it over to the latest peer); once the client's connection ended,
  // the router dropped the one it had taken it from, whose peer reconnected:
  // the router's own control peer is answered again and stops it.
  EXPECT_TRUE(router.process().running());
  EXPECT_TRUE(router.shutdown(0ms)) << testsupport::readBytes(router.process().logPath());
}

// The router dies under the jobs: the client gives up at once and says so
// first, not after its request time-out.
TEST_F(ClientInputsTest, KilledRouterEndsTheRunAtOnceWithTheCauseFirst) {
  const std::vector<std::string> sessions = routertest::sessionIds(2);
  const std::string work = path("work-router-killed");
  const std::string input = path("long.mp4");
  const std::string output = path("router-killed.h264");
  const std::string errFile = path("router-killed.err");
  const pid_t pid = startClient(
      {"transcode", "-i", input, "-o", output, "--session", sessions[0], "--work-dir", work},
      errFile);
  ASSERT_GE(pid, 0);
  // The router is the client's child that has children (the workers).
  pid_t router = -1;
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        for (int child : routertest::childrenOf(pid)) {
          if (routertest::childrenOf(child).size() == 2) router = child;
        }
        struct stat st {};
        return router > 0 && ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
      },
      20000ms));
  const auto killed = std::chrono::steady_clock::now();
  ::kill(router, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  // Not the 20 s a request may take, nor waiting for closes nothing answers.
  EXPECT_LT(took, 4s);
  const std::string said = testsupport::readBytes(errFile);
  EXPECT_EQ(0u, said.find("transcoder-client: the router ended during the transcode (killed by signal 9"))
      << said;
  EXPECT_TRUE(nothingLeft(sessions, work, 5000ms));
}

// ---- Messages -------------------------------------------------------------------

TEST_F(ClientInputsTest, FailuresBeforeTheTranscoderGiveTheCauseAlone) {
  // A missing input: the reason, no statistics, no hint at the router's logs.
  const ClientRun missing =
      client({"transcode", "-i", path("missing.mp4"), "-o", path("never.mp4"), "--work-dir",
              path("work")});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("can not open " + path("missing.mp4")))
      << missing.err;
  EXPECT_EQ(std::string::npos, missing.err.find("--log-dir")) << missing.err;
  EXPECT_EQ(std::string::npos, missing.out.find("pictures")) << missing.out;

  // An MP4 whose index is at its end, through a pipe: why nothing came.
  std::string err;
  const std::string command = shellQuoted(coreclient()) + " transcode -i - -o " +
                              shellQuoted(path("piped.mp4")) + " --work-dir " +
                              shellQuoted(path("work")) + " < " + shellQuoted(path("long.mp4"));
  EXPECT_EQ(1, testsupport::runProgram({"sh", "-c", command}, nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("its index (moov) is at its end")) << err;
  EXPECT_EQ(std::string::npos, err.find("--log-dir")) << err;
}

}  // namespace
