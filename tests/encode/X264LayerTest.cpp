// The entry points of libx264enc_layer called directly, as a loader that
// found them would: every refusal is a code, never a crash, and a context
// that refused something keeps working.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "EncodeMedia.h"
#include "MutexProvider.h"
#include "media_limits.h"
#include "x264enc_layer.h"

using namespace encodetest;

namespace {

// Deleter that hands a context back to _x264_close_encoder, so every context a test opens is
// closed when its pointer leaves scope, including when a failed ASSERT returns early from the
// test.
struct LayerContextCloser {
  void operator()(X264LayerContext* ctx) const { _x264_close_encoder(ctx); }
};
using LayerContextPtr = std::unique_ptr<X264LayerContext, LayerContextCloser>;

// Opens a context under the process-wide mutex MutexProvider keeps for MUTEX_X264; a refused open
// gives an empty pointer, and unique_ptr never calls the closer on null.
LayerContextPtr openLayer(const EncodeOpenStruct& open) {
  return LayerContextPtr(_x264_init_encoder(
      MutexProvider::getInstance()->getLock(MUTEX_X264)->getUnderlyingMutex(), open));
}

}  // namespace

// One open record the layer must refuse; the label names the case both in failure output and in
// the generated test name.
struct RefusedOpenCase {
  const char* label;
  int width, height;
  const char* codec;
};

// Lets gtest print a parameter by its label instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const RefusedOpenCase& c) { return os << c.label; }

class X264LayerRefusedOpen : public testing::TestWithParam<RefusedOpenCase> {};

TEST_P(X264LayerRefusedOpen, GivesNoContext) {
  const RefusedOpenCase& c = GetParam();
  // Starts from a valid 320x240 H.264 record and changes only size and codec, so each case is
  // refused for the one reason its label gives.
  EncodeOpenStruct open = h264OpenRecord(c.width, c.height, 1000000, 30);
  open.codec = c.codec;
  EXPECT_EQ(openLayer(open), nullptr);
}

// kMaxSide + 2 keeps the width even, so that case is refused only for exceeding the largest side,
// not for being odd.
INSTANTIATE_TEST_SUITE_P(
    Cases, X264LayerRefusedOpen,
    testing::Values(RefusedOpenCase{"ZeroSize", 0, 0, "H264"},
                    RefusedOpenCase{"NegativeWidth", -320, 240, "H264"},
                    RefusedOpenCase{"OddWidth", 321, 240, "H264"},
                    RefusedOpenCase{"OddHeight", 320, 241, "H264"},
                    RefusedOpenCase{"BeyondTheLargestSide", media::kMaxSide + 2, 240, "H264"},
                    RefusedOpenCase{"NotH264", 320, 240, "VP8"}),
    [](const testing::TestParamInfo<RefusedOpenCase>& info) {
      // The label becomes the test name suffix, e.g. GivesNoContext/OddWidth, so labels must be
      // unique and made of letters, digits and underscores.
      return std::string(info.param.label);
    });

// Every entry point handed a null context refuses it: integer results are X264_LAYER_BAD_ARGUMENT,
// the log context is null and the encoded pts is 0.
TEST(X264Layer, NullContextIsRefusedByEveryEntryPoint) {
  int got = -1, w = 0, h = 0, scale = 0;
  EncoderResultFragments list{0, nullptr};
  unsigned char byte = 0;
  EXPECT_EQ(_x264_encode_internal(nullptr, &got), X264_LAYER_BAD_ARGUMENT);
  // A refused encode must leave its output untouched.
  EXPECT_EQ(got, -1);
  EXPECT_EQ(_x264_fillResult(nullptr, &list), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_setVideoResolutions(nullptr, 320, 240), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_close_encoder(nullptr), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_getLogContext(nullptr), nullptr);
  EXPECT_EQ(_x264_getConfigResolution(nullptr, &w, &h, &scale), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_fillBuffer(nullptr, &byte, 0, 2, 2, 0), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_requestIFrame(nullptr), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_getEncodedPts(nullptr), 0);
}

// Refusals on an open context must change nothing: the configured size stays 320x240 and a later
// fill and encode still succeed.
TEST(X264Layer, OpenContextRefusesBadArgumentsAndKeepsWorking) {
  LayerContextPtr ctx = openLayer(h264OpenRecord(320, 240, 1000000, 30));
  ASSERT_NE(ctx, nullptr);
  X264LayerContext* c = ctx.get();
  int w = 0, h = 0, scale = -1, got = -1;
  EXPECT_EQ(_x264_getConfigResolution(c, nullptr, &h, &scale), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_getConfigResolution(c, &w, nullptr, &scale), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_getConfigResolution(c, &w, &h, nullptr), X264_LAYER_BAD_ARGUMENT);
  EXPECT_EQ(_x264_encode_internal(c, nullptr), X264_LAYER_BAD_ARGUMENT);
  // Encoding before any picture has been filled gives NO_PICTURE rather than a failure; the fill
  // loop below uses this to show that a refused fill queued nothing.
  EXPECT_EQ(_x264_encode_internal(c, &got), X264_LAYER_NO_PICTURE) << "no picture taken";
  EXPECT_EQ(_x264_fillResult(c, nullptr), X264_LAYER_BAD_ARGUMENT);
  EXPECT_NE(_x264_getLogContext(c), nullptr);
  EXPECT_EQ(_x264_getEncodedPts(c), 0);

  Bytes picture = makePicture(320, 240, 0);
  struct FillCase {
    const char* label;
    unsigned char* data;
    int offset, width, height;
  };
  const FillCase refused[] = {
      {"NoData", nullptr, 0, 320, 240},
      {"NegativeOffset", picture.data(), -1, 320, 240},
      {"NotTheConfiguredSize", picture.data(), 0, 160, 120},
      {"ZeroSize", picture.data(), 0, 0, 0},
  };
  // After each refused fill, encode still finds no picture, so a refusal leaves no partial picture
  // behind.
  for (const FillCase& f : refused) {
    EXPECT_EQ(_x264_fillBuffer(c, f.data, f.offset, f.width, f.height, 0),
              X264_LAYER_BAD_ARGUMENT)
        << f.label;
    EXPECT_EQ(_x264_encode_internal(c, &got), X264_LAYER_NO_PICTURE) << f.label;
  }

  // Odd width, zero width and negative height are each refused; the next lines confirm the
  // configured size is still 320x240.
  for (const auto& size : {std::pair<int, int>{321, 240}, {0, 240}, {320, -2}}) {
    EXPECT_EQ(_x264_setVideoResolutions(c, size.first, size.second), X264_LAYER_BAD_ARGUMENT);
  }
  ASSERT_EQ(_x264_getConfigResolution(c, &w, &h, &scale), X264_LAYER_OK);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(scale, 0);

  // A picture taken and encoded; a list that is not empty is refused.
  ASSERT_EQ(_x264_fillBuffer(c, picture.data(), 0, 320, 240, 777), X264_LAYER_OK);
  // The encode consumes the picture filled with pts 777: got becomes 1 and the encoded pts reports
  // that same 777.
  ASSERT_EQ(_x264_encode_internal(c, &got), X264_LAYER_OK);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(_x264_getEncodedPts(c), 777);
  FragmentEntry entry{};
  EncoderResultFragments used{1, &entry};
  // A list whose count is already 1 is refused, so fillResult never overwrites entries the caller
  // still holds.
  EXPECT_EQ(_x264_fillResult(c, &used), X264_LAYER_BAD_ARGUMENT);
  EncoderResultFragments list{0, nullptr};
  // On success the layer allocates list.entries and the caller releases it with free().
  ASSERT_EQ(_x264_fillResult(c, &list), X264_LAYER_OK);
  EXPECT_GT(list.count, 0);
  free(list.entries);
  // The picture was used up.
  EXPECT_EQ(_x264_encode_internal(c, &got), X264_LAYER_NO_PICTURE);
}

struct ScaleFlagCase {
  bool resample, resampleFmtOnly;
  int flag;
};

// All four flag combinations: scale is 1 only for resample true with resampleFmtOnly false, and 0
// in every other case.
TEST(X264Layer, ScalingFlagIsResampleWithoutResampleFmtOnly) {
  const ScaleFlagCase cases[] = {
      {false, false, 0}, {true, false, 1}, {false, true, 0}, {true, true, 0}};
  for (const ScaleFlagCase& c : cases) {
    EncodeOpenStruct open = h264OpenRecord(320, 240, 1000000, 30);
    open.resample = c.resample;
    open.resampleFmtOnly = c.resampleFmtOnly;
    // Each iteration opens its own context, and that context is closed at the end of the
    // iteration.
    LayerContextPtr ctx = openLayer(open);
    ASSERT_NE(ctx, nullptr);
    int w = 0, h = 0, scale = -1;
    ASSERT_EQ(_x264_getConfigResolution(ctx.get(), &w, &h, &scale), X264_LAYER_OK);
    EXPECT_EQ(scale, c.flag) << "resample " << c.resample << " fmtOnly " << c.resampleFmtOnly;
  }
}

// An even 640x360 is accepted, and the configured size reported afterwards is the new one.
TEST(X264Layer, ReconfigureChangesTheConfiguredSize) {
  LayerContextPtr ctx = openLayer(h264OpenRecord(320, 240, 1000000, 30));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(_x264_setVideoResolutions(ctx.get(), 640, 360), X264_LAYER_OK);
  int w = 0, h = 0, scale = 0;
  ASSERT_EQ(_x264_getConfigResolution(ctx.get(), &w, &h, &scale), X264_LAYER_OK);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
}
