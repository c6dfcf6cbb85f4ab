// The worker's decode and encode sessions in process, without a socket, over
// a real area made as the core makes it (ShmArea::create): the area is mapped
// once per session at the first open that needs it and shared by both
// codecs; an open without an area fails and says why; a close is handed back
// to the caller; a second open replaces the codec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DecodeSession.h"
#include "EncodeSession.h"
#include "SessionArea.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPictureBytes = kWidth * kHeight * 3 / 2;
constexpr int kInputOffset = 3000000;

SessionId freshId() {
  static std::mt19937 rng(std::random_device{}());
  return *SessionId::parse(
      std::to_string(std::uniform_int_distribution<int>(1000000000, 2100000000)(rng)));
}

// How many mappings of `path` the process has (per /proc/self/maps).
int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) ++count;
  }
  return count;
}

// One session's pieces as the worker holds them, plus the core's own mapping
// of the area once createArea() has made it.
class SessionTest : public testing::Test {
 protected:
  ~SessionTest() override {
    encode.release();
    decode.release();
    area.release();
    ShmArea::unlink(id);
  }

  void createArea() {
    std::string error;
    core = ShmArea::create(id, &error);
    ASSERT_TRUE(core) << error;
  }

  DecodeReply decodeCall(const TranscoderMessage& request, SessionOutcome* outcome = nullptr) {
    DecodeReply reply;
    const SessionOutcome o = decode.handle(request.decode(), &reply);
    if (outcome != nullptr) *outcome = o;
    return reply;
  }

  EncodeReply encodeCall(const TranscoderMessage& request, SessionOutcome* outcome = nullptr) {
    EncodeReply reply;
    const SessionOutcome o = encode.handle(request.encode(), &reply);
    if (outcome != nullptr) *outcome = o;
    return reply;
  }

  EncodeReply encodeOpen(const std::string& codec, const std::string& framework,
                         bool debug = false) {
    return encodeCall(testsupport::encodeOpen(id.text(), codec, framework, kWidth, kHeight,
                                              500000, 30, debug));
  }

  // A grey picture with a moving bright square, at kInputOffset.
  void putPicture(int index) {
    unsigned char* p = core->data() + kInputOffset;
    std::memset(p, 128, kPictureBytes);
    for (int y = 0; y < 32; ++y) {
      std::memset(p + (40 + y) * kWidth + 8 * index, 235, 32);
    }
  }

  const SessionId id = freshId();
  std::unique_ptr<ShmArea> core;
  SessionArea area{id};
  DecodeSession decode{area};
  EncodeSession encode{area};
};

// ---- The area -----------------------------------------------------------------

// An open whose area cannot be mapped fails with the reason, rather than
// succeeding and failing every decode after it.
TEST_F(SessionTest, DecodeOpenWithoutAreaFailsWithTheReason) {
  CaptureStdout();
  CaptureStderr();
  SessionOutcome outcome;
  const DecodeReply reply =
      decodeCall(testsupport::decodeOpen(id.text(), "H264", "FFMPEG", kWidth, kHeight, true),
                 &outcome);
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  const std::string reason = id.areaPath() + " " + std::strerror(ENOENT);
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "Shared memory failed: " + reason);
  EXPECT_FALSE(reply.has_pictype());
  EXPECT_EQ(reply.offset(), 0);
  EXPECT_EQ(reply.size(), 0);
  // The worker says so on the console as the codec used to.
  EXPECT_EQ(out, "Allocate memory map \n");
  EXPECT_EQ(err, "cons: Shared memory failed: " + reason + "\n");
  // An open sets the debug flag whatever its fate.
  ASSERT_TRUE(outcome.debug.has_value());
  EXPECT_TRUE(*outcome.debug);
  EXPECT_FALSE(outcome.closeRequested);

  // The next request says why there is nothing to decode with.
  const DecodeReply next = decodeCall(protocol::makeDecodeRequest(id.text(), 0, 100, 1, 2));
  EXPECT_FALSE(next.success());
  EXPECT_EQ(next.message(), "The decoder of this session failed to open");
}

TEST_F(SessionTest, EncodeOpenWithoutAreaFailsWithTheReason) {
  CaptureStderr();
  const EncodeReply reply = encodeOpen("H264", "FFMPEG");
  GetCapturedStderr();
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "Shared memory failed: " + id.areaPath() + " " + std::strerror(ENOENT));
  EXPECT_FALSE(reply.has_flags());
  const EncodeReply next = encodeCall(
      protocol::makeEncodeRequest(id.text(), kInputOffset, kPictureBytes, kWidth, kHeight, 0, 0));
  EXPECT_FALSE(next.success());
  EXPECT_EQ(next.message(), "The encoder of this session failed to open");
}

// The core may create the area after the worker started: an open maps it
// once it is there.
TEST_F(SessionTest, AreaCreatedAfterAFailedOpenIsMappedByTheNextOpen) {
  CaptureStderr();
  EXPECT_FALSE(encodeOpen("H264", "FFMPEG").success());
  GetCapturedStderr();
  createArea();
  const EncodeReply reply = encodeOpen("H264", "FFMPEG");
  EXPECT_TRUE(reply.success()) << reply.message();
  EXPECT_EQ(reply.flags(), 1);
}

TEST_F(SessionTest, AShortAreaFileIsRefusedAtOpen) {
  // A file shorter than the area would raise SIGBUS when touched past its end.
  std::ofstream(id.areaPath()) << "short";
  CaptureStderr();
  const DecodeReply reply = decodeCall(testsupport::decodeOpen(id.text(), "H264", "FFMPEG"));
  GetCapturedStderr();
  EXPECT_FALSE(reply.success());
  EXPECT_NE(reply.message().find("shorter than 5000000 bytes"), std::string::npos)
      << reply.message();
}

// The decoder and the encoder share the session's one mapping of the area.
TEST_F(SessionTest, DecoderAndEncoderShareOneMapping) {
  createArea();
  ASSERT_EQ(mappingsOf(id.areaPath()), 1);  // the core's
  CaptureStdout();
  ASSERT_TRUE(encodeOpen("H264", "FFMPEG").success());
  ASSERT_TRUE(decodeCall(testsupport::decodeOpen(id.text(), "H264", "FFMPEG")).success());
  ASSERT_TRUE(encodeOpen("VP8", "FFMPEG").success());  // a second open maps nothing
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Allocate memory map"), std::string::npos);
  EXPECT_EQ(out.find("Allocate memory map"), out.rfind("Allocate memory map")) << out;
  EXPECT_EQ(mappingsOf(id.areaPath()), 2) << "the core's and the session's, once";

  // The session's mapping ends with its last holder.
  encode.release();
  decode.release();
  EXPECT_EQ(mappingsOf(id.areaPath()), 2);
  area.release();
  EXPECT_EQ(mappingsOf(id.areaPath()), 1);
}

// What the encoder lays into the area from byte 0, the decoder of the same
// session reads back: both work over the one area.
TEST_F(SessionTest, EncodedPictureDecodesThroughTheSameArea) {
  createArea();
  ASSERT_TRUE(encodeOpen("H264", "FFMPEG").success());
  const DecodeReply opened =
      decodeCall(testsupport::decodeOpen(id.text(), "H264", "FFMPEG", kWidth, kHeight));
  ASSERT_TRUE(opened.success()) << opened.message();
  EXPECT_EQ(opened.pictype(), 1);

  putPicture(0);
  const EncodeReply encoded = encodeCall(
      protocol::makeEncodeRequest(id.text(), kInputOffset, kPictureBytes, kWidth, kHeight, 1, 7));
  ASSERT_TRUE(encoded.success()) << encoded.message();
  ASSERT_GT(encoded.sizes_size(), 0);

  // Annex B at kInputOffset, from the NAL units at byte 0.
  std::vector<unsigned char> stream;
  int64_t at = 0;
  for (int size : encoded.sizes()) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), core->data() + at, core->data() + at + size);
    at += size;
  }
  std::memcpy(core->data() + kInputOffset, stream.data(), stream.size());
  const DecodeReply decoded = decodeCall(
      protocol::makeDecodeRequest(id.text(), kInputOffset, static_cast<int>(stream.size()), 7, 99));
  ASSERT_TRUE(decoded.success()) << decoded.message();
  EXPECT_EQ(decoded.width(), kWidth);
  EXPECT_EQ(decoded.height(), kHeight);
  EXPECT_EQ(decoded.size(), kPictureBytes);
  EXPECT_EQ(decoded.synctime(), 99);
  EXPECT_EQ(decoded.offset(), 0);
}

// ---- Opens ----------------------------------------------------------------------

TEST_F(SessionTest, DecodeOpenFailureSaysWhyAndTheNextOpenWorks) {
  createArea();
  SessionOutcome outcome;
  const DecodeReply failed =
      decodeCall(testsupport::decodeOpen(id.text(), "NOPE", "FFMPEG", 0, 0, false), &outcome);
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.message(), "Can not open decoder");
  ASSERT_TRUE(outcome.debug.has_value());
  EXPECT_FALSE(*outcome.debug);
  const TranscoderMessage get = protocol::makeDecodeGetResolution(id.text());
  EXPECT_EQ(decodeCall(get).message(), "The decoder of this session failed to open");

  const DecodeReply opened =
      decodeCall(testsupport::decodeOpen(id.text(), "H264", "FFMPEG", kWidth, kHeight));
  EXPECT_TRUE(opened.success()) << opened.message();
  const DecodeReply size = decodeCall(get);
  EXPECT_TRUE(size.success());
  EXPECT_EQ(size.width(), kWidth);
  EXPECT_EQ(size.height(), kHeight);
}

TEST_F(SessionTest, SecondDecodeOpenReplacesTheDecoder) {
  createArea();
  const DecodeReply first =
      decodeCall(testsupport::decodeOpen(id.text(), "H264", "OPENH264", kWidth, kHeight));
  ASSERT_TRUE(first.success()) << first.message();
  EXPECT_EQ(first.pictype(), 2);
  const DecodeReply second =
      decodeCall(testsupport::decodeOpen(id.text(), "VP8", "FFMPEG", 176, 144));
  ASSERT_TRUE(second.success()) << second.message();
  EXPECT_EQ(second.pictype(), 1);
  const TranscoderMessage get = protocol::makeDecodeGetResolution(id.text());
  const DecodeReply size = decodeCall(get);
  EXPECT_EQ(size.width(), 176) << "the second open's decoder answers";
  EXPECT_EQ(size.height(), 144);
}

TEST_F(SessionTest, SecondEncodeOpenReplacesTheEncoder) {
  createArea();
  const EncodeReply first = encodeOpen("H264", "OPENH264");
  ASSERT_TRUE(first.success()) << first.message();
  EXPECT_EQ(first.flags(), 2);
  const EncodeReply second = encodeOpen("VP8", "FFMPEG");
  ASSERT_TRUE(second.success()) << second.message();
  EXPECT_EQ(second.flags(), 1);

  putPicture(1);
  const EncodeReply encoded = encodeCall(
      protocol::makeEncodeRequest(id.text(), kInputOffset, kPictureBytes, kWidth, kHeight, 0, 3));
  ASSERT_TRUE(encoded.success()) << encoded.message();
  ASSERT_GT(encoded.sizes_size(), 0);
  // A VP8 key frame: frame tag, then the start code 9d 01 2a.
  ASSERT_GE(encoded.sizes(0), 6);
  EXPECT_EQ(core->data()[3], 0x9d);
  EXPECT_EQ(core->data()[4], 0x01);
  EXPECT_EQ(core->data()[5], 0x2a);
}

TEST_F(SessionTest, EncodeOpenFailureSaysWhy) {
  createArea();
  SessionOutcome outcome;
  const EncodeReply failed = encodeCall(
      testsupport::encodeOpen(id.text(), "NOPE", "FFMPEG", kWidth, kHeight, 500000, 30, true),
      &outcome);
  EXPECT_FALSE(failed.success());
  // The fixed message, then the back end's own reason.
  EXPECT_EQ(failed.message(), "Can not open encoder: Unknown codec NOPE");
  ASSERT_TRUE(outcome.debug.has_value());
  EXPECT_TRUE(*outcome.debug);
}

// ---- Close and the rest -------------------------------------------------------------

TEST_F(SessionTest, CloseIsHandedBackToTheCallerAndReleasesNothingYet) {
  createArea();
  ASSERT_TRUE(encodeOpen("H264", "FFMPEG").success());
  SessionOutcome outcome;
  const EncodeReply closed = encodeCall(protocol::makeEncodeClose(id.text()), &outcome);
  EXPECT_TRUE(closed.success());
  EXPECT_TRUE(outcome.closeRequested);
  EXPECT_FALSE(outcome.debug.has_value());
  // The encoder is released by the worker's end sequence, not by the close.
  putPicture(2);
  EXPECT_TRUE(encodeCall(protocol::makeEncodeRequest(id.text(), kInputOffset, kPictureBytes, kWidth,
                                                     kHeight, 0, 0))
                  .success());

  const DecodeReply decodeClosed = decodeCall(protocol::makeDecodeClose(id.text()), &outcome);
  EXPECT_TRUE(decodeClosed.success());
  EXPECT_TRUE(outcome.closeRequested);
}

TEST_F(SessionTest, OtherRequestsNeverAskForTheEnd) {
  TranscoderMessage unknown;
  unknown.set_id(id.text());
  unknown.mutable_decode()->mutable_reply()->set_success(true);
  SessionOutcome outcome;
  const DecodeReply reply = decodeCall(unknown, &outcome);
  EXPECT_FALSE(reply.success());
  EXPECT_FALSE(reply.has_message());
  EXPECT_FALSE(outcome.closeRequested);
  EXPECT_FALSE(outcome.debug.has_value());

  unknown.mutable_encode()->mutable_reply()->set_success(true);
  const EncodeReply encodeReply = encodeCall(unknown, &outcome);
  EXPECT_FALSE(encodeReply.success());
  EXPECT_EQ(encodeReply.message(), "Unknow packet receive: reply { success: true }");
  EXPECT_FALSE(outcome.closeRequested);
}

// An odd-sized raw picture needs its chroma planes rounded up: the encoder
// reads that many bytes, so w * h * 3 / 2 is too few.
TEST_F(SessionTest, OddPictureShorterThanItsPlanesIsRefused) {
  createArea();
  ASSERT_TRUE(encodeOpen("VP8", "FFMPEG").success());
  const int w = 321, h = 241;
  const EncodeReply reply =
      encodeCall(protocol::makeEncodeRequest(id.text(), kInputOffset, w * h * 3 / 2, w, h, 0, 0));
  EXPECT_FALSE(reply.success());
  EXPECT_NE(reply.message().find("too small"), std::string::npos) << reply.message();
  EXPECT_NE(reply.message().find("(116323 bytes)"), std::string::npos) << reply.message();
}

}  // namespace
