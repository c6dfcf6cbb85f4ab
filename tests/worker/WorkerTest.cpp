// The worker process as the router sees it: a real transcoder worker, a real
// ROUTER socket on an ipc endpoint and a real shared-memory file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "WorkerHarness.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TranscoderMessage idOnly(const std::string& id, const std::string& marker = std::string()) {
  TranscoderMessage m;
  m.set_id(id);
  if (!marker.empty()) m.set_message(marker);
  return m;
}


// A 320x240 H.264 decoder and encoder (FFmpeg) opened in the worker's
// session.
void openDecoderAndEncoder(WorkerProcess& worker) {
  const std::string& id = worker.sessionId();
  auto decoderOpened = worker.call(decodeOpen(id, "H264", "FFMPEG", 320, 240));
  ASSERT_TRUE(decoderOpened);
  ASSERT_TRUE(decoderOpened->decode().reply().success());
  auto encoderOpened = worker.call(encodeOpen(id, "H264", "FFMPEG", 320, 240, 500000));
  ASSERT_TRUE(encoderOpened);
  ASSERT_TRUE(encoderOpened->encode().reply().success()) << encoderOpened->encode().reply().message();
}

// A decode and an encode request of that session both fail with `refusal`.
void expectDecodeAndEncodeRefused(WorkerProcess& worker, const std::string& refusal) {
  const std::string& id = worker.sessionId();
  auto decoded = worker.call(protocol::makeDecodeRequest(id, 0, 100, 1, 2));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->decode().reply().success());
  EXPECT_EQ(decoded->decode().reply().message(), refusal);
  auto encoded = worker.call(protocol::makeEncodeRequest(id, 0, 320 * 240 * 3 / 2, 320, 240, 1, 1));
  ASSERT_TRUE(encoded);
  EXPECT_FALSE(encoded->encode().reply().success());
  EXPECT_EQ(encoded->encode().reply().message(), refusal);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and identity

TEST(WorkerStartup, SaysHelloWithIdentityIdPlusOne) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  ASSERT_EQ(worker.hello().size(), 3u);
  EXPECT_EQ(worker.hello()[0], worker.identity());
  EXPECT_EQ(worker.hello()[1], "");
  EXPECT_EQ(worker.hello()[2], worker.sessionId());
}

TEST(WorkerStartup, LogFileIsTruncatedByASecondRunWithTheSameId) {
  const std::string id = uniqueSessionId();
  // A log left by an earlier run with the same id in the same directory.
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/w.ipc";
  const std::string log = dir.path() + "/worker_" + id + ".log";
  {
    std::ofstream(log) << "stale line from an earlier run\n";
  }
  RouterSocket router(endpoint);
  const coreclient::CreatedArea area = coreclient::createArea(id);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(transcoderPath().c_str(), transcoderPath().c_str(), id.c_str(), endpoint.c_str(),
          dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto hello = router.receive(10000);
  ASSERT_TRUE(hello);
  std::string payload;
  protocol::makeDecodeClose(id).SerializeToString(&payload);
  router.send({(*hello)[0], "", payload});
  ASSERT_TRUE(router.receive(10000));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(readFile(log).find("stale line"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The loop: one reply per request

TEST(WorkerLoop, AnswersEachRequestExactlyOnce) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  for (int i = 0; i < 20; ++i) {
    auto reply = worker.call(idOnly(worker.sessionId()));
    ASSERT_TRUE(reply) << "request " << i;
    // A request with neither member: the reply holds the id and nothing else.
    EXPECT_EQ(reply->id(), worker.sessionId());
    EXPECT_FALSE(reply->has_encode());
    EXPECT_FALSE(reply->has_decode());
    EXPECT_FALSE(reply->has_message());
    EXPECT_FALSE(reply->has_success());
  }
  // Nothing more arrives.
  EXPECT_FALSE(worker.router().receive(300));
}

TEST(WorkerLoop, CopiesTheRequestIdEvenWhenItDiffersFromTheWorkers) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  auto reply = worker.call(idOnly("12345"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), "12345");
}

TEST(WorkerLoop, UnknownEncodeMemberIsAnsweredWithItsDump) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  TranscoderMessage m = idOnly(worker.sessionId());
  m.mutable_encode()->mutable_reply()->set_success(true);
  auto reply = worker.call(m);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->encode().has_reply());
  const EncodeReply& r = reply->encode().reply();
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.message(), "Unknow packet receive: reply { success: true }");
  EXPECT_EQ(r.offset(), 0);
  EXPECT_EQ(r.totalsize(), 0);
}

TEST(WorkerLoop, UnknownDecodeMemberIsAFailureWithoutMessage) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  TranscoderMessage m = idOnly(worker.sessionId());
  m.mutable_decode()->mutable_reply()->set_success(true);
  auto reply = worker.call(m);
  ASSERT_TRUE(reply);
  const DecodeReply& r = reply->decode().reply();
  EXPECT_FALSE(r.success());
  EXPECT_FALSE(r.has_message());
  EXPECT_EQ(r.offset(), 0);
  EXPECT_EQ(r.size(), 0);
}

// Encode is handled before decode, and one reply carries both answers. The
// order shows in the debug flag: each open sets it from its own request, so
// the reply is logged only when the open handled last asked for debugging.
TEST(WorkerLoop, HandlesEncodeBeforeDecodeInOneMessage) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  TranscoderMessage m = encodeOpen(worker.sessionId(), "H264", "", 320, 240, 500000, 30,
                                   /*debug=*/true);
  *m.mutable_decode() = decodeOpen(worker.sessionId(), "H264", "", 320, 240, false).decode();
  m.set_message("both-members-marker");
  auto reply = worker.call(m);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->encode().has_reply());
  ASSERT_TRUE(reply->decode().has_reply());
  EXPECT_TRUE(reply->encode().reply().success()) << reply->encode().reply().message();
  EXPECT_TRUE(reply->decode().reply().success()) << reply->decode().reply().message();
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(worker.sessionId())));
  ASSERT_EQ(worker.waitExit(5000), 0);
  const std::string log = readFile(worker.logPath());
  // Request logged (debug starts on); reply not logged (decode open was last
  // and asked for no debugging).
  EXPECT_NE(log.find("both-members-marker"), std::string::npos);
  EXPECT_EQ(log.find("reply {"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Debug logging

TEST(WorkerDebugLog, FirstRequestAlwaysLoggedThenOnlyWhenAnOpenAsks) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();

  TranscoderMessage open1 = decodeOpen(id, "H264", "", 320, 240, /*debug=*/false);
  open1.set_message("marker-1-open-no-debug");
  auto r1 = worker.call(open1);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r1->decode().reply().success()) << r1->decode().reply().message();

  ASSERT_TRUE(worker.call(idOnly(id, "marker-2-not-logged")));

  TranscoderMessage open3 = decodeOpen(id, "H264", "", 320, 240, /*debug=*/true);
  open3.set_message("marker-3-open-with-debug");
  ASSERT_TRUE(worker.call(open3));

  ASSERT_TRUE(worker.call(idOnly(id, "marker-4-logged")));
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(id)));
  ASSERT_EQ(worker.waitExit(5000), 0);

  const std::string log = readFile(worker.logPath());
  EXPECT_NE(log.find("Worker thread was started for id " + id), std::string::npos);
  EXPECT_NE(log.find("marker-1-open-no-debug"), std::string::npos);
  EXPECT_EQ(log.find("marker-2-not-logged"), std::string::npos);
  // open3 itself is not logged (debug was off when it arrived); its reply is.
  EXPECT_EQ(log.find("marker-3-open-with-debug"), std::string::npos);
  EXPECT_NE(log.find("pic"), std::string::npos);  // the open reply's picType line
  // Both the request and the reply of marker 4 are logged.
  const size_t first = log.find("marker-4-logged");
  ASSERT_NE(first, std::string::npos);
  // Lines use spdlog's default layout.
  EXPECT_NE(log.find("] [basic_logger] [info] "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Error paths

TEST(WorkerErrors, GarbageAndMissingIdGetAZeroByteReplyAndServingGoesOn) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::vector<std::string> bad = {
      std::string("\xff\xfe\x01garbage", 10),
      std::string(),  // an empty payload parses to a message without id
      [] {
        // A well-formed message without its required id.
        TranscoderMessage m;
        m.mutable_decode()->mutable_close()->set_close(true);
        return m.SerializePartialAsString();
      }(),
  };
  for (const std::string& payload : bad) {
    auto reply = worker.roundTrip(payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 0u);
  }
  // The worker goes on serving (and the close without id did not end it).
  auto reply = worker.call(idOnly(worker.sessionId()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), worker.sessionId());
  EXPECT_TRUE(worker.running());
}

TEST(WorkerErrors, ExtraFramesAreIgnored) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  std::string payload;
  idOnly(worker.sessionId()).SerializeToString(&payload);
  worker.router().send({worker.identity(), "", payload, "extra", "frames"});
  auto frames = worker.router().receive(10000);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  TranscoderMessage reply;
  ASSERT_TRUE(reply.ParseFromString((*frames)[2]));
  EXPECT_EQ(reply.id(), worker.sessionId());
}

struct NoCodecCase {
  const char* name;
  TranscoderMessage (*make)(const std::string& id);
  bool encode;
};

class WorkerWithoutCodec : public ::testing::TestWithParam<NoCodecCase> {};

TEST_P(WorkerWithoutCodec, RequestNeedingACodecFailsWithAMessage) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  auto reply = worker.call(GetParam().make(worker.sessionId()));
  ASSERT_TRUE(reply);
  if (GetParam().encode) {
    EXPECT_FALSE(reply->encode().reply().success());
    EXPECT_FALSE(reply->encode().reply().message().empty());
  } else {
    EXPECT_FALSE(reply->decode().reply().success());
    EXPECT_FALSE(reply->decode().reply().message().empty());
  }
  EXPECT_TRUE(worker.call(idOnly(worker.sessionId())));
}

INSTANTIATE_TEST_SUITE_P(
    NoCodecOpen, WorkerWithoutCodec,
    ::testing::Values(NoCodecCase{"DecodeRequest",
                                  [](const std::string& id) {
                                    return protocol::makeDecodeRequest(id, 0, 100, 1, 2);
                                  },
                                  false},
                      NoCodecCase{"GetResolution", &protocol::makeDecodeGetResolution, false},
                      NoCodecCase{"SetResolution",
                                  [](const std::string& id) {
                                    return protocol::makeDecodeSetResolution(id, 320, 240);
                                  },
                                  false},
                      NoCodecCase{"ExtraData",
                                  [](const std::string& id) {
                                    return protocol::makeDecodeExtraData(id, "abc", 3);
                                  },
                                  false},
                      NoCodecCase{"EncodeRequest",
                                  [](const std::string& id) {
                                    return protocol::makeEncodeRequest(id, 0, 115200, 320, 240, 0,
                                                                       1);
                                  },
                                  true},
                      NoCodecCase{"EncodeResolution",
                                  [](const std::string& id) {
                                    return protocol::makeEncodeResolution(id, 320, 240);
                                  },
                                  true}),
    [](const ::testing::TestParamInfo<NoCodecCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The orderly end

struct CloseCase {
  const char* name;
  bool decodeClose;
  bool value;
};

class WorkerClose : public ::testing::TestWithParam<CloseCase> {};

// The worker never removes its area: the router does, once the worker has
// ended cleanly after its close (tests/router).
TEST_P(WorkerClose, EndsWithStatusZeroAndLeavesTheArea) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  TranscoderMessage close =
      GetParam().decodeClose ? protocol::makeDecodeClose(id) : protocol::makeEncodeClose(id);
  if (GetParam().decodeClose) {
    close.mutable_decode()->mutable_close()->set_close(GetParam().value);
  } else {
    close.mutable_encode()->mutable_close()->set_close(GetParam().value);
  }
  auto reply = worker.call(close);
  ASSERT_TRUE(reply);
  if (GetParam().decodeClose) {
    EXPECT_TRUE(reply->decode().reply().success());
  } else {
    EXPECT_TRUE(reply->encode().reply().success());
  }
  EXPECT_EQ(worker.waitExit(10000), 0);
  EXPECT_TRUE(fileExists(worker.shm()->path()));
  // Nothing after the close's reply.
  EXPECT_FALSE(worker.router().receive(100));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, WorkerClose,
                         ::testing::Values(CloseCase{"DecodeClose", true, true},
                                           CloseCase{"EncodeClose", false, true},
                                           CloseCase{"DecodeCloseFalse", true, false},
                                           CloseCase{"EncodeCloseFalse", false, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return std::string(info.param.name);
                         });

// The area is mapped by the first open that needs it; without one the
// session answers every request with a failure and still ends in order.
TEST(WorkerArea, SessionWithoutAnAreaAnswersWithFailuresAndEndsCleanly) {
  WorkerOptions options;
  options.createShm = false;
  WorkerProcess worker(uniqueSessionId(), options);
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  auto opened = worker.call(decodeOpen(id, "H264", "FFMPEG", 320, 240));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->decode().reply().success());
  EXPECT_EQ(opened->decode().reply().message(),
            "Shared memory failed: /dev/shm/" + id + " No such file or directory");
  auto decoded = worker.call(protocol::makeDecodeRequest(id, 0, 100, 1, 2));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->decode().reply().success());
  EXPECT_FALSE(decoded->decode().reply().message().empty());
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
}

// The core may reuse an id as soon as its session is closed: the old
// worker's end removes only the file it served, never the new session's.
TEST(WorkerArea, EndLeavesANewAreaOfTheSameIdInPlace) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  auto opened = worker.call(decodeOpen(id, "H264", "FFMPEG", 320, 240));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->decode().reply().success()) << opened->decode().reply().message();
  // The name now stands for the next session's area before this session's
  // end runs (the order a late end sees when the core is quick), so the
  // check does not depend on timing.
  ASSERT_EQ(unlink(worker.shm()->path().c_str()), 0);
  const coreclient::CreatedArea renewed = coreclient::createArea(id);
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
  EXPECT_TRUE(fileExists(renewed->path()));
}

// The area can be shortened under a running session; a request then fails
// with the reason instead of ending the worker with SIGBUS, and the session
// serves again once the area is whole.
TEST(WorkerArea, TruncatedAreaGetsAFailureReplyAndTheWorkerGoesOn) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  const std::string path = worker.shm()->path();
  ASSERT_NO_FATAL_FAILURE(openDecoderAndEncoder(worker));

  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  const std::string refusal = "Shared memory failed: " + path + " was truncated to 4096 bytes";
  ASSERT_NO_FATAL_FAILURE(expectDecodeAndEncodeRefused(worker, refusal));

  ASSERT_EQ(truncate(path.c_str(), 5000000), 0);
  auto again = worker.call(protocol::makeEncodeRequest(id, 0, 320 * 240 * 3 / 2, 320, 240, 1, 2));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->encode().reply().success()) << again->encode().reply().message();
  ASSERT_TRUE(worker.call(protocol::makeEncodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
}

// An area removed and made anew under the same name is another file: the
// worker's mapping would hold the old bytes, so requests fail with the
// reason rather than decode or encode stale data.
TEST(WorkerArea, AreaReplacedUnderItsNameGetsAFailureReply) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  const std::string path = worker.shm()->path();
  ASSERT_NO_FATAL_FAILURE(openDecoderAndEncoder(worker));

  ASSERT_EQ(unlink(path.c_str()), 0);
  auto removed = worker.call(protocol::makeDecodeRequest(id, 0, 100, 1, 2));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->decode().reply().success());
  EXPECT_EQ(removed->decode().reply().message(), "Shared memory failed: " + path + " was removed");

  const coreclient::CreatedArea renewed = coreclient::createArea(id);
  const std::string refusal = "Shared memory failed: " + path + " was replaced by another file";
  ASSERT_NO_FATAL_FAILURE(expectDecodeAndEncodeRefused(worker, refusal));
  ASSERT_TRUE(worker.call(protocol::makeEncodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
}

// An encoder whose pictures could never lie in the area is not opened (it
// would take its memory and refuse every encode); the session goes on.
TEST(WorkerArea, EncoderForPicturesLargerThanTheAreaIsRefusedAtItsOpen) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  auto refused = worker.call(encodeOpen(id, "VP8", "FFMPEG", 8192, 4320, 500000));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->encode().reply().success());
  EXPECT_NE(refused->encode().reply().message().find(
                "A 8192x4320 picture (53084160 bytes of YUV 4:2:0) can never fit the shared "
                "area of 5000000 bytes"),
            std::string::npos)
      << refused->encode().reply().message();
  auto fits = worker.call(encodeOpen(id, "VP8", "FFMPEG", 1920, 1080, 500000));
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->encode().reply().success()) << fits->encode().reply().message();
  ASSERT_TRUE(worker.call(protocol::makeEncodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
}

// H.264 through libavcodec at crf 0 with a bit rate of 30 bit/s: libx264
// would fail to open and leak on that path (in the sanitizer build the
// worker then exits 1); the rate is refused, with the reason, before libx264
// sees it.
TEST(WorkerEnd, BitRateBelowWhatX264TakesIsRefusedAndLeavesNothingBehind) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  TranscoderMessage open = encodeOpen(id, "H264", "FFMPEG", 640, 640, 30);
  open.mutable_encode()->mutable_open()->set_crf(0);
  auto opened = worker.call(open);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->encode().reply().success());
  EXPECT_NE(opened->encode().reply().message().find(
                "H.264 needs a bit rate of at least 1000 bit/s, not 30"),
            std::string::npos)
      << opened->encode().reply().message();
  ASSERT_TRUE(worker.call(protocol::makeEncodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0) << opened->encode().reply().message();
}

// What lies under the session's name is mapped only when it is the user's
// own regular file; anything else is refused and left as it was at the end.
TEST(WorkerArea, LinkUnderTheAreaNameIsRefusedAndItsTargetKeptIntact) {
  WorkerOptions options;
  options.createShm = false;
  WorkerProcess worker(uniqueSessionId(), options);
  const std::string id = worker.sessionId();
  const std::string link = "/dev/shm/" + id;
  TempDir dir;
  const std::string target = dir.path() + "/precious";
  const std::string original(5000000, 'p');
  { std::ofstream(target) << original; }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(worker.start());
  auto opened = worker.call(decodeOpen(id, "H264", "FFMPEG", 320, 240));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->decode().reply().success());
  EXPECT_EQ(opened->decode().reply().message().rfind("Shared memory failed: " + link + " ", 0), 0u)
      << opened->decode().reply().message();
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
  EXPECT_TRUE(readFile(target) == original);
  struct stat st {};
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  unlink(link.c_str());
}

TEST(WorkerArea, AreaOwnedByAnotherUserIsRefusedAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  WorkerProcess worker;
  const std::string path = "/dev/shm/" + worker.sessionId();
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(worker.start());
  auto opened = worker.call(decodeOpen(worker.sessionId(), "H264", "FFMPEG", 320, 240));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->decode().reply().success());
  EXPECT_EQ(opened->decode().reply().message(),
            "Shared memory failed: " + path + " Permission denied (owned by another user)");
  ASSERT_TRUE(worker.call(protocol::makeDecodeClose(worker.sessionId())));
  EXPECT_EQ(worker.waitExit(10000), 0);
  EXPECT_TRUE(fileExists(path));
}

// SIGINT (a Ctrl-C to the process group) or SIGTERM ends the loop like a
// close, with status 0, but the area is the core's and stays.
class WorkerInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(WorkerInterrupt, EndsTheLoopLikeACloseAndKeepsTheArea) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(worker.call(decodeOpen(worker.sessionId(), "H264", "FFMPEG", 320, 240)));
  kill(worker.pid(), GetParam());
  EXPECT_EQ(worker.waitExit(10000), 0);
  EXPECT_TRUE(fileExists(worker.shm()->path()));
}

INSTANTIATE_TEST_SUITE_P(Signals, WorkerInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// ---------------------------------------------------------------------------
// Command line

struct BadIdCase {
  const char* name;
  const char* id;
};

class WorkerBadId : public ::testing::TestWithParam<BadIdCase> {};

// Three arguments are worker mode whatever they say; an id that cannot form
// the identity (id + 1) is refused before any socket or log file exists.
TEST_P(WorkerBadId, RefusesToStartWithoutSocketOrLog) {
  WorkerOptions options;
  options.idArgument = GetParam().id;
  WorkerProcess worker(uniqueSessionId(), options);
  EXPECT_FALSE(worker.start(1500));  // no hello
  EXPECT_NE(worker.waitExit(5000), 0);
  EXPECT_FALSE(fileExists(worker.logPath()));
}

INSTANTIATE_TEST_SUITE_P(NotADecimalId, WorkerBadId,
                         ::testing::Values(BadIdCase{"Router", "router"},
                                           BadIdCase{"Letters", "abc"},
                                           BadIdCase{"TrailingLetters", "12abc"},
                                           BadIdCase{"Negative", "-5"},
                                           BadIdCase{"LeadingBlank", " 7"},
                                           BadIdCase{"Empty", ""},
                                           BadIdCase{"Int32Max", "2147483647"},
                                           BadIdCase{"ControlIdentity", "1"},
                                           BadIdCase{"LeadingZeros", "007"},
                                           BadIdCase{"TooLarge", "99999999999"}),
                         [](const ::testing::TestParamInfo<BadIdCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WorkerStartup, LargestAcceptedIdHasIdentityInt32Max) {
  WorkerOptions options;
  options.idArgument = "2147483646";
  WorkerProcess worker(uniqueSessionId(), options);
  ASSERT_TRUE(worker.start());
  EXPECT_EQ(worker.hello()[0], "2147483647");
}

// spdlog creates a missing log directory; a log path that cannot exist at all
// (beneath a regular file) ends the worker before it opens its socket.
TEST(WorkerStartup, UncreatableLogFileEndsTheProcessBeforeAnySocket) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/w.ipc";
  RouterSocket router(endpoint);
  { std::ofstream(dir.path() + "/a-file") << "x"; }
  const std::string command = "timeout 20 " + transcoderPath() + " " + uniqueSessionId() + " " +
                              endpoint + " " + dir.path() + "/a-file/logs 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("Failed opening file"), std::string::npos) << out;
  EXPECT_FALSE(router.receive(300));
}

// ---------------------------------------------------------------------------
// The log file

// A log directory may be one other users can write: a link planted under the
// log's name is refused, the worker ends before any socket exists, and the
// link's target keeps every byte.
TEST(WorkerLog, LinkUnderTheLogNameIsRefusedAndItsTargetKeptIntact) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/w.ipc";
  RouterSocket router(endpoint);
  const std::string id = uniqueSessionId();
  const std::string target = dir.path() + "/precious";
  const std::string original = "bytes another user owns\n";
  { std::ofstream(target) << original; }
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/worker_" + id + ".log").c_str()), 0);

  const std::string command =
      "timeout 20 " + transcoderPath() + " " + id + " " + endpoint + " " + dir.path() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("Failed opening file"), std::string::npos) << out;
  EXPECT_EQ(readFile(target), original);
  EXPECT_FALSE(router.receive(300));
}

// Every line is in the file as soon as it is logged: a worker killed outright
// leaves its log complete up to the moment it died.
TEST(WorkerLog, LinesSurviveAKill9) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(worker.call(idOnly(worker.sessionId(), "marker-before-the-kill")));
  kill(worker.pid(), SIGKILL);
  worker.waitExit(10000);
  ASSERT_EQ(worker.terminatingSignal(), SIGKILL);
  const std::string log = readFile(worker.logPath());
  EXPECT_NE(log.find("Worker thread was started for id " + worker.sessionId()), std::string::npos)
      << log;
  EXPECT_NE(log.find("marker-before-the-kill"), std::string::npos) << log;
}
