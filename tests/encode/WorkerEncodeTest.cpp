// Encode sessions end to end: a real transcoder worker process, a real ROUTER
// socket and a real /dev/shm area. Pictures go in at the request's offset; the
// stream is rebuilt from the fragments the worker lays from byte 0, and the
// ffmpeg command-line tools decode it as the independent judge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "EncodeMedia.h"
#include "WorkerHarness.h"
#include "media_limits.h"

using namespace encodetest;
using testsupport::WorkerProcess;

namespace {

// The area size as an int, the type of the request's offset and size, used to build out-of-range
// offsets and to bound output.
constexpr int kAreaSize = static_cast<int>(media::kShmAreaSize);

// One worker serving one encode session.
class EncodeSession {
 public:
  // The start result is kept rather than asserted, so each test checks started() itself before
  // using the session.
  EncodeSession() { started_ = worker_.start(); }
  // Ends the session as the core does; a clean exit status also means the
  // encoders' teardown went well (under ASan, no leaks).
  ~EncodeSession() {
    // Nothing is sent to a worker that is no longer running, for example one a test has already
    // closed.
    if (worker_.running()) {
      worker_.call(protocol::makeEncodeClose(worker_.sessionId()), 5000);
      EXPECT_EQ(worker_.waitExit(10000), 0) << "worker exit status";
    }
  }

  bool started() const { return started_; }
  WorkerProcess& worker() { return worker_; }
  const std::string& id() const { return worker_.sessionId(); }
  unsigned char* area() { return worker_.shm()->data(); }

  // On a missing or malformed reply this records a failure and returns a default EncodeReply,
  // whose success() is false, so a caller's success assertion fails too instead of reading absent
  // fields.
  EncodeReply call(const TranscoderMessage& request) {
    const auto reply = worker_.call(request);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << request.ShortDebugString();
      return EncodeReply();
    }
    // The worker must echo the request's id, which is the session id.
    EXPECT_EQ(reply->id(), request.id());
    if (!reply->has_encode() || !reply->encode().has_reply()) {
      ADD_FAILURE() << "reply without an encode answer";
      return EncodeReply();
    }
    return reply->encode().reply();
  }

  EncodeReply open(TranscoderMessage request) { return call(request); }

  EncodeReply open(const std::string& codec, const std::string& framework, int width, int height,
                   int bitRate = 3000000, int gopSize = 30) {
    return call(testsupport::encodeOpen(id(), codec, framework, width, height, bitRate, gopSize));
  }

  // Puts `picture` at `offset` and asks for one encode.
  EncodeReply encode(const Bytes& picture, int width, int height, int picType, int64_t pts,
                     int offset) {
    // No bounds check here: the caller must keep offset plus picture size inside the area.
    std::memcpy(area() + offset, picture.data(), picture.size());
    return call(protocol::makeEncodeRequest(id(), offset, static_cast<int>(picture.size()), width,
                                            height, picType, pts));
  }

  // The fragments of a reply, read from the area as the core reads them.
  Fragments fragments(const EncodeReply& reply) {
    Fragments out;
    // Fragments lie back to back from the reply's offset, in the order of sizes; with offset 0 and
    // sizes {100, 40} they are bytes [0,100) and [100,140).
    int64_t at = reply.offset();
    for (int size : reply.sizes()) {
      out.emplace_back(area() + at, area() + at + size);
      at += size;
    }
    return out;
  }

 private:
  WorkerProcess worker_;
  bool started_ = false;
};

// Independent reading of an MPEG-1 picture header inside an elementary
// stream piece: picture_coding_type and temporal_reference.
bool readPictureHeader(const Bytes& stream, int* type, int* tr) {
  // The bound keeps stream[i + 5] in range. After the picture start code 00 00 01 00, the 10-bit
  // temporal_reference is byte 4 plus the top two bits of byte 5, and the coding type is the next
  // three bits. For bytes 01 48, tr = (1 << 2) | 1 = 5 and type = (0x48 >> 3) & 7 = 1.
  for (size_t i = 0; i + 5 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0) {
      *tr = (stream[i + 4] << 2) | (stream[i + 5] >> 6);
      *type = (stream[i + 5] >> 3) & 7;
      return true;
    }
  }
  // No picture start code was found; checkMpeg1Headers treats this as a fatal failure.
  return false;
}

// Each fragment carries a 4-byte header, so this asks whether its payload opens with 00 00 01.
bool startsWithStartCode(const Bytes& f) {
  return f.size() >= 7 && f[4] == 0 && f[5] == 0 && f[6] == 1;
}

// The scan starts after the 4-byte header; called with 0xB3, the MPEG-1 sequence header code, it
// decides the expected S bit.
bool payloadHasCode(const Bytes& f, uint8_t code) {
  for (size_t i = 4; i + 3 < f.size(); ++i) {
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == code) return true;
  }
  return false;
}

// Checks every RFC 2250 header of one picture against its payload.
void checkMpeg1Headers(const Fragments& picture, int pictureIndex) {
  Bytes payload;
  // The payloads are joined without their headers, so the picture header is found even when it is
  // not in the first fragment; every fragment's header is then compared with it.
  for (const Bytes& f : picture) payload.insert(payload.end(), f.begin() + 4, f.end());
  int type = 0, tr = 0;
  ASSERT_TRUE(readPictureHeader(payload, &type, &tr)) << "picture " << pictureIndex;
  for (size_t k = 0; k < picture.size(); ++k) {
    const Bytes& f = picture[k];
    SCOPED_TRACE("picture " + std::to_string(pictureIndex) + " fragment " + std::to_string(k));
    ASSERT_GT(f.size(), 4u);
    EXPECT_LE(f.size(), 1430u);
    const Mpeg1Header h = parseMpeg1Header(f.data());
    EXPECT_EQ(h.mbz, 0);
    EXPECT_EQ(h.tr, tr);
    EXPECT_EQ(h.p, type);
    EXPECT_EQ(h.s, payloadHasCode(f, 0xB3) ? 1 : 0);
    EXPECT_EQ(h.b, startsWithStartCode(f) ? 1 : 0);
    // The last fragment must set E, and an earlier fragment that sets E must be followed by one
    // whose payload opens with a start code.
    if (k + 1 == picture.size()) {
      EXPECT_EQ(h.e, 1);
    } else if (h.e == 1) {
      EXPECT_TRUE(startsWithStartCode(picture[k + 1]));
    }
  }
}

// Chooses how the per-picture fragments are rebuilt into a file that the ffmpeg demuxer named in
// format can read.
enum class Container { AnnexB, Ivf, Rfc2250, Flv, Concatenated };

struct RoundTripCase {
  const char* label;
  const char* framework;
  const char* codec;
  // The flags expected in the open reply: 1 in the cases opened through FFMPEG, 2 in those through
  // OPENH264.
  int family;
  int width, height;
  Container container;
  const char* format;  // ffmpeg demuxer
  bool followsPicType;  // picType 1 forces a key frame
  // When true, every encode reply must carry exactly one fragment.
  bool wholeFrames;
};

std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) { return os << c.label; }

class WorkerRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// ---- correctness against the ffmpeg tool ------------------------------------------

TEST_P(WorkerRoundTrip, StreamDecodesToTheSourceWithHighPsnr) {
  const RoundTripCase& c = GetParam();
  constexpr int kPictures = 30;
  // 17 is not a multiple of the default GOP size of 30, so a key frame at 17 can only come from
  // the picType request.
  constexpr int kForcedKey = 17;
  EncodeSession s;
  ASSERT_TRUE(s.started());
  const EncodeReply opened = s.open(c.codec, c.framework, c.width, c.height);
  ASSERT_TRUE(opened.success()) << opened.message();
  EXPECT_EQ(opened.flags(), c.family);

  std::vector<Bytes> sources;
  std::vector<Fragments> pictures;
  for (int i = 0; i < kPictures; ++i) {
    sources.push_back(makePicture(c.width, c.height, i));
    // Input anywhere in the area; output always from byte 0.
    const int offset = 1000000 + (i % 3) * 700001;
    // The pts grows by 3000 per picture and must come back unchanged in the reply's timestamp.
    const int64_t pts = 90000 + 3000 * i;
    const EncodeReply reply =
        s.encode(sources.back(), c.width, c.height, i == kForcedKey ? 1 : 0, pts, offset);
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_TRUE(reply.success()) << reply.message();
    EXPECT_EQ(reply.offset(), 0);
    EXPECT_EQ(reply.timestamp(), pts);
    EXPECT_EQ(reply.flags(), 0);
    // Fragment lengths belong in sizes; the older size field must stay empty.
    EXPECT_EQ(reply.size_size(), 0) << "the plain size field stays empty";
    int64_t total = 0;
    for (int size : reply.sizes()) total += size;
    EXPECT_EQ(total, reply.totalsize());
    // No picture may be held back: every request yields at least one fragment.
    ASSERT_GT(reply.sizes_size(), 0) << "real time: output for every picture";
    if (c.wholeFrames) {
      EXPECT_EQ(reply.sizes_size(), 1);
    }
    pictures.push_back(s.fragments(reply));
  }

  Bytes stream;
  switch (c.container) {
    case Container::AnnexB:
      for (const Fragments& f : pictures) {
        for (const Bytes& nal : f) {
          ASSERT_GE(nal.size(), 1u);
          // NAL units come without start codes; annexBStream adds them, so one that opens with two
          // zero bytes would still hold one.
          EXPECT_FALSE(nal.size() >= 3 && nal[0] == 0 && nal[1] == 0) << "start code left in";
        }
      }
      stream = annexBStream(pictures);
      break;
    case Container::Ivf:
      for (const Fragments& f : pictures) {
        // No VP8 piece may exceed 1430 bytes, the same limit as the MPEG-1 fragments.
        for (const Bytes& piece : f) EXPECT_LE(piece.size(), 1430u);
      }
      stream = ivfStream(pictures, c.width, c.height);
      break;
    case Container::Rfc2250: {
      // The RFC 2250 headers are checked first, because depacketising relies on them.
      for (size_t i = 0; i < pictures.size(); ++i) checkMpeg1Headers(pictures[i], static_cast<int>(i));
      const Depacketised d = depacketiseMpeg1(pictures);
      ASSERT_TRUE(d.error.empty()) << d.error;
      stream = d.stream;
      break;
    }
    case Container::Flv:
      stream = flvStream(pictures);
      break;
    case Container::Concatenated:
      stream = concatenated(pictures);
      break;
  }

  ScratchDir dir;
  const std::string file = dir.file("stream");
  writeFile(file, stream);
  std::string error;
  const std::vector<FrameFacts> facts = probeFrames(file, c.format, &error);
  // One frame per picture: the demuxer must find none dropped and none merged.
  ASSERT_EQ(facts.size(), static_cast<size_t>(kPictures)) << error;
  for (int i = 0; i < kPictures; ++i) {
    EXPECT_EQ(facts[i].width, c.width);
    EXPECT_EQ(facts[i].height, c.height);
  }
  EXPECT_TRUE(facts[0].key);
  // Only where a case declares followsPicType is a key frame demanded at the forced picture.
  if (c.followsPicType) {
    EXPECT_TRUE(facts[kForcedKey].key) << "picType 1 forces a key frame";
  }

  const std::vector<Bytes> decoded = decodeFrames(file, c.format, c.width, c.height, &error);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kPictures)) << error;
  // The lowest PSNR over all pictures is reported as a test property and on stdout.
  double lowest = 100;
  for (int i = 0; i < kPictures; ++i) {
    const double db = psnr(decoded[i].data(), sources[i].data(), sources[i].size());
    // Every decoded picture must reach 35 dB against its own source.
    EXPECT_GE(db, 35.0) << c.label << " picture " << i;
    lowest = std::min(lowest, db);
  }
  RecordProperty("lowest_psnr_db", std::to_string(lowest));
  std::cout << c.label << ": lowest PSNR " << lowest << " dB" << std::endl;
}

// PNG uses 160x120; every other case uses 320x240.
INSTANTIATE_TEST_SUITE_P(
    Codecs, WorkerRoundTrip,
    testing::Values(
        RoundTripCase{"FFmpegH264", "FFMPEG", "H264", 1, 320, 240, Container::AnnexB, "h264",
                      true, false},
        RoundTripCase{"OpenH264", "OPENH264", "H264", 2, 320, 240, Container::AnnexB, "h264",
                      true, false},
        RoundTripCase{"VP8", "FFMPEG", "VP8", 1, 320, 240, Container::Ivf, "ivf", true, false},
        RoundTripCase{"MPEG1", "FFMPEG", "MPEG1", 1, 320, 240, Container::Rfc2250, "mpegvideo",
                      true, false},
        RoundTripCase{"FLV1", "FFMPEG", "FLV1", 1, 320, 240, Container::Flv, "flv", true, true},
        RoundTripCase{"PNG", "FFMPEG", "PNG", 1, 160, 120, Container::Concatenated, "png_pipe",
                      true, true},
        RoundTripCase{"H263P", "FFMPEG", "H263P", 1, 320, 240, Container::Concatenated, "h263",
                      true, true}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.label); });

// ---- key-frame requests ---------------------------------------------------------------

// A receiver that lost pictures asks for a key frame (picType 1); its video
// stays broken until one comes, so each H.264 encoder makes that very picture
// an IDR picture, and no other before its own interval (60) is due.
class WorkerKeyFrames : public testing::TestWithParam<RoundTripCase> {};

TEST_P(WorkerKeyFrames, RequestsGiveIdrPicturesExactlyThere) {
  const RoundTripCase& c = GetParam();
  // The GOP is 60 and only 40 pictures are sent, so no interval key frame falls in range, and the
  // IDR pictures must be exactly the requested ones.
  const std::set<int> requests = {0, 5, 33};
  EncodeSession s;
  ASSERT_TRUE(s.started());
  const EncodeReply opened = s.open(c.codec, c.framework, c.width, c.height, 3000000, 60);
  ASSERT_TRUE(opened.success()) << opened.message();
  ASSERT_EQ(opened.flags(), c.family);
  std::set<int> idr;
  for (int i = 0; i < 40; ++i) {
    const int picType = requests.count(i) != 0 ? 1 : 0;
    const EncodeReply reply =
        s.encode(makePicture(c.width, c.height, i), c.width, c.height, picType, 3000 * i, 1000000);
    ASSERT_TRUE(reply.success()) << "picture " << i << ": " << reply.message();
    for (const Bytes& nal : s.fragments(reply)) {
      // A NAL unit's type is the low five bits of its first byte, which is the header because
      // start codes are absent; type 5 is an IDR slice.
      if (!nal.empty() && (nal[0] & 0x1f) == 5) idr.insert(i);
    }
  }
  EXPECT_EQ(idr, requests);
}

INSTANTIATE_TEST_SUITE_P(
    H264, WorkerKeyFrames,
    testing::Values(RoundTripCase{"FFmpegH264", "FFMPEG", "H264", 1, 320, 240, Container::AnnexB,
                                  "h264", true, false},
                    RoundTripCase{"OpenH264", "OPENH264", "H264", 2, 320, 240, Container::AnnexB,
                                  "h264", true, false}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.label); });

// ---- resolution changes -------------------------------------------------------------

struct ResolutionCase {
  const char* label;
  const char* framework;
  const char* codec;
  Container container;
  const char* format;
};

std::ostream& operator<<(std::ostream& os, const ResolutionCase& c) { return os << c.label; }

class WorkerResolution : public testing::TestWithParam<ResolutionCase> {};

TEST_P(WorkerResolution, StreamDecodesAtTheNewSizeFromTheNextKeyFrameOn) {
  const ResolutionCase& c = GetParam();
  EncodeSession s;
  ASSERT_TRUE(s.started());
  // The GOP of 300 is far beyond the 10 pictures, so the key frame at picture 5 must come from the
  // resolution change.
  ASSERT_TRUE(s.open(c.codec, c.framework, 320, 240, 2000000, 300).success());
  std::vector<Fragments> pictures;
  std::vector<Bytes> sources;
  for (int i = 0; i < 10; ++i) {
    const int w = i < 5 ? 320 : 176;
    const int h = i < 5 ? 240 : 144;
    if (i == 5) {
      // The change is requested before picture 5 is sent, so pictures 0 to 4 stay at 320x240 and 5
      // to 9 are 176x144.
      EXPECT_TRUE(s.call(protocol::makeEncodeResolution(s.id(), 176, 144)).success());
    }
    sources.push_back(makePicture(w, h, i));
    const EncodeReply reply = s.encode(sources.back(), w, h, 0, i, 4096);
    ASSERT_TRUE(reply.success()) << reply.message();
    pictures.push_back(s.fragments(reply));
  }
  const Bytes stream =
      c.container == Container::Ivf ? ivfStream(pictures, 320, 240) : annexBStream(pictures);
  ScratchDir dir;
  writeFile(dir.file("s"), stream);
  std::string error;
  const std::vector<FrameFacts> facts = probeFrames(dir.file("s"), c.format, &error);
  ASSERT_EQ(facts.size(), 10u) << error;
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(facts[i].width, i < 5 ? 320 : 176) << i;
    EXPECT_EQ(facts[i].height, i < 5 ? 240 : 144) << i;
  }
  EXPECT_TRUE(facts[5].key) << "the new size begins with a key frame";

  // The part after the change is a stream of its own at the new size.
  const std::vector<Fragments> tail(pictures.begin() + 5, pictures.end());
  writeFile(dir.file("tail"),
            c.container == Container::Ivf ? ivfStream(tail, 176, 144) : annexBStream(tail));
  const std::vector<Bytes> decoded = decodeFrames(dir.file("tail"), c.format, 176, 144, &error);
  ASSERT_EQ(decoded.size(), 5u) << error;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(psnr(decoded[i].data(), sources[5 + i].data(), sources[5 + i].size()), 35.0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, WorkerResolution,
    testing::Values(ResolutionCase{"FFmpegH264", "FFMPEG", "H264", Container::AnnexB, "h264"},
                    ResolutionCase{"OpenH264", "OPENH264", "H264", Container::AnnexB, "h264"},
                    ResolutionCase{"VP8", "FFMPEG", "VP8", Container::Ivf, "ivf"}),
    [](const testing::TestParamInfo<ResolutionCase>& info) {
      return std::string(info.param.label);
    });

// ---- framework choice ---------------------------------------------------------------

struct OpenCase {
  const char* label;
  const char* framework;
  const char* codec;
  int width;
  bool success;
  int flags;            // when success
  const char* message;  // when not
};

std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.label; }

class WorkerOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(WorkerOpen, ChoosesTheFamilyAndReportsIt) {
  const OpenCase& c = GetParam();
  EncodeSession s;
  ASSERT_TRUE(s.started());
  // Height is fixed at 240; the cases vary only width, where 0 and 321 are meant to fail.
  const EncodeReply reply = s.open(c.codec, c.framework, c.width, 240);
  EXPECT_EQ(reply.success(), c.success) << reply.message();
  if (c.success) {
    EXPECT_EQ(reply.flags(), c.flags);
    // The session encodes with what it reported.
    const EncodeReply encoded = s.encode(makePicture(c.width, 240, 0), c.width, 240, 0, 0, 64);
    EXPECT_TRUE(encoded.success()) << encoded.message();
    EXPECT_GT(encoded.totalsize(), 0);
  } else {
    // The fixed message first; the back end's reason may follow it.
    EXPECT_EQ(reply.message().rfind(c.message, 0), 0u) << reply.message();
  }
}

// These expect a machine without a usable GPU encoder (the CUDA cases fall
// back); elsewhere the GPU would simply be chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerOpen,
    testing::Values(
        OpenCase{"CudaFallsBackToOpenH264", "CUDA,OPENH264", "H264", 320, true, 2, ""},
        OpenCase{"CudaFallsBackToFFmpeg", "CUDA", "H264", 320, true, 1, ""},
        OpenCase{"CudaWithEmptyPiecesFallsBackToOpenH264", ",CUDA,,OPENH264", "H264", 320, true,
                 2, ""},
        OpenCase{"CudaFallbackThatCannotOpen", "CUDA", "H264", 0, false, 0,
                 "Can not open encoder"},
        OpenCase{"OtherFrameworkIsFFmpeg", "X264", "H264", 320, true, 1, ""},
        OpenCase{"EmptyFrameworkIsFFmpeg", "", "H264", 320, true, 1, ""},
        OpenCase{"OpenH264OnlyForH264", "OPENH264", "VP8", 320, true, 1, ""},
        OpenCase{"FrameworkIsCaseSensitive", "openh264", "H264", 320, true, 1, ""},
        OpenCase{"UnknownCodec", "FFMPEG", "NOPE", 320, false, 0, "Can not open encoder"},
        OpenCase{"OddSizeH264SaysWhy", "FFMPEG", "H264", 321, false, 0,
                 "Can not open encoder: H.264 needs an even picture size, not 321x240"},
        OpenCase{"OpenH264ThatCannotOpen", "OPENH264", "H264", 0, false, 0,
                 "Can not open encoder"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

TEST(WorkerEncode, SecondOpenReplacesTheEncoder) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  // The first open uses OpenH264 (flags 2); the second must replace it with an FFmpeg VP8 encoder
  // (flags 1) at a new size.
  ASSERT_EQ(s.open("H264", "OPENH264", 320, 240).flags(), 2);
  const EncodeReply reopened = s.open("VP8", "FFMPEG", 176, 144);
  ASSERT_TRUE(reopened.success());
  EXPECT_EQ(reopened.flags(), 1);
  const EncodeReply reply = s.encode(makePicture(176, 144, 0), 176, 144, 0, 0, 100);
  ASSERT_TRUE(reply.success());
  // A VP8 key frame begins with the frame tag and the start code 9d 01 2a.
  const Fragments f = s.fragments(reply);
  ASSERT_FALSE(f.empty());
  ASSERT_GE(f[0].size(), 6u);
  // The VP8 frame tag fills bytes 0 to 2, so the start code sits at bytes 3 to 5.
  EXPECT_EQ(f[0][3], 0x9d);
  EXPECT_EQ(f[0][4], 0x01);
  EXPECT_EQ(f[0][5], 0x2a);
}

// ---- error paths --------------------------------------------------------------------

struct BadRequestCase {
  const char* label;
  int offset;
  int size;
  int width, height;
  const char* messagePart;
};

std::ostream& operator<<(std::ostream& os, const BadRequestCase& c) { return os << c.label; }

class WorkerBadRequest : public testing::TestWithParam<BadRequestCase> {};

TEST_P(WorkerBadRequest, GetsOneFailureReplyAndTheNextRequestWorks) {
  const BadRequestCase& c = GetParam();
  EncodeSession s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.open("H264", "FFMPEG", 320, 240).success());
  const Bytes good = makePicture(320, 240, 0);
  // A valid picture is placed at 2000000 beforehand, so the request after the bad one can succeed.
  std::memcpy(s.area() + 2000000, good.data(), good.size());

  const EncodeReply bad =
      s.call(protocol::makeEncodeRequest(s.id(), c.offset, c.size, c.width, c.height, 0, 0));
  EXPECT_FALSE(bad.success());
  EXPECT_NE(bad.message().find(c.messagePart), std::string::npos) << bad.message();
  // A failure reply must not report output.
  EXPECT_EQ(bad.totalsize(), 0);
  EXPECT_EQ(bad.sizes_size(), 0);

  // The same session must still encode after the refusal.
  const EncodeReply next = s.encode(good, 320, 240, 0, 1, 2000000);
  EXPECT_TRUE(next.success()) << next.message();
  EXPECT_GT(next.totalsize(), 0);
}

// 115200 is 320*240*3/2, one YUV 4:2:0 picture. Starting at kAreaSize - 115199, the picture ends
// one byte past the area. 2147483647 is the largest int, so offset plus size would overflow.
// 320*240 covers luma only. 100000x100000 is 10^10 pixels, beyond 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerBadRequest,
    testing::Values(
        BadRequestCase{"NegativeOffset", -1, 115200, 320, 240, "out of bounds"},
        BadRequestCase{"OffsetPastTheArea", kAreaSize, 115200, 320, 240, "out of bounds"},
        BadRequestCase{"PictureReachesPastTheArea", kAreaSize - 115199, 115200, 320, 240,
                       "out of bounds"},
        BadRequestCase{"HugeSize", 0, 2147483647, 320, 240, "out of bounds"},
        BadRequestCase{"NegativeSize", 100, -115200, 320, 240, "out of bounds"},
        BadRequestCase{"SizeTooSmallForWidthTimesHeight", 2000000, 320 * 240, 320, 240,
                       "too small"},
        BadRequestCase{"ZeroWidth", 2000000, 115200, 0, 240, "Invalid picture size"},
        BadRequestCase{"HugeDimensions", 2000000, 115200, 100000, 100000, "Invalid picture size"}),
    [](const testing::TestParamInfo<BadRequestCase>& info) {
      return std::string(info.param.label);
    });

struct RefusedCase {
  const char* label;
  const char* framework;
  int width, height;  // a size the encoder cannot take
  const char* messagePart;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.label; }

class WorkerRefusedPicture : public testing::TestWithParam<RefusedCase> {};

// The request itself is well formed; the encoder cannot take the picture.
TEST_P(WorkerRefusedPicture, RefusalIsNotReportedAsSuccess) {
  const RefusedCase& c = GetParam();
  EncodeSession s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.open("H264", c.framework, 320, 240).success());
  // The request is in bounds, but the picture is 321x241 for an encoder opened at 320x240.
  const EncodeReply refused = s.encode(makePicture(c.width, c.height, 0), c.width, c.height, 0, 0, 0);
  EXPECT_FALSE(refused.success());
  EXPECT_NE(refused.message().find(c.messagePart), std::string::npos) << refused.message();
  EXPECT_EQ(refused.sizes_size(), 0);
  // After the refusal, a picture of the opened size must still go through.
  EXPECT_TRUE(s.encode(makePicture(320, 240, 1), 320, 240, 0, 1, 0).success());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerRefusedPicture,
    testing::Values(RefusedCase{"OpenH264OddSize", "OPENH264", 321, 241, "even"},
                    RefusedCase{"X264OddSize", "FFMPEG", 321, 241, "refused"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST(WorkerEncode, EncodeBeforeAnyOpenIsRefused) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  // Nothing is open yet, so the encode must fail with a message, and a later open must still work.
  const EncodeReply reply = s.encode(makePicture(320, 240, 0), 320, 240, 0, 0, 0);
  EXPECT_FALSE(reply.success());
  EXPECT_FALSE(reply.message().empty());
  EXPECT_TRUE(s.open("H264", "FFMPEG", 320, 240).success());
}

TEST(WorkerEncode, RequestsAfterAFailedOpenAreRefusedUntilAnOpenSucceeds) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  // The failed open leaves no encoder, so encode and resolution requests are refused until an open
  // succeeds.
  EXPECT_FALSE(s.open("NOPE", "FFMPEG", 320, 240).success());
  EXPECT_FALSE(s.encode(makePicture(320, 240, 0), 320, 240, 0, 0, 0).success());
  EXPECT_FALSE(s.call(protocol::makeEncodeResolution(s.id(), 176, 144)).success());
  ASSERT_TRUE(s.open("H264", "FFMPEG", 320, 240).success());
  EXPECT_TRUE(s.encode(makePicture(320, 240, 0), 320, 240, 0, 0, 0).success());
}

// An open in a session without an area fails and says why, rather than
// succeeding and failing every picture after it.
TEST(WorkerEncode, SessionWithoutAnAreaRefusesTheOpenWithTheReason) {
  testsupport::WorkerOptions options;
  // The worker is started without an area, so the open must fail and name the missing /dev/shm
  // path.
  options.createShm = false;
  WorkerProcess worker(testsupport::uniqueSessionId(), options);
  ASSERT_TRUE(worker.start());
  const std::string id = worker.sessionId();
  const auto opened =
      worker.call(testsupport::encodeOpen(id, "H264", "FFMPEG", 320, 240, 1000000, 30));
  ASSERT_TRUE(opened);
  const EncodeReply& open = opened->encode().reply();
  EXPECT_FALSE(open.success());
  EXPECT_EQ(open.message(), "Shared memory failed: /dev/shm/" + id + " No such file or directory");
  const auto encoded = worker.call(protocol::makeEncodeRequest(id, 0, 115200, 320, 240, 0, 0));
  ASSERT_TRUE(encoded);
  EXPECT_FALSE(encoded->encode().reply().success());
  EXPECT_FALSE(encoded->encode().reply().message().empty());
  // The close is still answered, and the worker must exit with status 0.
  ASSERT_TRUE(worker.call(protocol::makeEncodeClose(id)));
  EXPECT_EQ(worker.waitExit(10000), 0);
}

TEST(WorkerEncode, InvalidResolutionIsRefusedAndTheSessionGoesOn) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.open("H264", "FFMPEG", 320, 240).success());
  // Zero and negative dimensions must be refused without ending the session.
  const EncodeReply refused = s.call(protocol::makeEncodeResolution(s.id(), 0, -5));
  EXPECT_FALSE(refused.success());
  EXPECT_FALSE(refused.message().empty());
  EXPECT_TRUE(s.encode(makePicture(320, 240, 0), 320, 240, 0, 0, 0).success());
}

TEST(WorkerEncode, ReplyMemberIsAnUnknownPacket) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  TranscoderMessage m;
  m.set_id(s.id());
  // A message that carries only an encode reply is not a request; the worker answers with a
  // failure that begins with its unknown-packet text.
  m.mutable_encode()->mutable_reply()->set_success(true);
  const EncodeReply reply = s.call(m);
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message().rfind("Unknow packet receive: ", 0), 0u) << reply.message();
}

TEST(WorkerEncode, OutputThatWouldNotFitTheAreaIsRefusedAndNothingIsWritten) {
  // PNG of noise does not compress: 2048x1536 RGB is about 9.4 MB, nearly
  // twice the area, from a 4.7 MB input that fits.
  constexpr int w = 2048, h = 1536;
  EncodeSession s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.open("PNG", "FFMPEG", w, h).success());
  // yuv420Size(2048, 1536) is 3145728 + 2 * 786432 = 4718592 bytes.
  Bytes noise(static_cast<size_t>(media::yuv420Size(w, h)));
  std::mt19937 random(7);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  const int offset = 100000;
  std::memcpy(s.area() + offset, noise.data(), noise.size());
  // The bytes before the input are marked with 0xAB, so any output written from byte 0 would show.
  std::memset(s.area(), 0xAB, offset);

  const EncodeReply reply = s.call(
      protocol::makeEncodeRequest(s.id(), offset, static_cast<int>(noise.size()), w, h, 0, 0));
  EXPECT_FALSE(reply.success());
  EXPECT_NE(reply.message().find("does not fit"), std::string::npos) << reply.message();
  EXPECT_EQ(reply.sizes_size(), 0);
  // Nothing was laid out: the bytes before the input are untouched.
  EXPECT_EQ(s.area()[0], 0xAB);
  EXPECT_EQ(s.area()[offset - 1], 0xAB);

  // A picture that compresses (flat grey) still goes through.
  const EncodeReply next =
      s.encode(Bytes(static_cast<size_t>(media::yuv420Size(w, h)), 128), w, h, 0, 1, offset);
  EXPECT_TRUE(next.success()) << next.message();
  EXPECT_GT(next.totalsize(), 0);
  EXPECT_LT(next.totalsize(), kAreaSize);
}

// With an encoder open and used, a close still ends the worker cleanly; the
// area stays for the router to remove (the worker never removes it).
TEST(WorkerEncode, CloseAfterEncodingEndsTheWorkerAndLeavesTheArea) {
  EncodeSession s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.open("H264", "FFMPEG", 320, 240).success());
  ASSERT_TRUE(s.encode(makePicture(320, 240, 0), 320, 240, 0, 0, 0).success());
  const EncodeReply closed = s.call(protocol::makeEncodeClose(s.id()));
  EXPECT_TRUE(closed.success());
  EXPECT_EQ(s.worker().waitExit(10000), 0);
  // The worker has exited, yet stat must still find its area file.
  struct stat st {};
  EXPECT_EQ(stat(s.worker().shm()->path().c_str(), &st), 0) << "the worker left its area";
}

}  // namespace
