// The decoders and their back-end layers in process, over a real
// shared-memory file, checked against the ffmpeg tool's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "BufferProvider.h"
#include "CudaDecoder.h"
#include "DecodeClips.h"
#include "FFmpegDecoder.h"
#include "MutexProvider.h"
#include "OpenH264Decoder.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"
#include "avdec_layer.h"
#include "gpudec_layer.h"
#include "h264_sps.h"
#include "media_limits.h"

using decodetest::Clip;
using decodetest::Outcome;
using testsupport::md5Hex;

namespace {

// Access units go here; pictures come out at byte 0, as in the worker.
constexpr int kInputOffset = 4000000;

// A fresh area of its own, removed again at the end.
std::shared_ptr<ShmArea> createArea() {
  std::string error;
  std::shared_ptr<ShmArea> area =
      ShmArea::create(*SessionId::parse(testsupport::uniqueSessionId()), &error);
  if (!area) ADD_FAILURE() << error;
  return area;
}

// A decoder of `family` over `area`, as the worker builds it.
std::unique_ptr<AbstractDecoder> makeDecoder(CodecFamily family, std::shared_ptr<ShmArea> area) {
  const std::string name = "decoder-test";
  switch (family) {
    case kFamilyOpenH264:
      return std::make_unique<OpenH264Decoder>(name, std::move(area));
    case kFamilyCuda:
      return std::make_unique<CudaDecoder>(name, std::move(area));
    case kFamilyFFmpeg:
      break;
  }
  return std::make_unique<FFmpegDecoder>(name, std::move(area));
}

// A codec of one family over its own freshly created area.
struct Session {
  explicit Session(CodecFamily family) : shm(createArea()), decoder(makeDecoder(family, shm)) {}
  ~Session() {
    if (decoder) decoder->destroy();
    if (shm) shm->unlink();
  }
  void open(const char* codec, int width = 0, int height = 0) {
    DecodeOpenStruct record{};
    record.codec = codec;
    record.width = width;
    record.height = height;
    decoder->init(&record);
  }
  unsigned char* area() const { return decoder->getShmArea(); }

  // Decodes one unit the way the worker does; rc is decode()'s return value.
  Outcome decode(const std::string& unit, int64_t pts, int* rc = nullptr) {
    std::memcpy(area() + kInputOffset, unit.data(), unit.size());
    DecodeResultStruct result{};
    void* output = area();
    const int r = decoder->decode(area(), kInputOffset, static_cast<int>(unit.size()), pts,
                                  &result, &output, 0, 0, 0);
    if (rc != nullptr) *rc = r;
    Outcome o;
    if (r >= 0) {
      o.got = true;
      o.md5 = md5Hex(area(), static_cast<size_t>(result.size));
      o.timestamp = result.timestamp;
      o.width = result.width;
      o.height = result.height;
      o.size = result.size;
    }
    return o;
  }

  std::vector<Outcome> decodeRange(const Clip& clip, size_t from, size_t to) {
    std::vector<Outcome> outcomes;
    for (size_t i = from; i < to && i < clip.units.size(); ++i) {
      outcomes.push_back(decode(clip.units[i], clip.pts[i]));
    }
    return outcomes;
  }

  std::shared_ptr<ShmArea> shm;
  std::unique_ptr<AbstractDecoder> decoder;
};

// Turns the process-wide pool flag on for one test.
struct PoolOn {
  PoolOn() { AbstractDecoder::usingBufferPool = true; }
  ~PoolOn() { AbstractDecoder::usingBufferPool = false; }
};

bool gpuUsable() { return cuda_decode_layer_init() != 0; }

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  }
};

}  // namespace

// ---- Bit-exact decoding -----------------------------------------------------

struct ListedCodec {
  const char* label;
  const char* codec;  // as the core names it
  std::vector<std::string> encoder;
  int width;
  int height;
  int frames;
  const char* oraclePixFmt;
};

class ListedCodecTest : public DecodeTest, public ::testing::WithParamInterface<ListedCodec> {};

// Every codec name of the table opens, takes its container's configuration
// bytes and decodes every picture exactly as the ffmpeg tool does.
TEST_P(ListedCodecTest, DecodesEveryPictureLikeTheTool) {
  const ListedCodec& p = GetParam();
  const Clip clip =
      decodetest::containerClip(p.label, p.encoder, p.width, p.height, p.frames, p.oraclePixFmt);
  ASSERT_TRUE(clip.valid());
  Session s(kFamilyFFmpeg);
  s.open(p.codec, p.width, p.height);
  if (!clip.extradata.empty()) {
    s.decoder->setExtraDataBuffer(const_cast<uint8_t*>(clip.extradata.data()),
                                  static_cast<int>(clip.extradata.size()));
  }
  const std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, 0, 5));
  for (const Outcome& o : outcomes) {
    if (!o.got) continue;
    EXPECT_EQ(o.width, p.width);
    EXPECT_EQ(o.height, p.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ListedCodecTest,
    ::testing::Values(
        ListedCodec{"H264", "H264", {"-c:v", "libx264", "-preset", "fast", "-bf", "2"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"H265", "H265", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=2"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"VP8", "VP8", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"VP9", "VP9", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"MPEG1", "MPEG1", {"-c:v", "mpeg1video", "-bf", "2"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"MPEG2", "MPEG2", {"-c:v", "mpeg2video", "-bf", "2"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"MPEG4", "MPEG4", {"-c:v", "mpeg4", "-bf", "2"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"H263", "H263", {"-c:v", "h263"}, 176, 144, 12, "yuv420p"},
        ListedCodec{"FLV1", "FLV1", {"-c:v", "flv"}, 176, 144, 12, "yuv420p"},
        // Full range comes out compressed to limited range, as the tool converts it.
        ListedCodec{"MJPEG", "MJPEG", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, 176, 144, 4, "yuv420p"},
        // Odd sizes: chroma planes round up and the picture stays contiguous.
        ListedCodec{"VP8_odd", "VP8", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0"}, 175, 143, 6, "yuv420p"},
        // 4:2:2 comes out converted to 4:2:0.
        ListedCodec{"H264_422", "H264", {"-c:v", "libx264", "-preset", "fast", "-pix_fmt", "yuv422p"}, 176, 144, 6, "yuv420p"},
        // An FFmpeg decoder name not in the table still opens.
        ListedCodec{"ffmpeg_name", "mpeg2video", {"-c:v", "mpeg2video"}, 176, 144, 6, "yuv420p"}),
    [](const ::testing::TestParamInfo<ListedCodec>& info) { return std::string(info.param.label); });

// With B-frames the picture that comes out of a call is not the one whose
// access unit went in; its time stamp must be its own, not the input's.
TEST_F(DecodeTest, TimestampIsThePicturesOwnNotTheInputs) {
  const Clip& clip = decodetest::h264High();
  ASSERT_TRUE(clip.valid());
  Session s(kFamilyFFmpeg);
  s.open("H264");
  const std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  ASSERT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, 0, 3));
  std::vector<int64_t> presentation = clip.pts;
  std::sort(presentation.begin(), presentation.end());
  size_t k = 0;
  for (const Outcome& o : outcomes) {
    if (!o.got) continue;
    EXPECT_EQ(o.timestamp, presentation[k]) << "picture " << k;
    ++k;
  }
}

// 640 x 360 is 345600 bytes: Y, then U at 230400, then V at 288000.
TEST_F(DecodeTest, OpenH264PictureOf640x360IsLaidOutContiguously) {
  const Clip& clip = decodetest::h264Baseline640();
  ASSERT_TRUE(clip.valid());
  Session s(kFamilyOpenH264);
  s.open("H264");
  const std::vector<Outcome> outcomes = s.decodeRange(clip, 0, clip.units.size());
  ASSERT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, 0, 0));
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.size, 345600);
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 360);
  }
}

struct FamilyCase {
  const char* label;
  CodecFamily family;
};
const FamilyCase kHostFamilies[] = {{"FFmpeg", kFamilyFFmpeg}, {"OpenH264", kFamilyOpenH264}};
std::string familyName(const ::testing::TestParamInfo<FamilyCase>& info) {
  return info.param.label;
}

class ScaledOutputTest : public DecodeTest, public ::testing::WithParamInterface<FamilyCase> {};

// After setResolution every picture comes out at the new size, as the tool
// scales it; a zero size goes back to the stream's own.
TEST_P(ScaledOutputTest, PicturesComeOutAtTheRequestedSize) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  const std::vector<testsupport::OracleFrame> scaled =
      testsupport::frameMd5(clip.file, {"-vf", "scale=160:120:flags=bicubic"});
  ASSERT_EQ(scaled.size(), clip.oracle.size());

  Session s(GetParam().family);
  s.open("H264", 320, 240);
  EXPECT_EQ(s.decoder->getVideoResolution(), std::make_pair(320, 240));
  s.decoder->setResolution(160, 120);
  EXPECT_EQ(s.decoder->getVideoResolution(), std::make_pair(160, 120));
  const std::vector<Outcome> small = s.decodeRange(clip, 0, 12);
  for (const Outcome& o : small) {
    ASSERT_TRUE(o.got);
    EXPECT_EQ(o.width, 160);
    EXPECT_EQ(o.height, 120);
    EXPECT_EQ(o.size, media::yuv420Size(160, 120));
  }
  EXPECT_TRUE(decodetest::matchesOracle(small, scaled, 0, 0));

  s.decoder->setResolution(0, 0);
  const std::vector<Outcome> native = s.decodeRange(clip, 12, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(native, clip.oracle, 12, 0));
  EXPECT_EQ(s.decoder->getVideoResolution(), std::make_pair(320, 240));
}

// An odd size has chroma planes of ceil(w/2) x ceil(h/2): the picture is the
// exact planar layout, as the tool writes it, and no byte past it is touched.
TEST_P(ScaledOutputTest, OddSizeComesOutAsTheExactPlanarPicture) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  const std::vector<testsupport::OracleFrame> scaled =
      testsupport::frameMd5(clip.file, {"-vf", "scale=161:121:flags=bicubic"});
  ASSERT_EQ(scaled.size(), clip.oracle.size());

  Session s(GetParam().family);
  s.open("H264", 320, 240);
  s.decoder->setResolution(161, 121);
  const int64_t bytes = media::yuv420Size(161, 121);
  std::memset(s.area(), 0x5A, static_cast<size_t>(bytes) + 64);
  const std::vector<Outcome> small = s.decodeRange(clip, 0, 6);
  for (const Outcome& o : small) {
    ASSERT_TRUE(o.got) << s.decoder->lastError();
    EXPECT_EQ(o.width, 161);
    EXPECT_EQ(o.height, 121);
    EXPECT_EQ(o.size, bytes);
  }
  EXPECT_TRUE(decodetest::matchesOracle(small, scaled, 0, 0));
  for (int64_t i = bytes; i < bytes + 64; ++i) ASSERT_EQ(s.area()[i], 0x5A) << i;
}

INSTANTIATE_TEST_SUITE_P(Families, ScaledOutputTest, ::testing::ValuesIn(kHostFamilies),
                         familyName);

// Configuration bytes in both framings. The access units carry no parameter
// sets of their own, so nothing decodes unless the configuration arrived.
enum class ConfigForm { AvcCWithLengthPrefixedUnits, AvcCWithAnnexBUnits, AnnexBWithAnnexBUnits };
struct ExtraDataCase {
  const char* label;
  CodecFamily family;
  ConfigForm form;
};

class ExtraDataTest : public DecodeTest, public ::testing::WithParamInterface<ExtraDataCase> {};

TEST_P(ExtraDataTest, ConfigurationBytesOpenTheStream) {
  const Clip& mp4 = decodetest::h264Mp4();
  ASSERT_TRUE(mp4.valid());
  ASSERT_FALSE(mp4.extradata.empty());
  ASSERT_EQ(mp4.extradata[0], 1) << "expected an avcC record";

  // Annex B units: 4-byte lengths rewritten as start codes.
  std::vector<std::string> annexBUnits;
  for (const std::string& unit : mp4.units) {
    std::string out;
    size_t pos = 0;
    while (pos + 4 <= unit.size()) {
      const size_t len = (size_t(uint8_t(unit[pos])) << 24) | (size_t(uint8_t(unit[pos + 1])) << 16) |
                         (size_t(uint8_t(unit[pos + 2])) << 8) | size_t(uint8_t(unit[pos + 3]));
      out += std::string("\0\0\0\1", 4) + unit.substr(pos + 4, len);
      pos += 4 + len;
    }
    annexBUnits.push_back(decodetest::dropParameterSets(out));
  }
  // Annex B parameter sets from the avcC record: SPS count at 5, PPS after.
  std::string annexBConfig;
  {
    const std::vector<uint8_t>& r = mp4.extradata;
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
      const int count = list == 0 ? (r[pos] & 0x1f) : r[pos];
      ++pos;
      for (int i = 0; i < count; ++i) {
        const size_t len = (size_t(r[pos]) << 8) | r[pos + 1];
        annexBConfig += std::string("\0\0\0\1", 4) +
                        std::string(reinterpret_cast<const char*>(&r[pos + 2]), len);
        pos += 2 + len;
      }
    }
  }

  const ExtraDataCase& p = GetParam();
  std::string config(reinterpret_cast<const char*>(mp4.extradata.data()), mp4.extradata.size());
  const std::vector<std::string>* units = &mp4.units;
  if (p.form == ConfigForm::AvcCWithAnnexBUnits) units = &annexBUnits;
  if (p.form == ConfigForm::AnnexBWithAnnexBUnits) {
    config = annexBConfig;
    units = &annexBUnits;
  }

  Session s(p.family);
  s.open("H264");
  s.decoder->setExtraDataBuffer(config.data(), static_cast<int>(config.size()));
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < units->size(); ++i) outcomes.push_back(s.decode((*units)[i], mp4.pts[i]));
  // OpenH264 has no reordering delay to speak of for this stream, but the
  // stream has B-frames, so allow the reorder depth for both.
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, mp4.oracle, 0, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExtraDataTest,
    ::testing::Values(
        ExtraDataCase{"FFmpeg_avcC_lengthPrefixed", kFamilyFFmpeg, ConfigForm::AvcCWithLengthPrefixedUnits},
        ExtraDataCase{"FFmpeg_avcC_annexB", kFamilyFFmpeg, ConfigForm::AvcCWithAnnexBUnits},
        ExtraDataCase{"FFmpeg_annexB_annexB", kFamilyFFmpeg, ConfigForm::AnnexBWithAnnexBUnits}),
    [](const ::testing::TestParamInfo<ExtraDataCase>& info) { return std::string(info.param.label); });

// Parameter sets handed in mid-stream must not throw away the reference
// pictures: the rest of the group still decodes exactly.
TEST_F(DecodeTest, ParameterSetsMidStreamKeepTheReferencePictures) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(kFamilyFFmpeg);
  s.open("H264");
  std::vector<Outcome> outcomes = s.decodeRange(clip, 0, 5);
  std::string sets = decodetest::parameterSets(clip.units[0]);
  ASSERT_FALSE(sets.empty());
  s.decoder->setExtraDataBuffer(sets.data(), static_cast<int>(sets.size()));
  const std::vector<Outcome> rest = s.decodeRange(clip, 5, clip.units.size());
  outcomes.insert(outcomes.end(), rest.begin(), rest.end());
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, 0, 0));
}

// ---- Output buffer rule -------------------------------------------------------

class OutputBufferTest : public DecodeTest, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  // Decodes the baseline clip's first units until a picture comes out.
  int decodeFirst(Session& s, DecodeResultStruct* result, void** output, size_t* used) {
    const Clip& clip = decodetest::h264Baseline();
    for (size_t i = 0; i < clip.units.size(); ++i) {
      std::memcpy(s.area() + kInputOffset, clip.units[i].data(), clip.units[i].size());
      *result = DecodeResultStruct{};
      const int rc = s.decoder->decode(s.area(), kInputOffset,
                                       static_cast<int>(clip.units[i].size()), clip.pts[i],
                                       result, output, 0, 0, 0);
      if (rc >= 0) {
        *used = i;
        return rc;
      }
    }
    return -1;
  }
};

TEST_P(OutputBufferTest, CallerBufferGetsExactlyThePictureAndIsOverwrittenNextTime) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(GetParam().family);
  s.open("H264");
  std::vector<unsigned char> buffer(115200 + 64, 0xAB);
  void* output = buffer.data();
  DecodeResultStruct result{};
  size_t used = 0;
  const int rc = decodeFirst(s, &result, &output, &used);
  ASSERT_GE(rc, 0);
  if (GetParam().family == kFamilyFFmpeg) {
    EXPECT_GT(rc, 0);
  }
  EXPECT_EQ(output, buffer.data());
  EXPECT_EQ(result.size, 115200);
  EXPECT_EQ(md5Hex(buffer.data(), 115200), clip.oracle[0].md5);
  for (size_t i = 115200; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;

  std::memcpy(s.area() + kInputOffset, clip.units[used + 1].data(), clip.units[used + 1].size());
  result = DecodeResultStruct{};
  ASSERT_GE(s.decoder->decode(s.area(), kInputOffset, static_cast<int>(clip.units[used + 1].size()),
                              0, &result, &output, 0, 0, 0),
            0);
  EXPECT_EQ(md5Hex(buffer.data(), 115200), clip.oracle[1].md5);
  EXPECT_EQ(result.poolBuffer, nullptr);
}

TEST_P(OutputBufferTest, WithoutBufferThePictureIsHandedOverInAMallocBlock) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(GetParam().family);
  s.open("H264");
  void* first = nullptr;
  DecodeResultStruct result{};
  size_t used = 0;
  ASSERT_GE(decodeFirst(s, &result, &first, &used), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(result.poolBuffer, nullptr);
  EXPECT_EQ(md5Hex(first, static_cast<size_t>(result.size)), clip.oracle[0].md5);

  // The next picture gets a block of its own; the first one is left alone.
  void* second = nullptr;
  std::memcpy(s.area() + kInputOffset, clip.units[used + 1].data(), clip.units[used + 1].size());
  result = DecodeResultStruct{};
  ASSERT_GE(s.decoder->decode(s.area(), kInputOffset, static_cast<int>(clip.units[used + 1].size()),
                              0, &result, &second, 0, 0, 0),
            0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(md5Hex(first, 115200), clip.oracle[0].md5);
  EXPECT_EQ(md5Hex(second, 115200), clip.oracle[1].md5);
  std::free(first);
  std::free(second);
}

TEST_P(OutputBufferTest, WithThePoolOnThePictureLandsInAPoolBlock) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  PoolOn pool;
  Session s(GetParam().family);
  s.open("H264");
  void* output = nullptr;
  DecodeResultStruct result{};
  size_t used = 0;
  ASSERT_GE(decodeFirst(s, &result, &output, &used), 0);
  EXPECT_EQ(output, nullptr);
  ASSERT_NE(result.poolBuffer, nullptr);
  EXPECT_EQ(result.poolBuffer->width, 320);
  EXPECT_EQ(result.poolBuffer->height, 240);
  EXPECT_EQ(md5Hex(result.poolBuffer->data, static_cast<size_t>(result.size)), clip.oracle[0].md5);
  BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
}

// A pool block holds the whole picture of an odd size too (its chroma planes
// round up), so the decoder never writes past the block.
TEST_P(OutputBufferTest, WithThePoolOnAnOddSizedPictureFitsItsBlock) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  PoolOn pool;
  Session s(GetParam().family);
  s.open("H264");
  s.decoder->setResolution(161, 121);
  void* output = nullptr;
  DecodeResultStruct result{};
  size_t used = 0;
  ASSERT_GE(decodeFirst(s, &result, &output, &used), 0) << s.decoder->lastError();
  ASSERT_NE(result.poolBuffer, nullptr);
  EXPECT_EQ(result.size, media::yuv420Size(161, 121));
  EXPECT_GE(result.poolBuffer->size, result.size);
  BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
}

INSTANTIATE_TEST_SUITE_P(Families, OutputBufferTest, ::testing::ValuesIn(kHostFamilies),
                         familyName);

// ---- End of stream ------------------------------------------------------------

enum class OutputRule { CallerBuffer, MallocBlock, PoolBlock };
struct DrainOutputCase {
  const char* label;
  CodecFamily family;
  OutputRule rule;
};

class DrainOutputTest : public DecodeTest, public ::testing::WithParamInterface<DrainOutputCase> {};

// The pictures a reordering stream leaves held come out of drain() under the
// same output buffer rule as decode()'s: in the caller's buffer, in a malloc'd
// block the caller frees, or in a pool block the caller gives back.
TEST_P(DrainOutputTest, HeldPicturesComeOutUnderTheOutputBufferRule) {
  const DrainOutputCase& c = GetParam();
  const Clip& clip = decodetest::h264High();
  ASSERT_TRUE(clip.valid());
  std::optional<PoolOn> pool;
  if (c.rule == OutputRule::PoolBlock) pool.emplace();
  Session s(c.family);
  s.open("H264");
  std::vector<unsigned char> buffer(static_cast<size_t>(media::yuv420Size(320, 240)));

  std::vector<std::string> md5s;
  // Records the picture of a call that gave one and lets go of its memory.
  const auto take = [&](int rc, const DecodeResultStruct& result, void* output) {
    if (rc < 0) return false;
    const unsigned char* bytes = nullptr;
    switch (c.rule) {
      case OutputRule::CallerBuffer:
        EXPECT_EQ(output, buffer.data());
        bytes = buffer.data();
        break;
      case OutputRule::MallocBlock:
        bytes = static_cast<const unsigned char*>(output);
        break;
      case OutputRule::PoolBlock:
        EXPECT_EQ(output, nullptr);
        bytes = result.poolBuffer != nullptr ? result.poolBuffer->data : nullptr;
        break;
    }
    EXPECT_NE(bytes, nullptr);
    if (bytes != nullptr) md5s.push_back(md5Hex(bytes, static_cast<size_t>(result.size)));
    if (c.rule == OutputRule::MallocBlock) std::free(output);
    if (result.poolBuffer != nullptr) BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
    return true;
  };
  const auto destination = [&]() -> void* {
    return c.rule == OutputRule::CallerBuffer ? buffer.data() : nullptr;
  };

  for (size_t i = 0; i < clip.units.size(); ++i) {
    std::memcpy(s.area() + kInputOffset, clip.units[i].data(), clip.units[i].size());
    DecodeResultStruct result{};
    void* output = destination();
    const int rc = s.decoder->decode(s.area(), kInputOffset,
                                     static_cast<int>(clip.units[i].size()), clip.pts[i], &result,
                                     &output, 0, 0, 0);
    take(rc, result, output);
  }
  const size_t beforeDrain = md5s.size();
  for (int i = 0; i < 16; ++i) {
    DecodeResultStruct result{};
    void* output = destination();
    const int rc = s.decoder->drain(&result, &output);
    if (!take(rc, result, output)) break;
  }
  EXPECT_GT(md5s.size(), beforeDrain) << "the stream left nothing held";
  ASSERT_EQ(md5s.size(), clip.oracle.size());
  if (c.family == kFamilyFFmpeg) {
    for (size_t i = 0; i < md5s.size(); ++i) EXPECT_EQ(md5s[i], clip.oracle[i].md5) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DrainOutputTest,
    ::testing::Values(
        DrainOutputCase{"FFmpeg_CallerBuffer", kFamilyFFmpeg, OutputRule::CallerBuffer},
        DrainOutputCase{"FFmpeg_MallocBlock", kFamilyFFmpeg, OutputRule::MallocBlock},
        DrainOutputCase{"FFmpeg_PoolBlock", kFamilyFFmpeg, OutputRule::PoolBlock},
        DrainOutputCase{"OpenH264_CallerBuffer", kFamilyOpenH264, OutputRule::CallerBuffer},
        DrainOutputCase{"OpenH264_MallocBlock", kFamilyOpenH264, OutputRule::MallocBlock},
        DrainOutputCase{"OpenH264_PoolBlock", kFamilyOpenH264, OutputRule::PoolBlock}),
    [](const ::testing::TestParamInfo<DrainOutputCase>& info) {
      return std::string(info.param.label);
    });

// An odd-sized picture needs media::yuv420Size bytes, more than
// width * height * 3 / 2: a caller's buffer of the latter is refused
// untouched, and a pool picture gets a block that holds all of it.
TEST_F(DecodeTest, OddSizedPictureNeverOverrunsItsBuffer) {
  const Clip clip = decodetest::containerClip("odd_mpeg4_321", {"-c:v", "mpeg4"}, 321, 241, 2);
  ASSERT_TRUE(clip.valid());
  const int64_t exact = media::yuv420Size(321, 241);
  ASSERT_GT(exact, 321 * 241 * 3 / 2);
  const auto openDecoder = [&] {
    auto decoder = std::make_unique<FFmpegDecoder>("odd", nullptr);
    DecodeOpenStruct record{};
    record.codec = "MPEG4";
    decoder->init(&record);
    decoder->setExtraDataBuffer(const_cast<uint8_t*>(clip.extradata.data()),
                                static_cast<int>(clip.extradata.size()));
    return decoder;
  };
  const auto decodeInto = [&](AbstractDecoder& decoder, void** output,
                              DecodeResultStruct* result) {
    std::string unit = clip.units[0];
    return decoder.decode(unit.data(), 0, static_cast<int>(unit.size()), 0, result, output, 0,
                          0, 0);
  };

  {
    auto decoder = openDecoder();
    std::vector<unsigned char> buffer(321 * 241 * 3 / 2 + 64, 0xAB);
    void* output = buffer.data();
    DecodeResultStruct result{};
    EXPECT_LT(decodeInto(*decoder, &output, &result), 0);
    EXPECT_NE(decoder->lastError().find("does not fit"), std::string::npos) << decoder->lastError();
    for (unsigned char b : buffer) ASSERT_EQ(b, 0xAB);
    decoder->destroy();
  }
  {
    PoolOn pool;
    auto decoder = openDecoder();
    void* output = nullptr;
    DecodeResultStruct result{};
    ASSERT_GE(decodeInto(*decoder, &output, &result), 0);
    ASSERT_NE(result.poolBuffer, nullptr);
    EXPECT_EQ(result.size, exact);
    EXPECT_GE(result.poolBuffer->size, result.size);
    EXPECT_EQ(md5Hex(result.poolBuffer->data, static_cast<size_t>(result.size)), clip.oracle[0].md5);
    BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
    decoder->destroy();
  }
}

// ---- Locking --------------------------------------------------------------------

// Frames decode while another codec of the family holds the lock; a change
// of output size waits for it.
TEST_F(DecodeTest, DecodingTakesNoFamilyLockButReconfigurationDoes) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(kFamilyFFmpeg);
  s.open("H264");
  FMutex* lock = MutexProvider::getInstance()->getLock(MUTEX_FFMPEG);
  lock->enter();
  auto decoded = std::async(std::launch::async, [&] { return s.decode(clip.units[0], 0); });
  const bool decodedWhileHeld =
      decoded.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  auto resized = std::async(std::launch::async, [&] { s.decoder->setResolution(160, 120); });
  const bool resizedWhileHeld =
      resized.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  lock->leave();
  EXPECT_TRUE(decodedWhileHeld);
  EXPECT_FALSE(resizedWhileHeld);
  resized.wait();
  EXPECT_TRUE(decoded.get().got);
}

// ---- Error paths ------------------------------------------------------------------

class AreaGuardTest : public DecodeTest, public ::testing::WithParamInterface<FamilyCase> {};

// A picture that would run past the end of the area is refused with a
// message, and not one byte is written.
TEST_P(AreaGuardTest, PictureThatWouldRunPastTheAreaIsRefusedUntouched) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(GetParam().family);
  s.open("H264");
  const int outputOffset = static_cast<int>(media::kShmAreaSize) - 115200 + 1;  // one byte short
  std::memset(s.area() + outputOffset, 0x5A, media::kShmAreaSize - outputOffset);
  std::memcpy(s.area() + kInputOffset, clip.units[0].data(), clip.units[0].size());
  DecodeResultStruct result{};
  void* output = s.area() + outputOffset;
  const int rc = s.decoder->decode(s.area(), kInputOffset, static_cast<int>(clip.units[0].size()),
                                   0, &result, &output, 0, 0, 0);
  EXPECT_LT(rc, 0);
  EXPECT_NE(s.decoder->lastError().find("does not fit"), std::string::npos)
      << s.decoder->lastError();
  EXPECT_EQ(result.size, 0);
  for (int64_t i = outputOffset; i < media::kShmAreaSize; ++i) ASSERT_EQ(s.area()[i], 0x5A) << i;

  // One byte more room and it fits.
  output = s.area() + outputOffset - 1;
  std::memcpy(s.area() + kInputOffset, clip.units[1].data(), clip.units[1].size());
  result = DecodeResultStruct{};
  EXPECT_GE(s.decoder->decode(s.area(), kInputOffset, static_cast<int>(clip.units[1].size()), 0,
                              &result, &output, 0, 0, 0),
            0);
  EXPECT_TRUE(s.decoder->lastError().empty());
  EXPECT_EQ(md5Hex(s.area() + outputOffset - 1, 115200), clip.oracle[1].md5);
}

struct BadRange {
  int offset;
  int size;
};

TEST_P(AreaGuardTest, InputOutsideTheAreaIsRefused) {
  Session s(GetParam().family);
  s.open("H264");
  const BadRange ranges[] = {{static_cast<int>(media::kShmAreaSize) - 10, 11},
                             {static_cast<int>(media::kShmAreaSize), 1},
                             {-1, 10},
                             {0, -5},
                             {0, 0},
                             {2147483000, 2000}};
  for (const BadRange& r : ranges) {
    DecodeResultStruct result{};
    void* output = s.area();
    EXPECT_LT(s.decoder->decode(s.area(), r.offset, r.size, 0, &result, &output, 0, 0, 0), 0)
        << r.offset << "+" << r.size;
    EXPECT_FALSE(s.decoder->lastError().empty());
  }
  // The decoder still works afterwards.
  const Clip& clip = decodetest::h264Baseline();
  EXPECT_TRUE(decodetest::matchesOracle(s.decodeRange(clip, 0, 3), clip.oracle, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Families, AreaGuardTest, ::testing::ValuesIn(kHostFamilies), familyName);

class UnknownCodecTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownCodecTest, OpensNothingAndInitThrowsCanNotOpenDecoder) {
  DecodeOpenStruct record{};
  record.codec = GetParam();
  EXPECT_EQ(init_decoder(record), nullptr);

  Session s(kFamilyFFmpeg);
  try {
    s.decoder->init(&record);
    FAIL() << "init succeeded";
  } catch (const DecoderException& e) {
    EXPECT_STREQ(e.what(), "Can not open decoder");
  }
  EXPECT_FALSE(s.decoder->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownCodecTest,
                         ::testing::Values("NOPE", "", "H264 ", "aac", "mp3"));

TEST(AvdecLayerTest, NullCodecNameOpensNothing) {
  DecodeOpenStruct record{};
  EXPECT_EQ(init_decoder(record), nullptr);
}

// The frame pool may give no block; the picture must then be dropped, never
// written through a null pointer, and the next call with a block works.
TEST_F(DecodeTest, MissingPoolBufferFailsTheDecodeInsteadOfWritingThroughIt) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  DecodeOpenStruct record{};
  record.codec = "H264";
  std::unique_ptr<AvDecoderContext, void (*)(AvDecoderContext*)> ctx(init_decoder(record),
                                                                      close_decoder);
  ASSERT_TRUE(ctx);
  static std::vector<unsigned char> block;
  static int leases = 0;
  static int returns = 0;
  ctx->usePool = 1;
  ctx->returnBuffer = [](void*) { ++returns; };
  ctx->getBuffer = [](void** slot, int, int, int) -> unsigned char* {
    ++leases;
    *slot = nullptr;
    return nullptr;
  };
  int got = 1;
  const auto* unit = reinterpret_cast<const unsigned char*>(clip.units[0].data());
  EXPECT_LE(decodeFrame(ctx.get(), unit, static_cast<int>(clip.units[0].size()), &got, 0, 0, 0, 0), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(leases, 1);

  block.assign(115200, 0);
  ctx->getBuffer = [](void** slot, int w, int h, int) -> unsigned char* {
    *slot = &block;
    return media::yuv420Size(w, h) <= static_cast<int64_t>(block.size()) ? block.data() : nullptr;
  };
  unit = reinterpret_cast<const unsigned char*>(clip.units[1].data());
  EXPECT_GT(decodeFrame(ctx.get(), unit, static_cast<int>(clip.units[1].size()), &got, 0, 0, 0, 0), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ctx->poolBuffer, &block);
  EXPECT_EQ(ctx->outputSize, 115200);
  EXPECT_EQ(returns, 0);
}

// ---- The range in H.264 sequence parameter sets ---------------------------------

struct SpsCase {
  const char* label;
  std::string size;                    // of the test picture
  std::vector<std::string> encoder;    // x264 settings that shape the parameter set
  bool full;
};

class SpsRangeTest : public DecodeTest, public ::testing::WithParamInterface<SpsCase> {};

// The full-range flag is found behind every optional part of the parameter
// set that comes before it: high-profile fields, scaling lists, cropping,
// field coding, 4:4:4. A cut-short set, or another unit, says nothing.
TEST_P(SpsRangeTest, FullRangeFlagIsReadBehindEveryOptionalPart) {
  const SpsCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/one.h264";
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + c.size, "-frames:v",
                                   "1", "-c:v", "libx264"};
  args.insert(args.end(), c.encoder.begin(), c.encoder.end());
  args.insert(args.end(), {"-f", "h264", file});
  std::string err;
  ASSERT_TRUE(testsupport::ffmpeg(args, &err)) << err;
  const std::string stream = testsupport::readBytes(file);
  const std::string sets = decodetest::parameterSets(stream);
  // The SPS: from its start code to the PPS's.
  const size_t sps = sets.find(std::string("\0\0\1", 3));
  ASSERT_NE(sps, std::string::npos);
  const size_t end = sets.find(std::string("\0\0\1", 3), sps + 3);
  std::string nal = sets.substr(sps + 3, end == std::string::npos ? std::string::npos : end - sps - 3);
  while (!nal.empty() && nal.back() == '\0') nal.pop_back();
  ASSERT_EQ(nal[0] & 0x1f, 7);
  const auto* bytes = reinterpret_cast<const uint8_t*>(nal.data());

  EXPECT_EQ(h264sps::fullRange(bytes, nal.size()), std::optional<bool>(c.full));
  const auto* all = reinterpret_cast<const uint8_t*>(stream.data());
  EXPECT_EQ(h264sps::fullRangeAfter(all, stream.size(), !c.full), c.full);
  EXPECT_EQ(h264sps::fullRange(bytes, 4), std::nullopt);  // ends before the set's id
  const std::string pps = decodetest::parameterSets(stream).substr(end == std::string::npos ? 0 : end + 3);
  EXPECT_EQ(h264sps::fullRange(reinterpret_cast<const uint8_t*>(pps.data()), pps.size()),
            std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ParameterSets, SpsRangeTest,
    ::testing::Values(
        SpsCase{"Baseline", "176x144", {"-profile:v", "baseline", "-pix_fmt", "yuvj420p"}, true},
        SpsCase{"HighLimited", "176x144", {"-pix_fmt", "yuv420p"}, false},
        SpsCase{"HighFull", "176x144", {"-pix_fmt", "yuvj420p"}, true},
        SpsCase{"Cropped", "200x150", {"-pix_fmt", "yuvj420p"}, true},
        SpsCase{"FieldCoding", "176x144", {"-pix_fmt", "yuvj420p", "-flags", "+ildct+ilme"},
                true},
        SpsCase{"High444", "176x144", {"-pix_fmt", "yuvj444p"}, true}),
    [](const ::testing::TestParamInfo<SpsCase>& info) { return std::string(info.param.label); });

// Writes an H.264 parameter set bit by bit, with emulation prevention.
class SpsWriter {
 public:
  SpsWriter& bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
    return *this;
  }
  SpsWriter& ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    return bits(static_cast<uint32_t>(v), length + 1);
  }
  SpsWriter& se(int32_t value) {
    return ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
  }
  // The NAL unit: header, payload with stop bit, emulation prevention.
  std::vector<uint8_t> nal() const {
    std::vector<bool> all = bits_;
    all.push_back(true);
    while (all.size() % 8 != 0) all.push_back(false);
    std::vector<uint8_t> out = {0x67};
    int zeros = 0;
    for (size_t i = 0; i < all.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>((byte << 1) | all[i + b]);
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// Parts no encoder at hand writes: scaling lists in the parameter set (with
// a list that switches to the default part way) and picture order type 1;
// the flag behind them is read either way.
TEST(SpsRangeCraftedTest, FullRangeFlagIsReadBehindScalingListsAndOrderType1) {
  for (const bool full : {true, false}) {
    SpsWriter w;
    w.bits(100, 8).bits(0, 8).bits(30, 8).ue(0);  // High, level 3, id 0
    w.ue(1).ue(0).ue(0).bits(0, 1);               // 4:2:0, 8 bits, no bypass
    w.bits(1, 1);                                 // scaling matrix present
    for (int list = 0; list < 8; ++list) {
      w.bits(list == 0 || list == 6 ? 1 : 0, 1);
      if (list == 0) {
        for (int j = 0; j < 16; ++j) w.se(j % 2 == 0 ? 3 : -1);
      } else if (list == 6) {
        w.se(5).se(-13);  // next scale 0: the rest of the list is the default
      }
    }
    w.ue(0).ue(1).bits(0, 1).se(-2).se(1).ue(2).se(4).se(-4);  // frame num, order type 1
    w.ue(1).bits(0, 1).ue(10).ue(8).bits(1, 1).bits(1, 1).bits(0, 1);  // refs, size, frame only
    w.bits(1, 1).bits(0, 1).bits(0, 1);  // VUI: no aspect ratio, no overscan
    w.bits(1, 1).bits(5, 3).bits(full ? 1 : 0, 1);  // signal type: unspecified format, range
    const std::vector<uint8_t> nal = w.nal();
    EXPECT_EQ(h264sps::fullRange(nal.data(), nal.size()), std::optional<bool>(full));
  }
}

// An empty access unit would put libavcodec into draining mode for good.
TEST_F(DecodeTest, EmptyAccessUnitIsRefusedAndTheDecoderKeepsWorking) {
  const Clip& clip = decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  DecodeOpenStruct record{};
  record.codec = "H264";
  std::unique_ptr<AvDecoderContext, void (*)(AvDecoderContext*)> ctx(init_decoder(record),
                                                                      close_decoder);
  ASSERT_TRUE(ctx);
  int got = 1;
  const unsigned char byte = 0;
  EXPECT_LT(decodeFrame(ctx.get(), &byte, 0, &got, 0, 0, 0, 0), 0);
  EXPECT_LT(decodeFrame(ctx.get(), nullptr, 10, &got, 0, 0, 0, 0), 0);
  EXPECT_EQ(got, 0);
  const auto* unit = reinterpret_cast<const unsigned char*>(clip.units[0].data());
  EXPECT_GT(decodeFrame(ctx.get(), unit, static_cast<int>(clip.units[0].size()), &got, 0, 0, 0, 0), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(md5Hex(ctx->outputBuffer, static_cast<size_t>(ctx->outputSize)), clip.oracle[0].md5);
}

// Garbage of every kind, straight into each back end: no crash, and decoding
// resumes exactly at the next key frame.
struct GarbageCase {
  const char* label;
  CodecFamily family;
  const char* codec;
};

class GarbageTest : public DecodeTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageTest, NoCrashAndTheNextKeyFrameDecodesExactly) {
  const GarbageCase& p = GetParam();
  const Clip& clip = std::string(p.codec) == "VP8" ? decodetest::vp8() : decodetest::h264Baseline();
  ASSERT_TRUE(clip.valid());
  Session s(p.family);
  s.open(p.codec);
  std::mt19937 random(1234);
  std::vector<std::string> garbage;
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  garbage.push_back(noise);
  garbage.push_back(clip.units[0].substr(0, clip.units[0].size() / 2));  // truncated key frame
  garbage.push_back(std::string(1, '\0'));
  garbage.push_back(std::string("\0\0\0\1", 4) + noise);  // a start code, then noise
  garbage.push_back(std::string("\0\0\0\1\x67", 5) + noise.substr(0, 40));  // a broken SPS
  garbage.push_back(std::string("\0\0\0\1\x65", 5) + noise.substr(0, 400));  // a broken slice

  s.decodeRange(clip, 0, 3);
  for (const std::string& g : garbage) s.decode(g, 0);
  const size_t key = decodetest::nextKey(clip, 1);
  ASSERT_LT(key, clip.units.size());
  const std::vector<Outcome> outcomes = s.decodeRange(clip, key, clip.units.size());
  EXPECT_TRUE(decodetest::matchesOracle(outcomes, clip.oracle, key, 0));
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, GarbageTest,
    ::testing::Values(GarbageCase{"FFmpeg_H264", kFamilyFFmpeg, "H264"},
                      GarbageCase{"OpenH264", kFamilyOpenH264, "H264"},
                      GarbageCase{"FFmpeg_VP8", kFamilyFFmpeg, "VP8"}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.label); });

TEST(OpenH264DecoderTest, NonH264CodecThrowsWithTheTrailingBlank) {
  Session s(kFamilyOpenH264);
  DecodeOpenStruct record{};
  record.codec = "VP8";
  try {
    s.decoder->init(&record);
    FAIL() << "init succeeded";
  } catch (const DecoderException& e) {
    EXPECT_STREQ(e.what(), "Can not open openh264 decoder ");
  }
}

// A decoder's open failure reaches a std::exception handler (the only kind
// the bridges' guard has) with its own text.
TEST(DecoderExceptionTest, IsCaughtByAStdExceptionHandlerWithItsText) {
  Session s(kFamilyFFmpeg);
  DecodeOpenStruct record{};
  record.codec = "NOPE";
  std::string text;
  try {
    s.decoder->init(&record);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Can not open decoder");
}

TEST(CudaDecoderTest, WithoutAGpuInitThrowsCanNotInitGpu) {
  if (gpuUsable()) GTEST_SKIP() << "a CUDA device is present";
  Session s(kFamilyCuda);
  EXPECT_EQ(s.decoder->getType(), kFamilyCuda);
  DecodeOpenStruct record{};
  record.codec = "H264";
  try {
    s.decoder->init(&record);
    FAIL() << "init succeeded";
  } catch (const DecoderException& e) {
    EXPECT_STREQ(e.what(), "Can not init GPU");
  }
  EXPECT_FALSE(s.decoder->isOpen());
  // Nothing opened, so nothing to decode with.
  DecodeResultStruct result{};
  void* output = s.area();
  EXPECT_LT(s.decoder->decode(s.area(), 0, 10, 0, &result, &output, 0, 0, 0), 0);
  EXPECT_EQ(result.hwFrame, nullptr);
}

TEST(GpuDecodeLayerTest, OpenRefusesUnknownCodecsAndMissingDevices) {
  EXPECT_EQ(cuda_decode_layer_open(25, 1, 0, 320, 240, "NOPE"), nullptr);
  EXPECT_EQ(cuda_decode_layer_open(25, 1, 0, 320, 240, nullptr), nullptr);
  if (!gpuUsable()) {
    EXPECT_EQ(cuda_decode_layer_open(25, 1, 0, 320, 240, "H264"), nullptr);
  }
  // Calls on a null context are harmless.
  int w = -1, h = -1;
  cuda_decode_layer_getVideoResolution(nullptr, &w, &h);
  cuda_decode_layer_setResolution(nullptr, 1, 1);
  cuda_decode_layer_destroy(nullptr);
  EXPECT_EQ(w, -1);
  int32_t size = 0;
  void* picture = nullptr;
  EXPECT_EQ(cuda_decode_layer_drain(nullptr, nullptr, nullptr, nullptr, &size, nullptr, &picture),
            -1);
  EXPECT_EQ(picture, nullptr);
}
