// The workers' sandbox, proved from inside real workers that a real router
// started: a test-only library preloaded into them (SandboxProbe.cpp) tries,
// on a signal sent once the session is open, what a worker taken over by a
// crafted stream would try. Every attempt fails, and the probed session goes
// on decoding bit-exact against the ffmpeg tool. The calls only an attacker
// makes end the worker with a crash log entry naming the call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CrashHandler.h"
#include "MediaOracle.h"
#include "RouterFixture.h"
#include "SanitizerBuild.h"
#include "WorkerSandbox.h"

using namespace routertest;
using namespace std::chrono_literals;

namespace {

constexpr int kInputOffset = 2000000;  // access units go here; pictures come out at byte 0

struct Clip {
  std::vector<std::string> units;
  std::vector<testsupport::OracleFrame> oracle;
};

// H.264 baseline (no reordering: one picture per unit, in order), 320x240.
const Clip& clip() {
  static const Clip made = [] {
    Clip c;
    static testsupport::TempDir dir;
    const std::string file = dir.path() + "/clip.h264";
    std::string error;
    if (!testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v",
                              "24", "-c:v", "libx264", "-profile:v", "baseline", "-g", "12",
                              "-x264-params", "aud=1", file},
                             &error)) {
      ADD_FAILURE() << error;
      return c;
    }
    c.units = testsupport::splitAnnexB(testsupport::readBytes(file));
    c.oracle = testsupport::frameMd5(file);
    return c;
  }();
  return made;
}

// The crash log's entries written while it lives; the file is put back as
// it was (the router and every worker share it).
class CrashLogWatch {
 public:
  CrashLogWatch() {
    struct stat st {};
    existed_ = stat(kCrashLogPath, &st) == 0;
    size_ = existed_ ? st.st_size : 0;
  }
  ~CrashLogWatch() {
    if (existed_) {
      if (truncate(kCrashLogPath, size_) != 0) ADD_FAILURE() << "crash log not restored";
    } else {
      unlink(kCrashLogPath);
    }
  }
  // Whether processes can write the crash log at all (its directory is made
  // at start by whoever may: root, or the package).
  static bool writable() {
    return access(kCrashLogDirectory, W_OK) == 0;
  }
  std::string newEntries() const {
    const std::string all = testsupport::readBytes(kCrashLogPath);
    return all.size() >= static_cast<size_t>(size_) ? all.substr(size_) : all;
  }

 private:
  bool existed_ = false;
  off_t size_ = 0;
};

class SandboxProbe : public RouterFixture<> {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    if (!testsupport::haveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool is missing";
    if (sandbox::describeSupport(sandbox::SandboxSettings()).find("confined") ==
        std::string::npos) {
      GTEST_SKIP() << "the kernel offers neither Landlock nor seccomp";
    }
    probeDir_ = dir_.path() + "/probe";
    ASSERT_EQ(0, mkdir(probeDir_.c_str(), 0700));
    // A listener the worker would reach if nothing stopped it.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener_, 4));
    ASSERT_EQ(0, getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length));
    const int port = ntohs(address.sin_port);

    ids_ = sessionIds(4);
    otherArea_ = coreclient::createArea(ids_[0]);
    newFile_ = dir_.path() + "/made_by_a_worker";
    const std::string script =
        writeScript(dir_.path() + "/probed-transcoder.sh",
                    "#!/bin/sh\n"
                    "export LD_PRELOAD=\"" SANDBOX_PROBE_LIBRARY "${LD_PRELOAD:+ $LD_PRELOAD}\"\n"
                    "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                    "verify_asan_link_order=0\"\n"
                    "export TRANSCODER_PROBE_DIR='" + probeDir_ + "'\n"
                    "export TRANSCODER_PROBE_OTHER_AREA='" + otherArea_->path() + "'\n"
                    "export TRANSCODER_PROBE_NEW_FILE='" + newFile_ + "'\n"
                    "export TRANSCODER_PROBE_TCP_PORT=" + std::to_string(port) + "\n"
                    "exec '" + testsupport::transcoderPath() + "' \"$@\"\n");
    startRouter(script);
  }

  void TearDown() override {
    RouterFixture::TearDown();
    if (listener_ >= 0) close(listener_);
  }

  // The worker serving `id` (its command line's first argument).
  pid_t workerOf(const std::string& id) {
    for (int pid : workers()) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string argv0;
      std::string argv1;
      std::getline(in, argv0, '\0');
      std::getline(in, argv1, '\0');
      if (argv1 == id) return pid;
    }
    return -1;
  }

  // Waits until the router logs that worker `pid` ended as `how` says.
  bool waitForEnd(pid_t pid, const std::string& how) {
    const std::string expected = "Peek up terminated process " + std::to_string(pid) + ": " + how;
    return waitFor(
        [&] {
          const auto lines = logMessages(router().logPath());
          return std::find(lines.begin(), lines.end(), expected) != lines.end();
        },
        10s);
  }

  // How the router says worker `pid` ended (empty when it did not within
  // 10 s).
  std::string endOf(pid_t pid) {
    const std::string prefix = "Peek up terminated process " + std::to_string(pid) + ": ";
    std::string how;
    waitFor(
        [&] {
          for (const std::string& line : logMessages(router().logPath())) {
            if (line.rfind(prefix, 0) == 0) how = line.substr(prefix.size());
          }
          return !how.empty();
        },
        10s);
    return how;
  }

  std::string report(pid_t pid) const {
    return testsupport::readBytes(probeDir_ + "/probe_" + std::to_string(pid) + ".txt");
  }

  // Sends the probe its order and waits for the last line it writes.
  void probe(pid_t pid, int order, const std::string& last) {
    sigval value{};
    value.sival_int = order;
    ASSERT_EQ(0, sigqueue(pid, SIGUSR1, value));
    EXPECT_TRUE(waitFor([&] { return report(pid).find(last) != std::string::npos; }, 10s))
        << report(pid);
  }

  // Opens an H.264 decoder on a fresh area of `id`.
  std::unique_ptr<coreclient::SessionPeer> openDecoder(const std::string& id,
                                                       coreclient::CreatedArea& area) {
    area = coreclient::createArea(id);
    auto peer = session(id);
    protocol::DecoderSettings settings;
    const auto opened = peer->call(protocol::makeDecodeOpen(id, settings), 10s);
    EXPECT_TRUE(opened && opened->message.decode().reply().success());
    return peer;
  }

  // Decodes units [first, last) of the clip and checks each picture against
  // the ffmpeg tool's.
  void decodeExactly(coreclient::SessionPeer& peer, ShmArea& area, size_t first, size_t last) {
    const Clip& c = clip();
    ASSERT_LE(last, c.units.size());
    ASSERT_EQ(c.units.size(), c.oracle.size());
    for (size_t i = first; i < last; ++i) {
      std::memcpy(area.data() + kInputOffset, c.units[i].data(), c.units[i].size());
      const auto reply =
          peer.call(protocol::makeDecodeRequest(peer.sessionId(), kInputOffset,
                                                static_cast<int>(c.units[i].size()), i, i),
                    10s);
      ASSERT_TRUE(reply && reply->message.decode().reply().success()) << "unit " << i;
      const auto& decoded = reply->message.decode().reply();
      EXPECT_EQ(c.oracle[i].md5, testsupport::md5Hex(area.data(), decoded.size()))
          << "picture " << i;
    }
  }

  std::string probeDir_;
  std::string newFile_;
  std::vector<std::string> ids_;
  coreclient::CreatedArea otherArea_;
  int listener_ = -1;
};

}  // namespace

TEST_F(SandboxProbe, EveryAttemptFailsAndTheSessionDecodesOnBitExact) {
  coreclient::CreatedArea area;
  auto peer = openDecoder(ids_[1], area);
  const pid_t pid = workerOf(ids_[1]);
  ASSERT_GT(pid, 0);
  decodeExactly(*peer, *area, 0, clip().units.size() / 2);

  probe(pid, 0, "done");
  const std::string lines = report(pid);
  // Landlock refuses paths (EACCES) and signals out of the worker's domain
  // (EACCES here; EPERM on some kernels); the filter refuses sockets of
  // another family and calls outside its allow-list (EPERM).
  const struct {
    const char* attempt;
    std::vector<const char*> errors;
  } expectations[] = {
      {"open_other_area", {"EACCES"}}, {"create_file", {"EACCES"}},
      {"tcp_connect", {"EPERM"}},      {"router_environ", {"EACCES"}},
      {"signal_router", {"EACCES", "EPERM"}}, {"chmod_other_area", {"EPERM"}},
  };
  for (const auto& expected : expectations) {
    bool found = false;
    for (const char* error : expected.errors) {
      found |= lines.find(std::string(expected.attempt) + " " + error + "\n") != std::string::npos;
    }
    EXPECT_TRUE(found) << expected.attempt << " did not fail as expected:\n" << lines;
  }
  struct stat st {};
  EXPECT_NE(0, lstat(newFile_.c_str(), &st)) << "the worker created a file";

  decodeExactly(*peer, *area, clip().units.size() / 2, clip().units.size());
  EXPECT_TRUE(peer->call(protocol::makeDecodeClose(ids_[1]), 10s).has_value());

  // Its log says it is confined; the router's says so once at start.
  const auto workerLog = logMessages(config_.logDir + "/worker_" + ids_[1] + ".log");
  EXPECT_NE(workerLog.end(), std::find_if(workerLog.begin(), workerLog.end(), [](auto& line) {
              return line.rfind("Sandbox entered: Landlock ABI ", 0) == 0 &&
                     line.find("seccomp filter") != std::string::npos;
            }));
  const auto routerLog = logMessages(router().logPath());
  EXPECT_EQ(1, std::count_if(routerLog.begin(), routerLog.end(), [](auto& line) {
              return line.rfind("Workers are confined: Landlock ABI ", 0) == 0;
            }));
}

// Running a program, and attaching to the router with ptrace, end the
// worker at once, with its crash log entry naming the call; the other
// session is served on. (In sanitizer builds the leak checker needs ptrace:
// there the attach fails with EPERM, from Landlock, and the worker goes on.)
TEST_F(SandboxProbe, ExecAndPtraceEndTheWorkerWithTheCallInTheCrashLog) {
  CrashLogWatch crashLog;
  coreclient::CreatedArea survivorArea;
  auto survivor = openDecoder(ids_[1], survivorArea);
  decodeExactly(*survivor, *survivorArea, 0, 4);

  struct Case {
    const char* call;
    int order;
    bool fatal;
  };
  const Case cases[] = {{"execve", 1, true}, {"ptrace", 2, !TRANSCODER_SANITIZER_BUILD}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(cases[k].call);
    coreclient::CreatedArea area;
    const std::string id = ids_[2 + k];
    auto peer = openDecoder(id, area);
    const pid_t pid = workerOf(id);
    ASSERT_GT(pid, 0);
    if (cases[k].fatal) {
      probe(pid, cases[k].order, std::string("trying ") + cases[k].call);
      // ThreadSanitizer runs the probe's handler later, with every signal
      // blocked: the kernel then ends the worker by SIGSYS itself, without
      // the handler's entry. Real calls (not from a handler) get the entry.
      const std::string how = endOf(pid);
      const bool killedBeforeItsHandler =
          TRANSCODER_SANITIZER_BUILD && how == "killed by signal 31 (Bad system call)";
      if (!killedBeforeItsHandler) {
        EXPECT_EQ("exited with status 1", how);
      }
      const std::string entries = crashLog.newEntries();
      if (CrashLogWatch::writable() && !killedBeforeItsHandler) {
        EXPECT_NE(std::string::npos,
                  entries.find(std::string("Error: signal 31:\nRefused system call ") +
                               cases[k].call + " ("))
            << entries;
      }
    } else {
      probe(pid, cases[k].order, "done");
      EXPECT_NE(std::string::npos, report(pid).find(std::string(cases[k].call) + " EPERM"))
          << report(pid);
      EXPECT_TRUE(processExists(pid));
    }
  }
  decodeExactly(*survivor, *survivorArea, 4, clip().units.size());
}

// A runaway allocation ends that worker under its memory limit (by default
// many times the largest picture the area can hold), and the router says
// why; the other session is served on. Sanitizer builds apply no limit.
TEST_F(SandboxProbe, RunawayAllocationEndsOnlyThatWorkerAndTheRouterSaysWhy) {
  if (TRANSCODER_SANITIZER_BUILD) GTEST_SKIP() << "no memory limit in sanitizer builds";
  coreclient::CreatedArea survivorArea;
  auto survivor = openDecoder(ids_[1], survivorArea);
  decodeExactly(*survivor, *survivorArea, 0, 4);

  coreclient::CreatedArea area;
  auto peer = openDecoder(ids_[2], area);
  const pid_t pid = workerOf(ids_[2]);
  ASSERT_GT(pid, 0);
  probe(pid, 3, "trying allocation");
  EXPECT_TRUE(waitForEnd(pid, "exited with status 4 (its memory limit was reached)"));
  EXPECT_EQ(std::string::npos, report(pid).find("allocation succeeded"));

  decodeExactly(*survivor, *survivorArea, 4, clip().units.size());
}

// A worker started by hand (no router, so no settings in its environment)
// is confined with the default limit; the variable's "off", as the router's
// --no-sandbox sets it, leaves it unconfined. Either way it serves and ends
// in order, and its log says which.
TEST(WorkerByHand, IsConfinedUnlessTheSettingsSayOff) {
  struct Case {
    const char* value;  // null: unset
    const char* logLine;
  };
  for (const Case& c : {Case{nullptr, "Sandbox entered: "},
                        Case{"off", "Sandbox off (--no-sandbox): the worker runs unconfined"}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) {
      setenv(sandbox::kSandboxVariable, c.value, 1);
    } else {
      unsetenv(sandbox::kSandboxVariable);
    }
    testsupport::WorkerProcess worker;
    const bool started = worker.start();
    unsetenv(sandbox::kSandboxVariable);
    ASSERT_TRUE(started);
    const auto opened =
        worker.call(testsupport::decodeOpen(worker.sessionId(), "H264", "FFMPEG", 320, 240));
    ASSERT_TRUE(opened && opened->decode().reply().success());
    ASSERT_TRUE(worker.call(protocol::makeDecodeClose(worker.sessionId())));
    EXPECT_EQ(0, worker.waitExit(10000));
    const auto lines = logMessages(worker.logPath());
    EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.rfind(c.logLine, 0) == 0;
              }));
  }
}
