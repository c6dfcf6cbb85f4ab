// Decode sessions end to end: a real worker process, a real ROUTER socket and
// the session's shared-memory area, with the ffmpeg tool as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DecodeClips.h"
#include "EncodeMedia.h"
#include "WorkerHarness.h"
#include "gpudec_layer.h"
#include "media_limits.h"

using decodetest::Clip;
using decodetest::Outcome;
using testsupport::WorkerProcess;

namespace {

// Access units are written here; pictures come back at byte 0.
constexpr int kInputOffset = 4000000;

class Session {
 public:
  bool start() { return worker_.start(); }
  WorkerProcess& worker() { return worker_; }
  const std::string& id() const { return worker_.sessionId(); }

  std::optional<DecodeReply> send(const TranscoderMessage& request) {
    const std::optional<TranscoderMessage> reply = worker_.call(request);
    if (!reply || !reply->has_decode() || !reply->decode().has_reply()) return std::nullopt;
    return reply->decode().reply();
  }

  std::optional<DecodeReply> open(const std::string& codec, const std::string& framework,
                                  int width = 0, int height = 0) {
    return send(testsupport::decodeOpen(id(), codec, framework, width, height));
  }

  std::optional<DecodeReply> decodeAt(int offset, int size, int64_t pts, int64_t sync) {
    return send(protocol::makeDecodeRequest(id(), offset, size, pts, sync));
  }

  // Writes the unit into the area and decodes it; the reply, or nullopt when
  // none came.
  std::optional<DecodeReply> decode(const std::string& unit, int64_t pts, int64_t sync) {
    std::memcpy(worker_.shm()->data() + kInputOffset, unit.data(), unit.size());
    return decodeAt(kInputOffset, static_cast<int>(unit.size()), pts, sync);
  }

  Outcome outcomeOf(const DecodeReply& reply) const {
    Outcome o;
    o.got = reply.success();
    if (o.got) {
      o.md5 = testsupport::md5Hex(worker_.shm()->data() + reply.offset(),
                                  static_cast<size_t>(reply.size()));
      o.timestamp = reply.timestamp();
      o.width = reply.width();
      o.height = reply.height();
      o.size = reply.size();
      o.picture.assign(reinterpret_cast<const char*>(worker_.shm()->data()) + reply.offset(),
                       static_cast<size_t>(reply.size()));
    }
    return o;
  }

  // Asks for the next held picture: a decode request of size 0.
  std::optional<DecodeReply> endOfStream(int64_t sync = 0) {
    return decodeAt(0, 0, 0, sync);
  }

  // Asks for held pictures until the worker says none is left (success false
  // without a message); the pictures, each reply checked like decodeRange's.
  std::vector<Outcome> drainAll() {
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 64; ++i) {
      const int64_t sync = 2000000 + i;
      const std::optional<DecodeReply> reply = endOfStream(sync);
      EXPECT_TRUE(reply.has_value()) << "no reply to end-of-stream request " << i;
      if (!reply) return outcomes;
      EXPECT_EQ(reply->offset(), 0);
      if (!reply->success()) {
        EXPECT_EQ(reply->size(), 0);
        EXPECT_FALSE(reply->has_message()) << reply->message();
        return outcomes;
      }
      EXPECT_EQ(reply->synctime(), sync);
      EXPECT_EQ(reply->size(), media::yuv420Size(reply->width(), reply->height()));
      outcomes.push_back(outcomeOf(*reply));
    }
    ADD_FAILURE() << "the end of the stream never said that no picture is left";
    return outcomes;
  }

  // Decodes units [from, to), checking the reply skeleton of each.
  std::vector<Outcome> decodeRange(const Clip& clip, size_t from, size_t to) {
    std::vector<Outcome> outcomes;
    for (size_t i = from; i < to && i < clip.units.size(); ++i) {
      const int64_t sync = 1000000 + static_cast<int64_t>(i);
      const std::optional<DecodeReply> reply = decode(clip.units[i], clip.pts[i], sync);
      EXPECT_TRUE(reply.has_value()) << "no reply to unit " << i;
      if (!reply) break;
      EXPECT_EQ(reply->offset(), 0);
      if (reply->success()) {
        EXPECT_EQ(reply->synctime(), sync);
        EXPECT_EQ(reply->size(), media::yuv420Size(reply->width(), reply->height()));
      } else {
        // No picture yet: nothing but the skeleton.
        EXPECT_EQ(reply->size(), 0);
        EXPECT_FALSE(reply->has_width());
        EXPECT_FALSE(reply->has_height());
        EXPECT_FALSE(reply->has_timestamp());
        EXPECT_FALSE(reply->has_synctime());
        EXPECT_FALSE(reply->has_message()) << reply->message();
      }
      outcomes.push_back(outcomeOf(*reply));
    }
    return outcomes;
  }

 private:
  WorkerProcess worker_;
};

bool gpuUsable() { return cuda_decode_layer_init() != 0; }

struct ClipCase {
  const char* label;
  const Clip& (*clip)();
  const char* codec;
  const char* framework;
  int picType;   // family code in the open reply
  int maxDelay;  // calls without a picture before the first one
};

const ClipCase kClips[] = {
    {"FFmpeg_H264_High_BFrames_CABAC_Slices", decodetest::h264High, "H264", "FFMPEG", 1, 3},
    {"OpenH264_H264_ConstrainedBaseline", decodetest::h264Baseline, "H264", "OPENH264", 2, 0},
    {"FFmpeg_H264_ConstrainedBaseline", decodetest::h264Baseline, "H264", "FFMPEG", 1, 0},
    {"FFmpeg_VP8", decodetest::vp8, "VP8", "FFMPEG", 1, 0},
};

std::string clipName(const ::testing::TestParamInfo<ClipCase>& info) { return info.param.label; }

class WorkerDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  }
};

}  // namespace

// ---- Bit-exact decoding through the worker -----------------------------------

class WorkerBitExactTest : public WorkerDecodeTest, public ::testing::WithParamInterface<ClipCase> {};

// Every picture the worker returns is the tool's picture for that frame, in
// presentation order, with its own presentation time; early calls of a
// reordering stream say "no picture yet" and nothing is skipped after them.
TEST_P(WorkerBitExactTest, EveryPictureMatchesTheTool) {
  const ClipCase& p = GetParam();
  const Clip& clip = p.clip();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  const std::optional<DecodeReply> opened = s.open(p.codec, p.framework, clip.width, clip.height);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->success()) << opened->message();
  EXPECT_EQ(opened->pictype(), p.picType);

  const std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, 0, p.maxDelay));
  std::vector<int64_t> presentation = clip.pts;
  std::sort(presentation.begin(), presentation.end());
  size_t k = 0;
  for (const Outcome& o : outcomes) {
    if (!o.got) continue;
    EXPECT_EQ(o.width, clip.width);
    EXPECT_EQ(o.height, clip.height);
    EXPECT_EQ(o.timestamp, presentation[k]) << "picture " << k;
    ++k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, WorkerBitExactTest, ::testing::ValuesIn(kClips), clipName);

// ---- Open matrix ----------------------------------------------------------------

struct OpenCase {
  const char* label;
  const char* framework;
  const char* codec;
  bool success;
  int picTypeWithoutGpu;
  int picTypeWithGpu;
  const char* message;  // on failure
};

class OpenMatrixTest : public WorkerDecodeTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenMatrixTest, FrameworkAndCodecChooseTheFamily) {
  const OpenCase& p = GetParam();
  Session s;
  ASSERT_TRUE(s.start());
  const std::optional<DecodeReply> reply = s.open(p.codec, p.framework, 320, 240);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->success(), p.success) << reply->message();
  if (p.success) {
    EXPECT_EQ(reply->pictype(), gpuUsable() ? p.picTypeWithGpu : p.picTypeWithoutGpu);
    EXPECT_FALSE(reply->has_message());
  } else {
    EXPECT_EQ(reply->message(), p.message);
  }
  // The worker serves on: a second open with a plain FFmpeg codec works.
  const std::optional<DecodeReply> again = s.open("VP8", "FFMPEG");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success());
  EXPECT_EQ(again->pictype(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, OpenMatrixTest,
    ::testing::Values(
        OpenCase{"CudaThenOpenH264", "CUDA,OPENH264", "H264", true, 2, 3, ""},
        OpenCase{"CudaAlone", "CUDA", "H264", true, 1, 3, ""},
        OpenCase{"CudaBlankOpenH264", "CUDA, OPENH264", "H264", true, 1, 3, ""},
        OpenCase{"CudaThenFFmpeg", "CUDA,FFMPEG", "H264", true, 1, 3, ""},
        OpenCase{"OpenH264", "OPENH264", "H264", true, 2, 2, ""},
        OpenCase{"BlankOpenH264", " OPENH264", "H264", true, 1, 1, ""},
        OpenCase{"OpenH264ForVP8", "OPENH264", "VP8", true, 1, 1, ""},
        OpenCase{"CudaForVP8", "CUDA", "VP8", true, 1, 1, ""},
        OpenCase{"CudaThenOpenH264ForVP8", "CUDA,OPENH264", "VP8", true, 1, 1, ""},
        OpenCase{"LowerCaseOpenH264", "openh264", "H264", true, 1, 1, ""},
        OpenCase{"FFmpeg", "FFMPEG", "H264", true, 1, 1, ""},
        OpenCase{"NoFramework", "", "H265", true, 1, 1, ""},
        OpenCase{"FFmpegUnknownCodec", "FFMPEG", "NOPE", false, 0, 0, "Can not open decoder"},
        OpenCase{"OpenH264UnknownCodec", "OPENH264", "NOPE", false, 0, 0, "Can not open decoder"},
        OpenCase{"CudaUnknownCodec", "CUDA", "NOPE", false, 0, 0, "Can not open decoder"},
        OpenCase{"CudaThenOpenH264EmptyCodec", "CUDA,OPENH264", "", false, 0, 0,
                 "Can not open decoder"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

// ---- Resolution and configuration --------------------------------------------------

TEST_F(WorkerDecodeTest, ResolutionRequestsScaleLaterPictures) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  const std::vector<testsupport::OracleFrame> scaled =
      testsupport::frameMd5(clip.file, {"-vf", "scale=160:120:flags=bicubic"});
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open("H264", "FFMPEG", 320, 240)->success());

  const TranscoderMessage get = protocol::makeDecodeGetResolution(s.id());
  std::optional<DecodeReply> size = s.send(get);
  ASSERT_TRUE(size);
  EXPECT_TRUE(size->success());
  EXPECT_EQ(size->width(), 320);
  EXPECT_EQ(size->height(), 240);

  ASSERT_TRUE(s.send(protocol::makeDecodeSetResolution(s.id(), 160, 120))->success());
  size = s.send(get);
  EXPECT_EQ(size->width(), 160);
  EXPECT_EQ(size->height(), 120);

  const std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, scaled, 0, 0));
  for (const Outcome& o : outcomes) EXPECT_EQ(o.size, media::yuv420Size(160, 120));
}

// An avcC record sent as extra data opens an MP4-framed stream.
TEST_F(WorkerDecodeTest, ExtraDataCarriesTheStreamConfiguration) {
  const Clip& clip = decodetest::h264Mp4();
  ASSERT_TRUE(clip.valid());
  ASSERT_FALSE(clip.extradata.empty());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open("H264", "FFMPEG")->success());
  const std::string extradata(clip.extradata.begin(), clip.extradata.end());
  const std::optional<DecodeReply> reply =
      s.send(protocol::makeDecodeExtraData(s.id(), extradata, static_cast<int>(extradata.size())));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->success());
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(clip, 0, clip.units.size()), clip.oracle, 0, 3));
}

// ---- Error paths ---------------------------------------------------------------------

// Bad input of every kind gets exactly one reply, never takes the worker
// down, and decoding resumes exactly at the next key frame.
enum class Bad {
  Truncated,
  RandomBytes,
  EndOfStreamInTheMiddle,
  StreamCutInTheMiddle,
  OffsetPastTheArea,
  SizePastTheArea,
  NegativeOffset,
  NegativeSize,
  OffsetPlusSizeOverflows,
};
struct BadCase {
  const char* label;
  Bad kind;
};
const BadCase kBadCases[] = {
    {"Truncated", Bad::Truncated},
    {"RandomBytes", Bad::RandomBytes},
    {"EndOfStreamInTheMiddle", Bad::EndOfStreamInTheMiddle},
    {"StreamCutInTheMiddle", Bad::StreamCutInTheMiddle},
    {"OffsetPastTheArea", Bad::OffsetPastTheArea},
    {"SizePastTheArea", Bad::SizePastTheArea},
    {"NegativeOffset", Bad::NegativeOffset},
    {"NegativeSize", Bad::NegativeSize},
    {"OffsetPlusSizeOverflows", Bad::OffsetPlusSizeOverflows},
};

class WorkerBadInputTest
    : public WorkerDecodeTest,
      public ::testing::WithParamInterface<std::tuple<ClipCase, BadCase>> {};

TEST_P(WorkerBadInputTest, OneReplyEachAndTheNextKeyFrameDecodesExactly) {
  const ClipCase& c = std::get<0>(GetParam());
  const BadCase& bad = std::get<1>(GetParam());
  const Clip& clip = c.clip();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open(c.codec, c.framework, clip.width, clip.height)->success());
  s.decodeRange(clip, 0, 3);

  const std::string& unit = clip.units[3];
  std::optional<DecodeReply> reply;
  bool expectMessage = true;
  size_t resumeFrom = 4;
  switch (bad.kind) {
    case Bad::Truncated:
      reply = s.decode(unit.substr(0, unit.size() / 2), 0, 0);
      expectMessage = false;
      break;
    case Bad::RandomBytes: {
      std::mt19937 random(99);
      std::string noise(4096, '\0');
      for (char& ch : noise) ch = static_cast<char>(random());
      reply = s.decode(noise, 0, 0);
      expectMessage = false;
      break;
    }
    case Bad::EndOfStreamInTheMiddle:
      // Size 0 ends the stream: nothing is held here, and the decoder takes
      // the rest as a new stream.
      reply = s.decodeAt(kInputOffset, 0, 0, 0);
      EXPECT_FALSE(reply && reply->success());
      expectMessage = false;
      break;
    case Bad::StreamCutInTheMiddle:
      // The rest of the unit and the next few never arrive.
      reply = s.decode(unit.substr(0, unit.size() / 3), 0, 0);
      resumeFrom = 7;
      expectMessage = false;
      break;
    case Bad::OffsetPastTheArea:
      reply = s.decodeAt(media::kShmAreaSize - 10, 100, 0, 0);
      break;
    case Bad::SizePastTheArea:
      reply = s.decodeAt(0, 5000001, 0, 0);
      break;
    case Bad::NegativeOffset:
      reply = s.decodeAt(-100, 100, 0, 0);
      break;
    case Bad::NegativeSize:
      reply = s.decodeAt(kInputOffset, -100, 0, 0);
      break;
    case Bad::OffsetPlusSizeOverflows:
      reply = s.decodeAt(INT_MAX - 10, 100, 0, 0);
      break;
  }
  ASSERT_TRUE(reply) << "no reply to the bad request";
  if (expectMessage) {
    EXPECT_FALSE(reply->success());
    EXPECT_FALSE(reply->message().empty());
  }
  EXPECT_EQ(reply->offset(), 0);
  EXPECT_TRUE(s.worker().running());

  if (bad.kind == Bad::StreamCutInTheMiddle) s.decodeRange(clip, resumeFrom, resumeFrom + 1);
  const size_t key = decodetest::nextKey(clip, resumeFrom);
  ASSERT_LT(key, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(clip, key, clip.units.size()), clip.oracle,
                                        key, static_cast<size_t>(c.maxDelay)));
  EXPECT_TRUE(s.worker().running());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WorkerBadInputTest,
    ::testing::Combine(::testing::Values(kClips[1], kClips[2], kClips[3]),
                       ::testing::ValuesIn(kBadCases)),
    [](const ::testing::TestParamInfo<std::tuple<ClipCase, BadCase>>& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

struct FamilyCase {
  const char* label;
  const char* framework;
};

class WorkerAreaTest : public WorkerDecodeTest, public ::testing::WithParamInterface<FamilyCase> {};

// A picture larger than the area is refused with a message, never written
// past the end; smaller pictures decode again afterwards.
TEST_P(WorkerAreaTest, PictureLargerThanTheAreaIsRefused) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open("H264", GetParam().framework, 320, 240)->success());
  // 18 MB as 4:2:0.
  ASSERT_TRUE(s.send(protocol::makeDecodeSetResolution(s.id(), 4000, 3000))->success());

  std::optional<DecodeReply> reply = s.decode(clip.units[0], 0, 7);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success());
  EXPECT_NE(reply->message().find("does not fit"), std::string::npos) << reply->message();
  EXPECT_EQ(reply->size(), 0);
  EXPECT_TRUE(s.worker().running());

  ASSERT_TRUE(s.send(protocol::makeDecodeSetResolution(s.id(), 320, 240))->success());
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(clip, 1, clip.units.size()), clip.oracle, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Families, WorkerAreaTest,
                         ::testing::Values(FamilyCase{"FFmpeg", "FFMPEG"},
                                           FamilyCase{"OpenH264", "OPENH264"}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                           return std::string(info.param.label);
                         });

// A stream whose own pictures are larger than the area (2592 x 1944).
TEST_F(WorkerDecodeTest, StreamOfPicturesLargerThanTheAreaIsRefusedNotCut) {
  const Clip& clip = decodetest::mjpegHuge();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open("MJPEG", "FFMPEG")->success());
  std::memset(s.worker().shm()->data(), 0x11, static_cast<size_t>(kInputOffset));
  std::optional<DecodeReply> reply = s.decode(clip.units[0], 0, 0);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success());
  EXPECT_NE(reply->message().find("does not fit"), std::string::npos) << reply->message();
  // Nothing was written: the bytes before the input are as they were.
  const unsigned char* area = s.worker().shm()->data();
  EXPECT_TRUE(std::all_of(area, area + kInputOffset, [](unsigned char b) { return b == 0x11; }));

  // Scaled down it fits.
  ASSERT_TRUE(s.send(protocol::makeDecodeSetResolution(s.id(), 1296, 972))->success());
  reply = s.decode(clip.units[0], 0, 0);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->success()) << reply->message();
  EXPECT_EQ(reply->size(), media::yuv420Size(1296, 972));
}

// Extra data whose declared size exceeds the bytes sent is refused whole.
TEST_F(WorkerDecodeTest, ExtraDataSizeBeyondTheBytesSentIsRefused) {
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open("H264", "FFMPEG")->success());
  const std::optional<DecodeReply> reply =
      s.send(protocol::makeDecodeExtraData(s.id(), std::string("\0\0\0\1\x67", 5), 5000));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success());
  EXPECT_FALSE(reply->message().empty());
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(decodetest::h264Baseline(), 0, 3),
                                        decodetest::h264Baseline().oracle, 0, 0));
}

// ---- End of stream -------------------------------------------------------------------

struct ReorderCase {
  const char* label;
  const Clip& (*clip)();
  const char* codec;
  const char* framework;
  // libavcodec matches the tool bit for bit; OpenH264's B-pictures differ
  // from it by a little rounding, so those are compared by PSNR.
  bool bitExact;
};

const ReorderCase kReorderingClips[] = {
    {"FFmpeg_H264_3BFrames", decodetest::h264High, "H264", "FFMPEG", true},
    {"OpenH264_H264_3BFrames", decodetest::h264High, "H264", "OPENH264", false},
    {"FFmpeg_H264_MP4_2BFrames", decodetest::h264Mp4, "H264", "FFMPEG", true},
    {"OpenH264_H264_MP4_2BFrames", decodetest::h264Mp4, "H264", "OPENH264", false},
    // A picture held across a key frame (OpenH264 alone gets it wrong).
    {"FFmpeg_H264_IdrAfterHeld", decodetest::h264IdrAfterHeldPicture, "H264", "FFMPEG", true},
    {"OpenH264_H264_IdrAfterHeld", decodetest::h264IdrAfterHeldPicture, "H264", "OPENH264", false},
    {"FFmpeg_HEVC_3BFrames", decodetest::hevcBFrames, "HEVC", "FFMPEG", true},
    {"FFmpeg_MPEG2_2BFrames", decodetest::mpeg2BFrames, "MPEG2", "FFMPEG", true},
    // The GPU decoder where one opens, else its fall-back (FFmpeg).
    {"Cuda_H264_3BFrames", decodetest::h264High, "H264", "CUDA", false},
};

// Every picture of the tool's decode, in order: bit for bit, or at 35 dB.
::testing::AssertionResult givesEveryPicture(const ReorderCase& c, const Clip& clip,
                                             const std::vector<Outcome>& outcomes) {
  if (c.bitExact) return decodetest::givesEveryPicture(outcomes, clip.oracle);
  return decodetest::givesEveryPictureWithin(
      outcomes, decodetest::toolPictures(clip.file, clip.width, clip.height), 35.0);
}

class WorkerEndOfStreamTest : public WorkerDecodeTest,
                              public ::testing::WithParamInterface<ReorderCase> {
 protected:
  // Opens the session's decoder for the clip, with its configuration bytes.
  void openFor(Session& s, const Clip& clip) {
    const ReorderCase& c = GetParam();
    const std::optional<DecodeReply> opened = s.open(c.codec, c.framework, clip.width, clip.height);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->success()) << opened->message();
    if (clip.extradata.empty()) return;
    const std::string extradata(clip.extradata.begin(), clip.extradata.end());
    ASSERT_TRUE(
        s.send(protocol::makeDecodeExtraData(s.id(), extradata, static_cast<int>(extradata.size())))
            ->success());
  }
};

// The pictures a reordering decoder still holds after the last access unit
// come out of end-of-stream requests: as many pictures as the ffmpeg tool
// decodes, each exactly the tool's, with their own time stamps. Afterwards
// the decoder takes the same stream again as a new one, with the same result.
TEST_P(WorkerEndOfStreamTest, EveryPictureComesOutAndANewStreamFollows) {
  const Clip& clip = GetParam().clip();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_NO_FATAL_FAILURE(openFor(s, clip));
  std::vector<int64_t> presentation = clip.pts;
  std::sort(presentation.begin(), presentation.end());

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
    const size_t held = static_cast<size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.got; }));
    const std::vector<Outcome> drained = s.drainAll();
    EXPECT_EQ(drained.size(), held) << "each call without a picture leaves one held";
    outcomes.insert(outcomes.end(), drained.begin(), drained.end());

    EXPECT_TRUE(givesEveryPicture(GetParam(), clip, outcomes));
    size_t k = 0;
    for (const Outcome& o : outcomes) {
      if (!o.got) continue;
      ASSERT_LT(k, presentation.size());
      EXPECT_EQ(o.timestamp, presentation[k]) << "picture " << k;
      ++k;
    }
    // Nothing is left: a further request says so at once.
    const std::optional<DecodeReply> again = s.endOfStream();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->success());
    EXPECT_FALSE(again->has_message()) << again->message();
  }
  EXPECT_TRUE(s.worker().running());
}

// An access unit sent while held pictures are being taken out is refused
// with a message and decoded nowhere; the held pictures still all come out.
TEST_P(WorkerEndOfStreamTest, AccessUnitDuringTheDrainIsRefusedAndNothingIsLost) {
  const Clip& clip = GetParam().clip();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_NO_FATAL_FAILURE(openFor(s, clip));
  std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  const std::optional<DecodeReply> first = s.endOfStream(1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->success()) << "the clip leaves pictures held";
  outcomes.push_back(s.outcomeOf(*first));

  const std::optional<DecodeReply> refused = s.decode(clip.units[0], clip.pts[0], 2);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());
  EXPECT_NE(refused->message().find("end of the stream"), std::string::npos)
      << refused->message();

  const std::vector<Outcome> rest = s.drainAll();
  outcomes.insert(outcomes.end(), rest.begin(), rest.end());
  EXPECT_TRUE(givesEveryPicture(GetParam(), clip, outcomes));
}

INSTANTIATE_TEST_SUITE_P(Clips, WorkerEndOfStreamTest, ::testing::ValuesIn(kReorderingClips),
                         [](const ::testing::TestParamInfo<ReorderCase>& info) {
                           return std::string(info.param.label);
                         });

class WorkerFreshEndOfStreamTest : public WorkerDecodeTest,
                                   public ::testing::WithParamInterface<ClipCase> {};

// A decoder that holds nothing (fresh, or of a stream that never reorders)
// answers an end-of-stream request at once with no picture, and decodes on.
TEST_P(WorkerFreshEndOfStreamTest, NothingHeldAnswersAtOnceAndDecodingGoesOn) {
  const ClipCase& c = GetParam();
  const Clip& clip = c.clip();
  ASSERT_TRUE(clip.valid());
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.open(c.codec, c.framework, clip.width, clip.height)->success());
  EXPECT_TRUE(s.drainAll().empty());
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(clip, 0, clip.units.size()), clip.oracle, 0,
                                        static_cast<size_t>(c.maxDelay)));
  // A stream that never reorders has nothing held at its end either.
  if (c.maxDelay == 0) {
    EXPECT_TRUE(s.drainAll().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, WorkerFreshEndOfStreamTest, ::testing::ValuesIn(kClips),
                         clipName);

// Size 0 means the end of the stream only to the decoder of an open session;
// everywhere else it is refused as any empty request is.
enum class ZeroSizeWhere { NoDecoderOpen, DecoderFailedToOpen, EncodeRequest };
struct ZeroSizeCase {
  const char* label;
  ZeroSizeWhere where;
  const char* message;  // part of the refusal
};

class WorkerZeroSizeTest : public WorkerDecodeTest,
                           public ::testing::WithParamInterface<ZeroSizeCase> {};

TEST_P(WorkerZeroSizeTest, IsRefusedWithAMessage) {
  const ZeroSizeCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.start());
  std::optional<TranscoderMessage> reply;
  switch (c.where) {
    case ZeroSizeWhere::NoDecoderOpen:
      reply = s.worker().call(protocol::makeDecodeRequest(s.id(), 0, 0, 0, 0));
      break;
    case ZeroSizeWhere::DecoderFailedToOpen:
      ASSERT_FALSE(s.open("NOPE", "FFMPEG")->success());
      reply = s.worker().call(protocol::makeDecodeRequest(s.id(), 0, 0, 0, 0));
      break;
    case ZeroSizeWhere::EncodeRequest: {
      const std::optional<TranscoderMessage> opened =
          s.worker().call(testsupport::encodeOpen(s.id(), "H264", "FFMPEG", 320, 240, 500000));
      ASSERT_TRUE(opened && opened->encode().reply().success());
      reply = s.worker().call(protocol::makeEncodeRequest(s.id(), 0, 0, 320, 240, 0, 0));
      break;
    }
  }
  ASSERT_TRUE(reply);
  const bool success = reply->has_decode() ? reply->decode().reply().success()
                                           : reply->encode().reply().success();
  const std::string message = reply->has_decode() ? reply->decode().reply().message()
                                                  : reply->encode().reply().message();
  EXPECT_FALSE(success);
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
  EXPECT_TRUE(s.worker().running());
}

INSTANTIATE_TEST_SUITE_P(
    Places, WorkerZeroSizeTest,
    ::testing::Values(
        ZeroSizeCase{"NoDecoderOpen", ZeroSizeWhere::NoDecoderOpen, "No decoder is open"},
        ZeroSizeCase{"DecoderFailedToOpen", ZeroSizeWhere::DecoderFailedToOpen,
                     "failed to open"},
        ZeroSizeCase{"EncodeRequest", ZeroSizeWhere::EncodeRequest, "out of bounds"}),
    [](const ::testing::TestParamInfo<ZeroSizeCase>& info) {
      return std::string(info.param.label);
    });

// ---- Full-range input -------------------------------------------------------------------

struct RangeCase {
  const char* label;
  const char* codec;
  const char* framework;
  std::vector<std::string> fullRange;     // encoder arguments making full-range input
  std::vector<std::string> limitedRange;  // the same content in limited range
  bool bitExact;  // the decoder and the conversion match the tool's bit for bit
};

class WorkerFullRangeTest : public WorkerDecodeTest,
                            public ::testing::WithParamInterface<RangeCase> {
 protected:
  static constexpr int kWidth = 176;
  static constexpr int kHeight = 144;
  static constexpr int kFrames = 6;

  // Every picture of the clip through a worker, end of stream included.
  std::vector<Outcome> decodeAll(const Clip& clip) {
    Session s;
    EXPECT_TRUE(s.start());
    const std::optional<DecodeReply> opened = s.open(GetParam().codec, GetParam().framework, kWidth, kHeight);
    EXPECT_TRUE(opened && opened->success());
    if (!clip.extradata.empty()) {
      const std::string extradata(clip.extradata.begin(), clip.extradata.end());
      s.send(protocol::makeDecodeExtraData(s.id(), extradata, static_cast<int>(extradata.size())));
    }
    std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
    const std::vector<Outcome> drained = s.drainAll();
    outcomes.insert(outcomes.end(), drained.begin(), drained.end());
    return outcomes;
  }

  // Mean PSNR of the pictures against `source`, picture by picture; 0 when
  // the counts differ.
  static double meanPsnr(const std::vector<Outcome>& outcomes,
                         const std::vector<std::string>& source) {
    double sum = 0;
    size_t k = 0;
    for (const Outcome& o : outcomes) {
      if (!o.got) continue;
      if (k >= source.size() || o.picture.size() != source[k].size()) return 0;
      sum += encodetest::psnr(reinterpret_cast<const uint8_t*>(o.picture.data()),
                              reinterpret_cast<const uint8_t*>(source[k].data()), o.picture.size());
      ++k;
    }
    return k == source.size() && k > 0 ? sum / static_cast<double>(k) : 0;
  }
};

// The wire carries no range and encoders take limited range: full-range
// pictures come out compressed to limited range, exactly as the ffmpeg tool
// converts them, and as close to the source as the same content coded in
// limited range (left full, they would be far off).
TEST_P(WorkerFullRangeTest, ComesOutInLimitedRangeAsCloseToTheSourceAsLimitedInput) {
  const RangeCase& c = GetParam();
  const Clip full = decodetest::containerClip(std::string(c.label) + "_full", c.fullRange, kWidth,
                                              kHeight, kFrames);
  const Clip limited = decodetest::containerClip(std::string(c.label) + "_limited",
                                                 c.limitedRange, kWidth, kHeight, kFrames);
  const Clip source = decodetest::containerClip(
      "source", {"-c:v", "rawvideo", "-pix_fmt", "yuv420p"}, kWidth, kHeight, kFrames);
  ASSERT_TRUE(full.valid() && limited.valid() && source.valid());
  const std::vector<std::string> sourcePictures =
      decodetest::toolPictures(source.file, kWidth, kHeight);
  ASSERT_EQ(sourcePictures.size(), static_cast<size_t>(kFrames));

  const std::vector<Outcome> fromFull = decodeAll(full);
  if (c.bitExact) {
    EXPECT_TRUE(decodetest::givesEveryPicture(fromFull, full.oracle));
  }
  const double fullDb = meanPsnr(fromFull, sourcePictures);
  const double limitedDb = meanPsnr(decodeAll(limited), sourcePictures);
  RecordProperty("full_range_db", std::to_string(fullDb));
  RecordProperty("limited_range_db", std::to_string(limitedDb));
  std::cout << c.label << ": full range " << fullDb << " dB, limited range " << limitedDb
            << " dB against the source" << std::endl;
  EXPECT_GT(limitedDb, 35.0);
  EXPECT_GE(fullDb, limitedDb - 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WorkerFullRangeTest,
    ::testing::Values(
        RangeCase{"MJPEG_420", "MJPEG", "FFMPEG",
                  {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"},
                  {"-c:v", "mjpeg", "-strict", "-1", "-pix_fmt", "yuv420p", "-q:v", "2"}, true},
        RangeCase{"MJPEG_422", "MJPEG", "FFMPEG",
                  {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "2"},
                  {"-c:v", "mjpeg", "-strict", "-1", "-pix_fmt", "yuv422p", "-q:v", "2"}, true},
        // The full-range flag in the sequence parameter set, which OpenH264
        // does not report: its layer reads it itself (High and Baseline
        // parameter sets differ in layout before the flag).
        RangeCase{"FFmpeg_H264_FullRangeFlag", "H264", "FFMPEG",
                  {"-c:v", "libx264", "-preset", "fast", "-crf", "12", "-pix_fmt", "yuvj420p"},
                  {"-c:v", "libx264", "-preset", "fast", "-crf", "12", "-pix_fmt", "yuv420p"},
                  true},
        RangeCase{"OpenH264_H264_High_FullRangeFlag", "H264", "OPENH264",
                  {"-c:v", "libx264", "-preset", "fast", "-crf", "12", "-pix_fmt", "yuvj420p"},
                  {"-c:v", "libx264", "-preset", "fast", "-crf", "12", "-pix_fmt", "yuv420p"},
                  false},
        RangeCase{"OpenH264_H264_Baseline_FullRangeFlag", "H264", "OPENH264",
                  {"-c:v", "libx264", "-profile:v", "baseline", "-crf", "12", "-pix_fmt",
                   "yuvj420p"},
                  {"-c:v", "libx264", "-profile:v", "baseline", "-crf", "12", "-pix_fmt",
                   "yuv420p"},
                  true}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });
