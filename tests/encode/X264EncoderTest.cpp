// X264Encoder over the real libx264enc_layer, loaded by name, with host-form
// encoders (no area) over the caller's own memory; the ffmpeg tools decode
// the streams rebuilt from the fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "EncodeMedia.h"
#include "OpenH264Encoder.h"
#include "X264Encoder.h"
#include "media_limits.h"
#include "x264enc_layer.h"

using namespace encodetest;

namespace {

// The fragments of one encode, copied out before release as callers must.
Fragments take(EncodeResult* result) {
  // Copies each fragment's bytes before calling release, because release frees the entry array the
  // data pointers come from.
  Fragments out;
  for (int i = 0; i < result->fragments.count; ++i) {
    const FragmentEntry& e = result->fragments.entries[i];
    out.emplace_back(e.data, e.data + e.size);
  }
  if (result->release != nullptr) result->release(result);
  return out;
}

// A host-form encoder (no area).
class Host {
 public:
  // Init's outcome is not checked here; tests that need an open encoder assert isOpen themselves.
  explicit Host(EncodeOpenStruct open) : encoder_("x264test01", nullptr) { encoder_.init(&open); }

  X264Encoder& encoder() { return encoder_; }

  // Encodes `picture` placed at `offset` in a buffer of exactly the bytes
  // needed, so a read past the picture is a read past the allocation.
  Fragments encode(const Bytes& picture, int width, int height, int picType = 0, long pts = 0,
                   int offset = 0, EncodeResult* resultOut = nullptr) {
    // The buffer is exactly offset plus the picture size. For example, offset 4113 with a
    // 115200-byte picture gives 119313 bytes.
    Bytes buffer(static_cast<size_t>(offset) + picture.size());
    std::memcpy(buffer.data() + offset, picture.data(), picture.size());
    EncodeResult result{};
    encoder_.encode(buffer.data(), offset, static_cast<int>(picture.size()), pts, width, height,
                    picType, &result, nullptr);
    // The caller's copy is taken before take() releases it. Only scalars such as timestamp,
    // syncTime and flags stay meaningful in it, since its entries are freed.
    if (resultOut != nullptr) *resultOut = result;
    return take(&result);
  }

 private:
  X264Encoder encoder_;
};

// H.264 NAL unit types are used here: 5 is an IDR slice, 7 a sequence parameter set and 8 a
// picture parameter set.
bool hasNal(const Fragments& f, int type) {
  for (const Bytes& nal : f) {
    if (nalType(nal) == type) return true;
  }
  return false;
}

class X264EncoderTest : public testing::Test {
 protected:
  // In SetUp, not SetUpTestSuite: a suite set-up failure would be reported
  // as skipped tests.
  void SetUp() override { ASSERT_EQ(X264Encoder::loadX264Library(), 1); }
};

}  // namespace

// ---- output ------------------------------------------------------------------------

TEST_F(X264EncoderTest, StreamFromTheFragmentsDecodesWithTheFfmpegToolAtHighQuality) {
  constexpr int kPictures = 30;
  Host h(h264OpenRecord(320, 240, 2000000, 250));
  ASSERT_TRUE(h.encoder().isOpen());
  EXPECT_EQ(h.encoder().getType(), kFamilyFFmpeg);

  std::vector<Bytes> inputs;
  std::vector<Fragments> pictures;
  for (int i = 0; i < kPictures; ++i) {
    inputs.push_back(makePicture(320, 240, i));
    EncodeResult r{};
    // Picture i has pts 9000 + 3000·i, so picture 2 has 15000. The result's timestamp must match
    // it, because each picture's output comes back from the same encode call.
    pictures.push_back(h.encode(inputs.back(), 320, 240, 0, 9000 + 3000 * i, 0, &r));
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_FALSE(pictures.back().empty()) << "one picture in gives its output at once";
    EXPECT_EQ(r.timestamp, 9000 + 3000 * i) << "the encoded picture's pts";
    EXPECT_EQ(r.syncTime, 0);
    EXPECT_EQ(r.flags, 0);
    for (const Bytes& nal : pictures.back()) {
      ASSERT_GE(nal.size(), 2u);
      // Fragments are bare NAL units without start codes; annexBStream adds the start codes when
      // the stream is rebuilt.
      EXPECT_FALSE(nal[0] == 0 && nal[1] == 0) << "NAL unit begins with a start code";
      EXPECT_EQ(nal[0] & 0x80, 0) << "forbidden_zero_bit";
    }
  }
  // The first picture must carry both parameter sets and an IDR slice.
  EXPECT_TRUE(hasNal(pictures[0], 7));
  EXPECT_TRUE(hasNal(pictures[0], 8));
  EXPECT_TRUE(hasNal(pictures[0], 5));

  ScratchDir dir;
  writeFile(dir.file("s.h264"), annexBStream(pictures));
  std::string error;
  const std::vector<Bytes> decoded = decodeFrames(dir.file("s.h264"), "h264", 320, 240, &error);
  // The decoder must give one frame per picture, and each must reach at least 35 dB PSNR against
  // its input.
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kPictures)) << error;
  for (int i = 0; i < kPictures; ++i) {
    EXPECT_GE(psnr(inputs[i].data(), decoded[i].data(), decoded[i].size()), 35.0)
        << "picture " << i;
  }
}

TEST_F(X264EncoderTest, PicType1GivesAnIdrWithParameterSetsOnExactlyThosePictures) {
  Host h(h264OpenRecord(320, 240, 1000000, 250));
  std::vector<Fragments> pictures;
  for (int i = 0; i < 16; ++i) {
    // Pictures 5 and 11 use picType 1, and picture 8 uses 2, which must not give an IDR. Picture 0
    // is an IDR in any case as the start of the stream.
    const int picType = (i == 5 || i == 11) ? 1 : (i == 8 ? 2 : 0);
    pictures.push_back(h.encode(makePicture(320, 240, i), 320, 240, picType, i));
    const bool idr = i == 0 || i == 5 || i == 11;
    EXPECT_EQ(hasNal(pictures.back(), 5), idr) << "picture " << i;
    EXPECT_EQ(hasNal(pictures.back(), 7), idr) << "picture " << i;
  }
  ScratchDir dir;
  writeFile(dir.file("s.h264"), annexBStream(pictures));
  // The probed key flags check the same IDR pattern from the decoder side.
  const std::vector<FrameFacts> frames = probeFrames(dir.file("s.h264"), "h264");
  ASSERT_EQ(frames.size(), 16u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].key, i == 0 || i == 5 || i == 11) << "picture " << i;
  }
}

// The picture is read in place: the same pictures at another offset of
// another buffer give the very same stream (x264 runs single-threaded and
// deterministically), and the buffers end right behind each picture.
TEST_F(X264EncoderTest, PictureAtAnOffsetEncodesLikeThePictureAtTheStart) {
  Host atStart(h264OpenRecord(320, 240, 1000000, 250));
  Host atOffset(h264OpenRecord(320, 240, 1000000, 250));
  for (int i = 0; i < 6; ++i) {
    const Bytes picture = makePicture(320, 240, i);
    const Fragments a = atStart.encode(picture, 320, 240, 0, i, 0);
    // The offsets vary per picture and are odd: picture 1 sits at 4113 and picture 5 at 4177.
    const Fragments b = atOffset.encode(picture, 320, 240, 0, i, 4097 + 16 * i);
    ASSERT_FALSE(a.empty());
    // Byte-equal fragments rely on the deterministic encoding noted above.
    EXPECT_EQ(a, b) << "picture " << i;
  }
}

// ---- size changes -----------------------------------------------------------------

struct SizeChangeCase {
  const char* label;
  bool resample;
};

std::ostream& operator<<(std::ostream& os, const SizeChangeCase& c) { return os << c.label; }

class X264InputSizeChange : public testing::TestWithParam<SizeChangeCase> {
 protected:
  void SetUp() override { ASSERT_EQ(X264Encoder::loadX264Library(), 1); }
};

// Without scaling the encoder reconfigures to the input's size before taking
// the picture (a new IDR at the new size); with scaling every picture keeps
// the configured size.
TEST_P(X264InputSizeChange, StreamFollowsTheRule) {
  const SizeChangeCase& c = GetParam();
  EncodeOpenStruct open = h264OpenRecord(320, 240, 1500000, 250);
  open.resample = c.resample;
  Host h(open);
  std::vector<Fragments> pictures;
  for (int i = 0; i < 6; ++i) {
    // Pictures 0 to 2 are 320x240; pictures 3 to 5 are 160x128.
    const int w = i < 3 ? 320 : 160;
    const int ht = i < 3 ? 240 : 128;
    pictures.push_back(h.encode(makePicture(w, ht, i), w, ht, 0, i));
    ASSERT_FALSE(pictures.back().empty()) << h.encoder().lastError();
  }
  // Picture 3 is the first of the new size, and only reconfiguring makes it an IDR.
  EXPECT_EQ(hasNal(pictures[3], 5), !c.resample);

  ScratchDir dir;
  writeFile(dir.file("s.h264"), annexBStream(pictures));
  const std::vector<FrameFacts> frames = probeFrames(dir.file("s.h264"), "h264");
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // With scaling, all six frames decode at 320x240; without it, only the first three do.
    const bool configured = c.resample || i < 3;
    EXPECT_EQ(frames[i].width, configured ? 320 : 160) << i;
    EXPECT_EQ(frames[i].height, configured ? 240 : 128) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, X264InputSizeChange,
                         testing::Values(SizeChangeCase{"ReconfiguresWithoutScaling", false},
                                         SizeChangeCase{"ScalesWithScaling", true}),
                         [](const testing::TestParamInfo<SizeChangeCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(X264EncoderTest, SetResolutionStartsAnIdrAtTheNewSize) {
  Host h(h264OpenRecord(320, 240, 1000000, 250));
  EXPECT_FALSE(h.encode(makePicture(320, 240, 0), 320, 240).empty());
  // After setResolution, the next picture carries a new SPS and an IDR at 176x144.
  h.encoder().setResolution(176, 144);
  const Fragments f = h.encode(makePicture(176, 144, 1), 176, 144);
  EXPECT_TRUE(hasNal(f, 7));
  EXPECT_TRUE(hasNal(f, 5));
}

// ---- refusals --------------------------------------------------------------------

struct BadInputCase {
  const char* label;
  int offset;
  int size;  // -1: the picture's size
  int width, height;
  bool nullData;
};

std::ostream& operator<<(std::ostream& os, const BadInputCase& c) { return os << c.label; }

class X264BadInput : public testing::TestWithParam<BadInputCase> {
 protected:
  void SetUp() override { ASSERT_EQ(X264Encoder::loadX264Library(), 1); }
};

// Refused input gives an empty result without release and a reason, and the
// encoder goes on. The buffer holds exactly `size` bytes after the offset, so
// a read past what the caller declared is a read past the allocation.
TEST_P(X264BadInput, IsRefusedWithAReasonAndTheNextPictureEncodes) {
  const BadInputCase& c = GetParam();
  Host h(h264OpenRecord(320, 240, 1000000, 30));
  const Bytes good = makePicture(320, 240, 0);
  // A size of -1 resolves to the full picture, 320·240·3/2 = 115200 bytes.
  const int size = c.size < 0 ? static_cast<int>(good.size()) : c.size;
  // A negative offset is clamped to 0 for the allocation and the copy only, so encode still
  // receives -16 with a valid buffer.
  Bytes buffer(static_cast<size_t>(std::max(c.offset, 0)) + static_cast<size_t>(size));
  // At most `size` bytes are copied, so the short cases really end early.
  std::memcpy(buffer.data() + std::max(c.offset, 0), good.data(),
              std::min(good.size(), static_cast<size_t>(size)));

  EncodeResult result{};
  h.encoder().encode(c.nullData ? nullptr : buffer.data(), c.offset, size, 5, c.width, c.height,
                     0, &result, nullptr);
  EXPECT_EQ(result.fragments.count, 0);
  EXPECT_EQ(result.fragments.entries, nullptr);
  EXPECT_EQ(result.release, nullptr);
  EXPECT_FALSE(h.encoder().lastError().empty());

  // After a refusal, a good picture encodes again and lastError is cleared.
  EXPECT_FALSE(h.encode(good, 320, 240).empty());
  EXPECT_TRUE(h.encoder().lastError().empty());
}

// OneByteShort declares 115199 bytes, and LumaOnly declares 76800 bytes at offset 64, which is the
// luma plane alone. The remaining cases pass the full 115200 bytes with a bad offset, size or
// pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, X264BadInput,
    testing::Values(
        BadInputCase{"OneByteShort", 0, static_cast<int>(media::yuv420Size(320, 240)) - 1, 320,
                     240, false},
        BadInputCase{"LumaOnly", 64, 320 * 240, 320, 240, false},
        BadInputCase{"NegativeOffset", -16, -1, 320, 240, false},
        BadInputCase{"ZeroWidth", 0, -1, 0, 240, false},
        BadInputCase{"NegativeHeight", 0, -1, 320, -2, false},
        BadInputCase{"OddSizeCanNotBeEncoded", 0, -1, 159, 119, false},
        BadInputCase{"NoData", 0, -1, 320, 240, true}),
    [](const testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(X264EncoderTest, EncoderThatDidNotOpenRefusesEverythingAndThrowsNothing) {
  X264Encoder encoder("x264test02", nullptr);
  // A 0x0 size makes init fail without throwing and leaves a reason in lastError.
  EncodeOpenStruct open = h264OpenRecord(0, 0, 1000000, 30);
  EXPECT_NO_THROW(encoder.init(&open));
  EXPECT_FALSE(encoder.isOpen());
  EXPECT_FALSE(encoder.lastError().empty());
  const Bytes picture = makePicture(320, 240, 0);
  EncodeResult result{};
  // Even a picType 1 request on a closed encoder is refused.
  encoder.encode(const_cast<unsigned char*>(picture.data()), 0, static_cast<int>(picture.size()),
                 0, 320, 240, 1, &result, nullptr);
  EXPECT_EQ(result.fragments.count, 0);
  EXPECT_EQ(result.release, nullptr);
  EXPECT_FALSE(encoder.lastError().empty());
  encoder.setResolution(640, 480);  // reaches no back end
  encoder.destroy();
}

TEST_F(X264EncoderTest, DestroyIsIdempotentAndTheDestructorClosesAnOpenEncoder) {
  testing::internal::CaptureStderr();
  {
    EncodeOpenStruct open = h264OpenRecord(320, 240, 1000000, 30);
    open.debug = true;
    open.resample = true;  // a scaling picture to free as well
    X264Encoder encoder("x264test03", nullptr);
    encoder.init(&open);
    ASSERT_TRUE(encoder.isOpen());
    encoder.destroy();
    EXPECT_FALSE(encoder.isOpen());
    encoder.destroy();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t closes = 0;
  // The search restarts at at + 1, so each close line is counted once.
  for (size_t at = err.find("Encoder closed, pointer "); at != std::string::npos;
       at = err.find("Encoder closed, pointer ", at + 1)) {
    ++closes;
  }
  // Two destroys and the destructor together log exactly one close.
  EXPECT_EQ(closes, 1u) << err;

  // Never destroyed: the destructor closes it (a leak under ASan otherwise).
  auto forgotten = std::make_unique<X264Encoder>("x264test04", nullptr);
  // Resample is set so the destructor must also free a scaling picture.
  EncodeOpenStruct open = h264OpenRecord(320, 240, 1000000, 30);
  open.resample = true;
  forgotten->init(&open);
  ASSERT_TRUE(forgotten->isOpen());
  forgotten.reset();
}

TEST_F(X264EncoderTest, DebugSessionWritesTheTraceLines) {
  testing::internal::CaptureStderr();
  {
    EncodeOpenStruct open = h264OpenRecord(320, 240, 1000000, 30);
    open.debug = true;
    open.resample = true;
    Host h(open);
    EXPECT_TRUE(h.encoder().debug());
    h.encode(makePicture(320, 240, 0), 320, 240);
    h.encode(makePicture(160, 120, 1), 160, 120);
    h.encoder().setResolution(176, 144);
    h.encoder().destroy();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // 115200 is 320·240·3/2, the scaling picture at the configured size. 38016 is 176·144·3/2, a new
  // scaling picture allocated after setResolution.
  for (const char* line :
       {"Encoder initialized, pointer ", "Allocated buffer for scaling, size 115200",
        "Encoding started with data size 115200", "Scaled picture from 160 x 120 to 320 x 240",
        "Change resolution 176x144", "Allocated buffer for scaling, size 38016",
        "Encoder closed, pointer "}) {
    EXPECT_NE(err.find(line), std::string::npos) << "missing \"" << line << "\"";
  }
}

TEST(FreeX264Result, FreesTheEntryArrayWhateverTheCount) {
  // Every count runs against the same three-entry array, so freeing must not depend on the count.
  for (int count : {0, 1, 3}) {
    EncodeResult result{};
    result.fragments.entries = static_cast<FragmentEntry*>(malloc(sizeof(FragmentEntry) * 3));
    result.fragments.count = count;
    freeX264Result(&result);  // a leak under ASan when the array stays
    EXPECT_EQ(result.fragments.entries, nullptr);
    EXPECT_EQ(result.fragments.count, 0);
  }
  // A zeroed result and a null pointer must both be accepted.
  EncodeResult empty{};
  freeX264Result(&empty);
  freeX264Result(nullptr);
}

TEST_F(X264EncoderTest, HostMakerBuildsX264WhenTheBackEndIsLoaded) {
  const PlainH264EncoderMaker make = hostPlainH264EncoderMaker();
  std::unique_ptr<AbstractEncoder> encoder = make("x264test05");
  ASSERT_NE(encoder, nullptr);
  EXPECT_NE(dynamic_cast<X264Encoder*>(encoder.get()), nullptr);
  // The host form has no shared-memory area.
  EXPECT_EQ(encoder->getShmArea(), nullptr);
}

TEST_F(X264EncoderTest, LoadingAgainChangesNothing) {
  // A second load returns 1 again, and the back end still reports as available.
  EXPECT_EQ(X264Encoder::loadX264Library(), 1);
  EXPECT_EQ(X264Encoder::isAvailable(), 1);
}
