// The encoder classes driven directly, as the worker drives them, over a real
// shared-memory area: fragment rules, key frames, size changes, bad input,
// and encoders whose back end does not open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CudaEncoder.h"
#include "EncodeMedia.h"
#include "FFmpegEncoder.h"
#include "OpenH264Encoder.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"
#include "gpuenc_layer.h"
#include "media_limits.h"

using namespace encodetest;

namespace {

// Where pictures are put in the area: anywhere but byte 0, like the core.
constexpr int kInputOffset = 12345;

// Builds an open record at 30/1 pictures per second. The value-initialised struct leaves every
// other field zero, so tests set extras such as sliceSize, resample or debug afterwards.
EncodeOpenStruct openRecord(const char* codec, int width, int height, int bitRate, int gopSize) {
  EncodeOpenStruct open{};
  open.nominator = 30;
  open.denominator = 1;
  open.width = width;
  open.height = height;
  open.bitRate = bitRate;
  open.gopSize = gopSize;
  open.codec = codec;
  return open;
}

// An encoder of `family` over `area`, as the worker builds it.
std::unique_ptr<AbstractEncoder> makeEncoder(CodecFamily family, std::shared_ptr<ShmArea> area) {
  // Maps a family to its encoder class. kFamilyFFmpeg breaks out of the switch and, like any value
  // the switch does not list, gets an FFmpegEncoder.
  const std::string name = "encoder-test";
  switch (family) {
    case kFamilyOpenH264:
      return std::make_unique<OpenH264Encoder>(name, std::move(area));
    case kFamilyCuda:
      return std::make_unique<CudaEncoder>(name, std::move(area));
    case kFamilyFFmpeg:
      break;
  }
  return std::make_unique<FFmpegEncoder>(name, std::move(area));
}

// One encoder of a family over its own /dev/shm area.
class Session {
 public:
  // Creates a fresh shared-memory area under a unique session id, so tests never share one. A
  // failed create is recorded as a test failure, but the encoder is still built.
  explicit Session(CodecFamily family) {
    std::string error;
    shm_ = ShmArea::create(*SessionId::parse(testsupport::uniqueSessionId()), &error);
    if (!shm_) ADD_FAILURE() << error;
    encoder_ = makeEncoder(family, shm_);
  }
  // The encoder is destroyed before the area's name is unlinked, so it stops using the mapping
  // first and each test leaves no area name behind.
  ~Session() {
    encoder_->destroy();
    if (shm_) shm_->unlink();
  }

  AbstractEncoder& encoder() { return *encoder_; }
  // Returns the base the encoder itself maps, so bytes written through it are the bytes the
  // encoder reads.
  unsigned char* area() { return encoder_->getShmArea(); }

  // Copies `picture` into the area and encodes it; returns the fragments
  // (copied out before release, as callers must).
  Fragments encode(const Bytes& picture, int width, int height, int picType = 0, long pts = 0,
                   EncodeResult* resultOut = nullptr) {
    // The picture goes to kInputOffset rather than byte 0, so an encoder that ignored the offset
    // would read the wrong bytes and the tests would notice.
    std::memcpy(area() + kInputOffset, picture.data(), picture.size());
    EncodeResult result{};
    encoder_->encode(area(), kInputOffset, static_cast<int>(picture.size()), pts, width, height,
                     picType, &result, nullptr);
    // Fragments are copied out before release runs, because release may free the packet or buffers
    // the entries point into. A result handed back through resultOut is only read for its scalar
    // fields such as timestamp and flags.
    Fragments out;
    for (int i = 0; i < result.fragments.count; ++i) {
      const FragmentEntry& e = result.fragments.entries[i];
      out.emplace_back(e.data, e.data + e.size);
    }
    if (resultOut != nullptr) *resultOut = result;
    // release stays null when nothing was produced (see the bad-input tests), so it is called only
    // when set.
    if (result.release != nullptr) result.release(&result);
    return out;
  }

 private:
  std::shared_ptr<ShmArea> shm_;
  std::unique_ptr<AbstractEncoder> encoder_;
};

// True when any fragment's low five header bits match. In H.264, 7, 8 and 5 are the sequence
// parameter set, the picture parameter set and the IDR slice.
bool hasNal(const Fragments& f, int type) {
  for (const Bytes& nal : f) {
    if (nalType(nal) == type) return true;
  }
  return false;
}

}  // namespace

// ---- H.264 NAL units --------------------------------------------------------------

struct H264Case {
  const char* label;
  CodecFamily family;
};

std::ostream& operator<<(std::ostream& os, const H264Case& c) { return os << c.label; }

class H264Nals : public testing::TestWithParam<H264Case> {};

// Runs eight pictures at gop 30 with pts i * 33. Every call must return NAL units at once, none
// starting with a start code, each with forbidden_zero_bit clear and a known type.
TEST_P(H264Nals, CarryNoStartCodeAndSaneTypes) {
  Session s(GetParam().family);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  s.encoder().init(&open);
  ASSERT_TRUE(s.encoder().isOpen());
  for (int i = 0; i < 8; ++i) {
    const Fragments f = s.encode(makePicture(320, 240, i), 320, 240, 0, i * 33);
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_FALSE(f.empty()) << "real-time: every picture gives output at once";
    for (const Bytes& nal : f) {
      // Two bytes are needed to test for a leading 00 00 prefix.
      ASSERT_GE(nal.size(), 2u);
      EXPECT_FALSE(nal[0] == 0 && nal[1] == 0) << "NAL unit begins with a start code";
      EXPECT_EQ(nal[0] & 0x80, 0) << "forbidden_zero_bit";
      const int type = nalType(nal);
      // Accepted types are 1 (non-IDR slice), 5 (IDR slice), 6 (SEI), 7 (SPS), 8 (PPS) and 9
      // (access unit delimiter).
      EXPECT_TRUE(type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9)
          << "type " << type;
    }
    // The first picture must be self-contained: parameter sets plus an IDR slice. With gop 30,
    // pictures 1 to 7 must hold only non-IDR slices.
    if (i == 0) {
      EXPECT_TRUE(hasNal(f, 7));
      EXPECT_TRUE(hasNal(f, 8));
      EXPECT_TRUE(hasNal(f, 5));
    } else {
      EXPECT_FALSE(hasNal(f, 5)) << "no key frame was due";
      EXPECT_TRUE(hasNal(f, 1));
    }
  }
}

// Runs the NAL checks for the FFmpeg and OpenH264 families, with the label as the test name
// suffix.
INSTANTIATE_TEST_SUITE_P(Families, H264Nals,
                         testing::Values(H264Case{"FFmpeg", kFamilyFFmpeg},
                                         H264Case{"OpenH264", kFamilyOpenH264}),
                         [](const testing::TestParamInfo<H264Case>& info) {
                           return std::string(info.param.label);
                         });

TEST(FFmpegEncoder, PicType1ForcesAKeyFrameWithParameterSets) {
  Session s(kFamilyFFmpeg);
  // With gop 250 the schedule cannot produce a key frame within 12 pictures. So only picture 0 and
  // the forced picture 7 may carry type 5.
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 250);
  s.encoder().init(&open);
  for (int i = 0; i < 12; ++i) {
    const int picType = (i == 7) ? 1 : 0;
    const Fragments f = s.encode(makePicture(320, 240, i), 320, 240, picType, i);
    const bool key = hasNal(f, 5);
    EXPECT_EQ(key, i == 0 || i == 7) << "picture " << i;
    // A forced key frame must also repeat SPS and PPS, so decoding can start there.
    if (i == 7) {
      EXPECT_TRUE(hasNal(f, 7));
      EXPECT_TRUE(hasNal(f, 8));
    }
  }
}

struct KeyCase {
  const char* codec;
  int width, height;
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.codec; }

class ForcedKeyFrame : public testing::TestWithParam<KeyCase> {};

// Every FFmpeg codec honours a requested key frame; ffprobe is the judge.
TEST_P(ForcedKeyFrame, PicType1GivesAKeyFrame) {
  const KeyCase& c = GetParam();
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord(c.codec, c.width, c.height, 1500000, 250);
  s.encoder().init(&open);
  std::vector<Fragments> pictures;
  for (int i = 0; i < 10; ++i) {
    pictures.push_back(s.encode(makePicture(c.width, c.height, i), c.width, c.height,
                                i == 6 ? 1 : 0, i));
  }
  ScratchDir dir;
  std::string format;
  Bytes stream;
  const std::string codec = c.codec;
  // Each codec is rebuilt into something ffmpeg can demux. VP8 goes into IVF, MPEG-1 has its RFC
  // 2250 headers stripped, FLV1 goes into FLV, and H.263 / H.263+ become concatenated whole frames
  // for the h263 demuxer.
  if (codec == "VP8") {
    stream = ivfStream(pictures, c.width, c.height);
    format = "ivf";
  } else if (codec == "MPEG1") {
    stream = depacketiseMpeg1(pictures).stream;
    format = "mpegvideo";
  } else if (codec == "FLV1") {
    stream = flvStream(pictures);
    format = "flv";
  } else {
    stream = concatenated(pictures);
    format = "h263";
  }
  writeFile(dir.file("s"), stream);
  std::string error;
  const std::vector<FrameFacts> frames = probeFrames(dir.file("s"), format, &error);
  // All ten pictures must decode, or frame indices would not line up with call indices.
  ASSERT_EQ(frames.size(), 10u) << error;
  EXPECT_TRUE(frames[6].key || frames[6].pictType == "I") << c.codec;
  // Frame 5 must not be a key frame, which shows the key at 6 comes from picType 1 and not from
  // every frame being intra.
  EXPECT_FALSE(frames[5].key) << c.codec;
}

// H263 runs at 352x288, because H.263 only accepts a fixed set of picture sizes (see
// SettingsTheCodecRefusesThrowCanNotOpenEncoder).
INSTANTIATE_TEST_SUITE_P(Codecs, ForcedKeyFrame,
                         testing::Values(KeyCase{"VP8", 320, 240}, KeyCase{"MPEG1", 320, 240},
                                         KeyCase{"FLV1", 320, 240}, KeyCase{"H263P", 320, 240},
                                         KeyCase{"H263", 352, 288}),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.codec);
                         });

// Key frames come on the encoder's own schedule and whenever the caller asks
// (picType 1), without moving the schedule.
TEST(OpenH264Encoder, KeyFrameEveryGopSizeCallsAndWhenAsked) {
  Session s(kFamilyOpenH264);
  // With gop 5 and requests at calls 3 and 7, the expected keys are calls 0, 3, 5, 7 and 10. Call
  // 5 staying a key after the request at 3 shows that a request does not restart the count.
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 5);
  s.encoder().init(&open);
  for (int i = 0; i < 12; ++i) {
    const bool asked = i == 3 || i == 7;
    const Fragments f = s.encode(makePicture(320, 240, i), 320, 240, asked ? 1 : 0, i);
    EXPECT_EQ(hasNal(f, 5), i % 5 == 0 || asked) << "call " << i;
  }
}

TEST(OpenH264Encoder, GopSizeZeroMakesEveryCallAKeyFrame) {
  Session s(kFamilyOpenH264);
  // With gop 0, every one of the four calls must contain an IDR slice.
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 0);
  s.encoder().init(&open);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(hasNal(s.encode(makePicture(320, 240, i), 320, 240, 0, i), 5)) << "call " << i;
  }
}

TEST(OpenH264Encoder, RefusedPictureDoesNotAdvanceTheSchedule) {
  Session s(kFamilyOpenH264);
  // With gop 3, only accepted pictures count. Pictures 0 and 1 are counts 0 and 1, and the
  // 100-byte input is refused because it needs 115200 bytes. Picture 2 is count 2, and picture 3
  // is count 3, which is 0 mod 3, so it is a key. Had the refusal counted, picture 2 would have
  // been the key.
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 3);
  s.encoder().init(&open);
  EXPECT_TRUE(hasNal(s.encode(makePicture(320, 240, 0), 320, 240), 5));
  EXPECT_FALSE(hasNal(s.encode(makePicture(320, 240, 1), 320, 240), 5));
  // Refused: too small for its size. Not counted.
  EXPECT_TRUE(s.encode(Bytes(100, 0), 320, 240).empty());
  EXPECT_FALSE(hasNal(s.encode(makePicture(320, 240, 2), 320, 240), 5));
  EXPECT_TRUE(hasNal(s.encode(makePicture(320, 240, 3), 320, 240), 5));
}

TEST(OpenH264Encoder, ResultTimesAreThePts) {
  Session s(kFamilyOpenH264);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  s.encoder().init(&open);
  EncodeResult r{};
  // pts 90000 must come back unchanged as both timestamp and syncTime, with flags zero.
  s.encode(makePicture(320, 240, 0), 320, 240, 0, 90000, &r);
  EXPECT_EQ(r.timestamp, 90000);
  EXPECT_EQ(r.syncTime, 90000);
  EXPECT_EQ(r.flags, 0);
}

// ---- one shared suite over the FFmpeg codecs -------------------------------------------

struct CodecCase {
  const char* codec;
  int width, height;
  bool wholeFrames;  // one fragment per picture
};

std::ostream& operator<<(std::ostream& os, const CodecCase& c) { return os << c.codec; }

class FFmpegCodecs : public testing::TestWithParam<CodecCase> {};

TEST_P(FFmpegCodecs, OnePictureInGivesOutputAtOnceWithTheCallersTimes) {
  const CodecCase& c = GetParam();
  Session s(kFamilyFFmpeg);
  // Five pictures at pts 1000, 1040, ... 1160. Each call must return output for its own picture,
  // stamped with its own pts, so an encoder that buffers pictures fails here.
  EncodeOpenStruct open = openRecord(c.codec, c.width, c.height, 2000000, 30);
  s.encoder().init(&open);
  EXPECT_EQ(s.encoder().getType(), kFamilyFFmpeg);
  for (int i = 0; i < 5; ++i) {
    EncodeResult r{};
    const Fragments f = s.encode(makePicture(c.width, c.height, i), c.width, c.height, 0,
                                 1000 + 40 * i, &r);
    ASSERT_FALSE(f.empty()) << c.codec << " picture " << i;
    // wholeFrames codecs give exactly one fragment per picture. The others may split into NAL
    // units or pieces.
    if (c.wholeFrames) {
      EXPECT_EQ(f.size(), 1u) << c.codec;
    }
    EXPECT_EQ(r.timestamp, 1000 + 40 * i);
    EXPECT_EQ(r.syncTime, 1000 + 40 * i);
    EXPECT_EQ(r.flags, 0);
  }
}

TEST_P(FFmpegCodecs, RepeatedTimeStampsStillEncode) {
  // Some FFmpeg encoders refuse a picture whose time stamp does not grow;
  // the core's time codes are not ours to police.
  const CodecCase& c = GetParam();
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord(c.codec, c.width, c.height, 2000000, 30);
  s.encoder().init(&open);
  // All three calls share pts 7, and each must still produce output.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.encode(makePicture(c.width, c.height, i), c.width, c.height, 0, 7).empty())
        << c.codec << " picture " << i;
  }
}

// H263 uses 352x288 to meet its fixed sizes, and PNG runs at 160x120.
INSTANTIATE_TEST_SUITE_P(Codecs, FFmpegCodecs,
                         testing::Values(CodecCase{"H264", 320, 240, false},
                                         CodecCase{"VP8", 320, 240, false},
                                         CodecCase{"MPEG1", 320, 240, false},
                                         CodecCase{"FLV1", 320, 240, true},
                                         CodecCase{"PNG", 160, 120, true},
                                         CodecCase{"H263", 352, 288, true},
                                         CodecCase{"H263P", 320, 240, true}),
                         [](const testing::TestParamInfo<CodecCase>& info) {
                           return std::string(info.param.codec);
                         });

TEST(FFmpegEncoder, H264EncodesEachPictureAsItStoodDuringItsCall) {
  // The encoder reads the caller's picture in place; once a call returns the
  // area is the caller's again. Scribbling over it after every call must not
  // reach the stream: each decoded picture matches its own input.
  constexpr int kWidth = 320, kHeight = 240, kPictures = 8;
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H264", kWidth, kHeight, 4000000, 30);
  s.encoder().init(&open);
  std::vector<Fragments> pictures;
  std::vector<Bytes> inputs;
  // The indices i * 7 make successive inputs differ widely, and the memset zeros each input once
  // its call has returned. Had the encoder read the area later, it would have encoded the zeroed
  // bytes and the PSNR check would fail.
  for (int i = 0; i < kPictures; ++i) {
    inputs.push_back(makePicture(kWidth, kHeight, i * 7));
    pictures.push_back(s.encode(inputs.back(), kWidth, kHeight));
    ASSERT_FALSE(pictures.back().empty()) << "picture " << i;
    std::memset(s.area() + kInputOffset, 0, inputs.back().size());
  }
  ScratchDir dir;
  // annexBStream puts four-byte start codes back, so ffmpeg's h264 demuxer can read the fragments.
  writeFile(dir.file("out.h264"), annexBStream(pictures));
  std::string error;
  const std::vector<Bytes> decoded = decodeFrames(dir.file("out.h264"), "h264", kWidth, kHeight, &error);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kPictures)) << error;
  for (int i = 0; i < kPictures; ++i) {
    // Each decoded picture is compared with its own input, where identical bytes would give 100.
    EXPECT_GT(psnr(decoded[i].data(), inputs[i].data(), inputs[i].size()), 30.0) << "picture " << i;
  }
}

TEST(FFmpegEncoder, H263PicturesAreHandedOnNotDropped) {
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H263", 176, 144, 500000, 30);
  s.encoder().init(&open);
  // A 176x144 picture must come back as exactly one fragment, starting with the H.263 picture
  // start code.
  const Fragments f = s.encode(makePicture(176, 144, 0), 176, 144);
  ASSERT_EQ(f.size(), 1u);
  // H.263 picture start code: 0000 0000 0000 0000 1000 00.
  ASSERT_GE(f[0].size(), 3u);
  EXPECT_EQ(f[0][0], 0);
  EXPECT_EQ(f[0][1], 0);
  // The mask 0xFC keeps the top six bits of the third byte, which must be 100000 to complete the
  // 22-bit picture start code.
  EXPECT_EQ(f[0][2] & 0xFC, 0x80);
}

TEST(FFmpegEncoder, Vp8PiecesNeverExceedTheSliceSize) {
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("VP8", 320, 240, 3000000, 30);
  // sliceSize 500 caps each VP8 piece. Every piece but the last must be exactly 500 bytes, and
  // ivfStream joins them back so ffmpeg can decode all six frames.
  open.sliceSize = 500;
  s.encoder().init(&open);
  std::vector<Fragments> pictures;
  for (int i = 0; i < 6; ++i) pictures.push_back(s.encode(makePicture(320, 240, i), 320, 240));
  // The first picture must span several pieces, so the cutting is actually exercised.
  ASSERT_GT(pictures[0].size(), 1u) << "a key frame at this rate spans several pieces";
  for (const Fragments& f : pictures) {
    for (size_t k = 0; k < f.size(); ++k) {
      EXPECT_LE(f[k].size(), 500u);
      if (k + 1 < f.size()) {
        EXPECT_EQ(f[k].size(), 500u) << "only the last piece is short";
      }
    }
  }
  ScratchDir dir;
  writeFile(dir.file("s.ivf"), ivfStream(pictures, 320, 240));
  EXPECT_EQ(decodeFrames(dir.file("s.ivf"), "ivf", 320, 240).size(), 6u);
}

TEST(FFmpegEncoder, SliceSizeLimitsH264NalUnits) {
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 3000000, 30);
  // sliceSize 800 bounds each IDR slice NAL unit to 800 bytes. More than one slice shows the limit
  // split the picture rather than the picture simply fitting.
  open.sliceSize = 800;
  s.encoder().init(&open);
  const Fragments f = s.encode(makePicture(320, 240, 0), 320, 240);
  int slices = 0;
  for (const Bytes& nal : f) {
    if (nalType(nal) == 5) {
      ++slices;
      EXPECT_LE(nal.size(), 800u);
    }
  }
  EXPECT_GT(slices, 1);
}

// ---- size changes ----------------------------------------------------------------

TEST(FFmpegEncoder, SetResolutionStartsAKeyFrameAtTheNewSize) {
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 250);
  s.encoder().init(&open);
  std::vector<Fragments> pictures;
  for (int i = 0; i < 4; ++i) pictures.push_back(s.encode(makePicture(320, 240, i), 320, 240));
  // The size changes between pictures 3 and 4. Picture 4 must restart with SPS and an IDR slice,
  // and ffprobe must report 176x144 from frame 4 on.
  s.encoder().setResolution(176, 144);
  for (int i = 4; i < 8; ++i) pictures.push_back(s.encode(makePicture(176, 144, i), 176, 144));
  EXPECT_TRUE(hasNal(pictures[4], 7));
  EXPECT_TRUE(hasNal(pictures[4], 5));

  ScratchDir dir;
  writeFile(dir.file("s.h264"), annexBStream(pictures));
  const std::vector<FrameFacts> frames = probeFrames(dir.file("s.h264"), "h264");
  ASSERT_EQ(frames.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(frames[i].width, i < 4 ? 320 : 176) << i;
    EXPECT_EQ(frames[i].height, i < 4 ? 240 : 144) << i;
  }
}

struct SizeChangeCase {
  const char* label;
  CodecFamily family;
  const char* codec;
  const char* format;
  bool resample;
};

std::ostream& operator<<(std::ostream& os, const SizeChangeCase& c) { return os << c.label; }

class InputSizeChange : public testing::TestWithParam<SizeChangeCase> {};

// Pictures of another size than the configured one: with resample they are
// scaled to the configured size, without it the encoder follows the input.
TEST_P(InputSizeChange, StreamFollowsTheRule) {
  const SizeChangeCase& c = GetParam();
  Session s(c.family);
  // Opens at 320x240, then feeds three pictures at that size and three at 160x128.
  EncodeOpenStruct open = openRecord(c.codec, 320, 240, 1500000, 250);
  open.resample = c.resample;
  s.encoder().init(&open);
  std::vector<Fragments> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(s.encode(makePicture(320, 240, i), 320, 240));
  for (int i = 3; i < 6; ++i) pictures.push_back(s.encode(makePicture(160, 128, i), 160, 128));
  for (const Fragments& f : pictures) ASSERT_FALSE(f.empty());

  ScratchDir dir;
  const std::string codec = c.codec;
  // The IVF header says 320x240 either way. The expected sizes rest on what ffprobe reports for
  // each frame.
  const Bytes stream =
      codec == "VP8" ? ivfStream(pictures, 320, 240) : annexBStream(pictures);
  writeFile(dir.file("s"), stream);
  const std::vector<FrameFacts> frames = probeFrames(dir.file("s"), c.format);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // With resample, all six frames are 320x240. Without it, frames 0-2 are 320x240, frames 3-5
    // are 160x128, and frame 3 must be a key frame.
    const bool scaled = c.resample || i < 3;
    EXPECT_EQ(frames[i].width, scaled ? 320 : 160) << i;
    EXPECT_EQ(frames[i].height, scaled ? 240 : 128) << i;
  }
  if (!c.resample) {
    EXPECT_TRUE(frames[3].key) << "the new size starts with a key frame";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputSizeChange,
    testing::Values(SizeChangeCase{"FFmpegH264Follows", kFamilyFFmpeg, "H264", "h264", false},
                    SizeChangeCase{"FFmpegH264Scales", kFamilyFFmpeg, "H264", "h264", true},
                    SizeChangeCase{"Vp8Follows", kFamilyFFmpeg, "VP8", "ivf", false},
                    SizeChangeCase{"OpenH264Follows", kFamilyOpenH264, "H264", "h264", false},
                    SizeChangeCase{"OpenH264Scales", kFamilyOpenH264, "H264", "h264", true}),
    [](const testing::TestParamInfo<SizeChangeCase>& info) {
      return std::string(info.param.label);
    });

// ---- trace lines --------------------------------------------------------------------

struct TraceCase {
  const char* label;
  CodecFamily family;
  const char* codec;
  std::vector<std::string> lines;  // each must appear on standard error
};

std::ostream& operator<<(std::ostream& os, const TraceCase& c) { return os << c.label; }

class TraceLines : public testing::TestWithParam<TraceCase> {};

TEST_P(TraceLines, DebugSessionWritesTheTraceLines) {
  const TraceCase& c = GetParam();
  // Stderr is captured around an inner scope, so the Session destructor runs, and lines such as
  // "Encoder closed, pointer " are written, before the capture is read.
  testing::internal::CaptureStderr();
  {
    Session s(c.family);
    EncodeOpenStruct open = openRecord(c.codec, 320, 240, 3000000, 30);
    open.debug = true;
    s.encoder().init(&open);
    EXPECT_TRUE(s.encoder().debug());
    for (int i = 0; i < 2; ++i) s.encode(makePicture(320, 240, i), 320, 240, 0, i);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  for (const std::string& line : c.lines) {
    EXPECT_NE(err.find(line), std::string::npos) << c.label << ": missing \"" << line << "\"";
  }
}

// The data size 115200 is one 320x240 picture in planar 4:2:0: 76800 luma bytes plus two 160x120
// chroma planes of 19200 each.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceLines,
    testing::Values(
        TraceCase{"FFmpegH264",
                  kFamilyFFmpeg,
                  "H264",
                  {"FFmpegEncoder initialized, pointer ", "Encoding started with data size 115200",
                   "Encoded result length "}},
        TraceCase{"Mpeg1", kFamilyFFmpeg, "MPEG1",
                  {"MPV new startcode found", "MPV startcode equals 0x1b8, begin_of_sequence"}},
        TraceCase{"OpenH264",
                  kFamilyOpenH264,
                  "H264",
                  {"Encoder initialized, pointer ", "Encoding started with data size 115200",
                   "Encoded layer num ", "Encoder closed, pointer "}}),
    [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.label); });

// ---- error paths ---------------------------------------------------------------

struct BadInputCase {
  const char* label;
  int offset;
  int size;  // -1: the picture's size
  int width, height;
  bool nullData;
};

struct FamilyAndInput {
  CodecFamily family;
  BadInputCase input;
};

std::ostream& operator<<(std::ostream& os, const FamilyAndInput& c) {
  return os << (c.family == kFamilyFFmpeg ? "FFmpeg " : "OpenH264 ") << c.input.label;
}

class BadInput : public testing::TestWithParam<FamilyAndInput> {};

TEST_P(BadInput, IsRefusedWithAReasonAndTheNextPictureEncodes) {
  const FamilyAndInput& p = GetParam();
  const BadInputCase& c = p.input;
  Session s(p.family);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  s.encoder().init(&open);
  const Bytes good = makePicture(320, 240, 0);
  std::memcpy(s.area() + kInputOffset, good.data(), good.size());

  EncodeResult result{};
  // A size of -1 becomes the good picture's 115200 bytes.
  const int size = c.size < 0 ? static_cast<int>(good.size()) : c.size;
  // Encodes with pts 5. When nullData is set, a null pointer is passed instead of the area base.
  s.encoder().encode(c.nullData ? nullptr : s.area(), c.offset, size, 5, c.width, c.height, 0,
                     &result, nullptr);
  // A refusal must give no fragments, leave release null so there is nothing to free, and set
  // lastError.
  EXPECT_EQ(result.fragments.count, 0) << c.label;
  EXPECT_EQ(result.release, nullptr) << c.label;
  EXPECT_FALSE(s.encoder().lastError().empty()) << c.label;

  // The next good call must encode and clear lastError, so a refusal leaves no lasting state
  // behind.
  EXPECT_FALSE(s.encode(good, 320, 240).empty()) << c.label;
  EXPECT_TRUE(s.encoder().lastError().empty());
}

// 76800 bytes is 320 * 240, short of the 115200 a 4:2:0 picture needs. Offset kShmAreaSize - 1000
// leaves only 1000 bytes for a 115200-byte picture. The rest are a negative offset, zero width,
// negative height and null data.
const BadInputCase kBadInputs[] = {
    {"SizeTooSmallForPicture", kInputOffset, 320 * 240, 320, 240, false},
    {"NegativeOffset", -16, -1, 320, 240, false},
    {"PictureReachesPastTheArea", static_cast<int>(media::kShmAreaSize) - 1000, -1, 320, 240,
     false},
    {"ZeroWidth", kInputOffset, -1, 0, 240, false},
    {"NegativeHeight", kInputOffset, -1, 320, -2, false},
    {"NoData", 0, -1, 320, 240, true},
};

// Crosses both families with every bad input: 2 x 6 = 12 cases, named for example
// "FFmpegZeroWidth".
std::vector<FamilyAndInput> badInputCases() {
  std::vector<FamilyAndInput> out;
  for (CodecFamily f : {kFamilyFFmpeg, kFamilyOpenH264}) {
    for (const BadInputCase& c : kBadInputs) out.push_back(FamilyAndInput{f, c});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(badInputCases()),
                         [](const testing::TestParamInfo<FamilyAndInput>& info) {
                           return std::string(info.param.family == kFamilyFFmpeg ? "FFmpeg"
                                                                                   : "OpenH264") +
                                  info.param.input.label;
                         });

TEST(OpenH264Encoder, OddPictureSizeIsRefused) {
  Session s(kFamilyOpenH264);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  s.encoder().init(&open);
  // 321x241 cannot be halved evenly for the 4:2:0 chroma planes. OpenH264 must refuse it, with a
  // reason mentioning "even".
  EXPECT_TRUE(s.encode(makePicture(321, 241, 0), 321, 241).empty());
  EXPECT_NE(s.encoder().lastError().find("even"), std::string::npos);
}

TEST(FFmpegEncoder, UnknownCodecThrowsCanNotOpenEncoder) {
  Session s(kFamilyFFmpeg);
  // An unknown codec name must make init throw EncoderException with exactly this text, and leave
  // the encoder closed.
  EncodeOpenStruct open = openRecord("NOPE", 320, 240, 1000000, 30);
  try {
    s.encoder().init(&open);
    FAIL() << "no exception";
  } catch (const EncoderException& e) {
    EXPECT_STREQ(e.what(), "Can not open encoder");
  }
  EXPECT_FALSE(s.encoder().isOpen());
}

TEST(FFmpegEncoder, SettingsTheCodecRefusesThrowCanNotOpenEncoder) {
  Session s(kFamilyFFmpeg);
  // H.263 has a fixed set of picture sizes.
  EncodeOpenStruct open = openRecord("H263", 320, 240, 1000000, 30);
  // 320x240 is not one of those sizes, so init throws even though the codec name is known.
  EXPECT_THROW(s.encoder().init(&open), EncoderException);
}

TEST(FFmpegEncoder, InitPrintsTheSessionLine) {
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  testing::internal::CaptureStdout();
  s.encoder().init(&open);
  const std::string out = testing::internal::GetCapturedStdout();
  // init writes the session line to standard output.
  EXPECT_NE(out.find("Init new encoder with id "), std::string::npos);
}

TEST(FFmpegEncoder, UnwantedSizeChangeThatCannotOpenRefusesThePicture) {
  // H.263 cannot follow the input to a size it has no code for.
  Session s(kFamilyFFmpeg);
  EncodeOpenStruct open = openRecord("H263", 176, 144, 500000, 30);
  s.encoder().init(&open);
  // Opened at 176x144, the encoder cannot follow to 200x100, so that call is refused with a
  // reason. The next 176x144 picture must still encode into one frame.
  EXPECT_TRUE(s.encode(makePicture(200, 100, 0), 200, 100).empty());
  EXPECT_FALSE(s.encoder().lastError().empty());
  EXPECT_EQ(s.encode(makePicture(176, 144, 1), 176, 144).size(), 1u);
}

TEST(OpenH264Encoder, FailedOpenThrowsNothingAndLaterCallsDoNotReachTheBackEnd) {
  Session s(kFamilyOpenH264);
  // A 0x0 open fails without throwing and isOpen is false. encode must then refuse with no
  // fragments and lastError set, and setResolution must return without touching a back end.
  EncodeOpenStruct open = openRecord("H264", 0, 0, 1000000, 30);
  EXPECT_NO_THROW(s.encoder().init(&open));
  EXPECT_FALSE(s.encoder().isOpen());
  EncodeResult result{};
  const Bytes picture = makePicture(320, 240, 0);
  std::memcpy(s.area(), picture.data(), picture.size());
  s.encoder().encode(s.area(), 0, static_cast<int>(picture.size()), 0, 320, 240, 0, &result,
                     nullptr);
  EXPECT_EQ(result.fragments.count, 0);
  EXPECT_EQ(result.release, nullptr);
  EXPECT_FALSE(s.encoder().lastError().empty());
  s.encoder().setResolution(640, 480);  // must not reach a back end either
}

TEST(CudaEncoder, WithoutAGpuInitThrowsCanNotInitGpu) {
  // Runs only when cuda_encode_layer_init_lib returns 0; any other value skips the test.
  if (cuda_encode_layer_init_lib() != 0) GTEST_SKIP() << "a GPU encoder is usable here";
  Session s(kFamilyCuda);
  EncodeOpenStruct open = openRecord("H264", 320, 240, 1000000, 30);
  try {
    // init must throw "Can not init GPU". Afterwards the encoder is closed, still reports
    // kFamilyCuda, and encode gives nothing.
    s.encoder().init(&open);
    FAIL() << "no exception";
  } catch (const EncoderException& e) {
    EXPECT_STREQ(e.what(), "Can not init GPU");
  }
  EXPECT_FALSE(s.encoder().isOpen());
  EXPECT_EQ(s.encoder().getType(), kFamilyCuda);
  EXPECT_TRUE(s.encode(makePicture(320, 240, 0), 320, 240).empty());
}

TEST(GpuEncodeLayer, WithoutAGpuNothingOpensAndNullContextsAreRefused) {
  if (cuda_encode_layer_init_lib() != 0) GTEST_SKIP() << "a GPU encoder is usable here";
  // Under the same condition, init must return null and encode with a null context must return -1
  // and leave the list empty. setResolution and destroy must accept null.
  EXPECT_EQ(cuda_encode_layer_init(30, 1, 0, 320, 240, 1000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30,
                                   "H264", false, false, false),
            nullptr);
  EncoderResultFragments fragments{0, nullptr};
  EncodeResult result{};
  unsigned char data[16] = {0};
  EXPECT_EQ(cuda_encode_layer_encode(0, 16, 0, 4, 2, 0, nullptr, data, &fragments, &result,
                                     nullptr),
            -1);
  EXPECT_EQ(fragments.count, 0);
  cuda_encode_layer_setResolution(nullptr, 320, 240);
  cuda_encode_layer_destroy(nullptr);
}

TEST(GpuEncodeLayer, OnlyH264IsServed) {
  // VP8 must give a null context. This test has no skip, so the refusal must hold whether or not a
  // GPU is present.
  EXPECT_EQ(cuda_encode_layer_init(30, 1, 0, 320, 240, 1000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30,
                                   "VP8", false, false, false),
            nullptr);
}
