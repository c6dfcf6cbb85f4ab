// Launch plans of the four host functions: grid shapes, scale factors,
// textures, plane addresses, the per-plane calls of ScaleYUV420, and the
// arguments that are rejected. The real library launches exactly these plans.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "ResizeLaunch.h"

using gpuresize::AddressMode;
using gpuresize::planResize;
using gpuresize::planScale;
using gpuresize::planScaleYUV420;
using gpuresize::ResizeLaunch;
using gpuresize::SampleDepth;
using gpuresize::ScaleLaunch;
using gpuresize::ScaleYuvPlan;

namespace {

// Picture addresses are only stored and offset by the planner, never read,
// so tests use an aligned address in the style of a device allocation.
unsigned char* fakeDevice(std::uintptr_t offset = 0) {
  // 0x7f0000000000 is a multiple of 4096, so every offset used below keeps the alignment the
  // planner checks, unless a test adds an odd amount on purpose.
  return reinterpret_cast<unsigned char*>(std::uintptr_t{0x7f0000000000} + offset);
}

// Row bytes plus some padding, rounded to the 4 bytes that paired stores need.
int pitchFor(int samples, int bytes) { return (samples * bytes + 64 + 3) / 4 * 4; }

// The source sits 1 << 30 bytes after the destination; pitches come from pitchFor, e.g. a
// 32-sample 8-bit row gets (32 + 67) / 4 x 4 = 96 bytes.
ResizeLaunch resize(SampleDepth depth, int dstW, int dstH, int srcW, int srcH,
                    unsigned char* dstUV = nullptr) {
  // P016 samples take two bytes, which pitchFor needs to size the row.
  const int bytes = depth == SampleDepth::Bits8 ? 1 : 2;
  return planResize(depth, fakeDevice(), pitchFor(dstW, bytes), dstW, dstH,
                    fakeDevice(1 << 30), pitchFor(srcW, bytes), srcW, srcH, dstUV);
}

ScaleLaunch scale(int dstW, int dstH, int srcW, int srcH, bool uv) {
  // A uv plane holds interleaved pairs, so each of its samples counts two bytes.
  const int bytes = uv ? 2 : 1;
  return planScale(fakeDevice(), pitchFor(dstW, bytes), dstW, dstH,
                   fakeDevice(1 << 30), pitchFor(srcW, bytes), srcW, srcH, uv);
}

// ---- Grid shapes -----------------------------------------------------------

enum class Entry { Nv12, P016, Scale, ScaleUv };

struct GridCase {
  const char* name;
  Entry entry;
  int dstWidth;
  int dstHeight;
  unsigned gridX;
  unsigned gridY;
};
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class GridShape : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridShape, CoversTheDestinationWithSixteenBySixteenBlocks) {
  const GridCase& c = GetParam();
  gpuresize::LaunchShape shape{};
  switch (c.entry) {
    case Entry::Nv12:
    case Entry::P016: {
      const ResizeLaunch l =
          resize(c.entry == Entry::Nv12 ? SampleDepth::Bits8 : SampleDepth::Bits16,
                 c.dstWidth, c.dstHeight, 64, 64);
      // ASSERT ends the case before a shape is read from a rejected plan.
      ASSERT_EQ(l.error, nullptr) << l.error;
      shape = l.shape;
      break;
    }
    case Entry::Scale:
    case Entry::ScaleUv: {
      const ScaleLaunch l = scale(c.dstWidth, c.dstHeight, 64, 64, c.entry == Entry::ScaleUv);
      ASSERT_EQ(l.error, nullptr) << l.error;
      shape = l.shape;
      break;
    }
  }
  EXPECT_EQ(shape.block.x, 16u);
  EXPECT_EQ(shape.block.y, 16u);
  EXPECT_EQ(shape.block.z, 1u);
  // Resize uses ceil(width / 32): 33 gives 2 and 1920 gives 60, while 1080 rows give 34 because 33
  // blocks reach only 1056; scale uses ceil(width / 16): 17 gives 2 and 33 gives 3, and 17 pairs
  // also give 2.
  EXPECT_EQ(shape.grid.x, c.gridX);
  EXPECT_EQ(shape.grid.y, c.gridY);
  EXPECT_EQ(shape.grid.z, 1u);
}

// Resize threads each cover 2 x 2 pixels, so a block covers 32 x 32; scale
// threads cover one sample, so a block covers 16 x 16.
INSTANTIATE_TEST_SUITE_P(
    Launches, GridShape,
    ::testing::Values(
        GridCase{"Nv12OneBlockCovers32x32", Entry::Nv12, 32, 32, 1, 1},
        GridCase{"Nv12OnePixelMoreNeedsASecondBlock", Entry::Nv12, 33, 32, 2, 1},
        GridCase{"Nv12SinglePixel", Entry::Nv12, 1, 1, 1, 1},
        GridCase{"Nv12FullHd", Entry::Nv12, 1920, 1080, 60, 34},
        GridCase{"P016SameShapeAsNv12", Entry::P016, 64, 65, 2, 3},
        GridCase{"Scale16WideIsOneBlock", Entry::Scale, 16, 16, 1, 1},
        GridCase{"Scale17WideLaunchesTwoBlocksAcross", Entry::Scale, 17, 1, 2, 1},
        GridCase{"Scale33x48", Entry::Scale, 33, 48, 3, 3},
        GridCase{"ScaleUv17PairsWide", Entry::ScaleUv, 17, 9, 2, 1}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.name; });

// ---- Factors, textures and planes ----------------------------------------

TEST(ResizePlan, FactorsAreDestinationOverSourceInSinglePrecision) {
  const ResizeLaunch l = resize(SampleDepth::Bits8, 1280, 720, 1920, 1080);
  ASSERT_EQ(l.error, nullptr);
  // Compared exactly, so the plan must hold the single-precision quotient itself, 1280.0f /
  // 1920.0f, down to the last bit.
  EXPECT_EQ(l.xFactor, 1280.0f / 1920.0f);
  EXPECT_EQ(l.yFactor, 720.0f / 1080.0f);
}

TEST(ScalePlan, FactorsAreSourceOverDestinationTheInverseOfResize) {
  const ScaleLaunch l = scale(1280, 720, 1920, 1080, false);
  ASSERT_EQ(l.error, nullptr);
  // Scale factors map destination to source, so the same sizes give 1920 / 1280 = 1.5 here where
  // resize gave the reciprocal.
  EXPECT_EQ(l.xFactor, 1920.0f / 1280.0f);
  EXPECT_EQ(l.yFactor, 1080.0f / 720.0f);
}

struct TextureCase {
  const char* name;
  SampleDepth depth;
  int bits;
};
void PrintTo(const TextureCase& c, std::ostream* os) { *os << c.name; }

class ResizeTextures : public ::testing::TestWithParam<TextureCase> {};

TEST_P(ResizeTextures, LumaAndChromaTexturesShareTheSourceBaseAndPitch) {
  const TextureCase& c = GetParam();
  unsigned char* src = fakeDevice(4096);
  const ResizeLaunch l =
      planResize(c.depth, fakeDevice(), 4096, 640, 360, src, 2048, 320, 180, nullptr);
  ASSERT_EQ(l.error, nullptr) << l.error;

  EXPECT_EQ(l.luma.base, src);
  EXPECT_EQ(l.luma.pitch, 2048);
  EXPECT_EQ(l.luma.width, 320);
  EXPECT_EQ(l.luma.height, 180);
  EXPECT_EQ(l.luma.channels, 1);
  EXPECT_EQ(l.luma.bitsPerChannel, c.bits);

  // The chroma texture spans luma and chroma rows alike: 1.5 x the height,
  // half the width in (U, V) texels.
  EXPECT_EQ(l.chroma.base, src);
  EXPECT_EQ(l.chroma.pitch, 2048);
  // 160 = 320 / 2 pairs per row, and 270 = 180 x 1.5 rows: 180 luma rows plus 90 chroma rows read
  // from the same base.
  EXPECT_EQ(l.chroma.width, 160);
  EXPECT_EQ(l.chroma.height, 270);
  EXPECT_EQ(l.chroma.channels, 2);
  EXPECT_EQ(l.chroma.bitsPerChannel, c.bits);

  // Both textures use clamp with unnormalised coordinates, the one combination the runtime
  // supports.
  for (const gpuresize::TextureSpec& t : {l.luma, l.chroma}) {
    EXPECT_EQ(t.address, AddressMode::Clamp);
    EXPECT_FALSE(t.normalizedCoords);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ResizeTextures,
                         ::testing::Values(TextureCase{"Nv12", SampleDepth::Bits8, 8},
                                           TextureCase{"P016", SampleDepth::Bits16, 16}),
                         [](const ::testing::TestParamInfo<TextureCase>& info) {
                           return info.param.name;
                         });

TEST(ScalePlan, TextureHasOneChannelOrTwoForAUvPlaneAndClamps) {
  for (const bool uv : {false, true}) {
    SCOPED_TRACE(uv ? "uv plane" : "plane");
    unsigned char* src = fakeDevice(8192);
    // Pitches 512 and 1024 exceed the rows in bytes even for pairs: 100 x 2 and 200 x 2.
    const ScaleLaunch l = planScale(fakeDevice(), 512, 100, 50, src, 1024, 200, 100, uv);
    ASSERT_EQ(l.error, nullptr) << l.error;
    EXPECT_EQ(l.uvPlane, uv);
    EXPECT_EQ(l.texture.base, src);
    EXPECT_EQ(l.texture.pitch, 1024);
    EXPECT_EQ(l.texture.width, 200);
    EXPECT_EQ(l.texture.height, 100);
    EXPECT_EQ(l.texture.channels, uv ? 2 : 1);
    // planScale takes no depth argument, and both the plain and the uv case expect 8 bits per
    // channel.
    EXPECT_EQ(l.texture.bitsPerChannel, 8);
    EXPECT_EQ(l.texture.address, AddressMode::Clamp);
    EXPECT_FALSE(l.texture.normalizedCoords);
  }
}

TEST(ResizePlan, NullDstUVPutsChromaRightAfterTheDestinationLumaRows) {
  unsigned char* dst = fakeDevice();
  const ResizeLaunch l =
      planResize(SampleDepth::Bits8, dst, 768, 640, 361, fakeDevice(1 << 30), 1024,
                 1000, 500, nullptr);
  ASSERT_EQ(l.error, nullptr);
  EXPECT_EQ(l.dstLuma, dst);
  // Without dstUV the chroma plane starts pitch x height bytes in: 768 x 361 = 277248; the odd
  // height 361 is used as it stands, not rounded to an even count.
  EXPECT_EQ(l.dstChroma, dst + 768 * 361);
}

TEST(ResizePlan, GivenDstUVIsUsedAsIs) {
  unsigned char* dstUV = fakeDevice(1 << 28);
  const ResizeLaunch l = planResize(SampleDepth::Bits16, fakeDevice(), 2048, 640, 360,
                                    fakeDevice(1 << 30), 1024, 320, 180, dstUV);
  ASSERT_EQ(l.error, nullptr);
  // A non-null dstUV is passed through unchanged, whatever the luma size.
  EXPECT_EQ(l.dstChroma, dstUV);
}

// pitch x height of a large destination exceeds INT_MAX; an int product
// would wrap and send the chroma plane to a wrong address.
TEST(ResizePlan, ChromaOffsetBeyondTwoGigabytesDoesNotWrap) {
  unsigned char* dst = fakeDevice();
  const int pitch = 65536;
  const int height = 40000;
  const ResizeLaunch l = planResize(SampleDepth::Bits8, dst, pitch, 60000, height,
                                    fakeDevice(std::uintptr_t{1} << 36), 4096, 4000, 2000,
                                    nullptr);
  ASSERT_EQ(l.error, nullptr) << l.error;
  // The expected distance is a 64-bit constant: 65536 x 40000 = 2621440000, some 474 million past
  // INT_MAX.
  EXPECT_EQ(static_cast<std::uint64_t>(l.dstChroma - dst), 2621440000ull);
}

// (dstWidth + 31) / 32 in int overflows for the widest sizes.
TEST(ResizePlan, GridOfTheWidestPictureDoesNotOverflow) {
  // Width INT_MAX - 1 would overflow once 31 is added; the exact answer is ceil(2147483646 / 32) =
  // 67108864 = 2^26, and the pitch equals the width so the pitch check passes.
  const ResizeLaunch l = planResize(SampleDepth::Bits8, fakeDevice(), INT_MAX - 1,
                                    INT_MAX - 1, 2, fakeDevice(), 64, 4, 4, nullptr);
  ASSERT_EQ(l.error, nullptr) << l.error;
  EXPECT_EQ(l.shape.grid.x, 67108864u);
}

// ---- ScaleYUV420 -------------------------------------------------------------

TEST(ScaleYuv420Plan, PlanarFiveByThreeScalesYThenUThenVOnThreeByTwoChroma) {
  unsigned char *dY = fakeDevice(0), *dU = fakeDevice(0x1000), *dV = fakeDevice(0x2000);
  unsigned char *sY = fakeDevice(0x3000), *sU = fakeDevice(0x4000), *sV = fakeDevice(0x5000);
  // Luma 5 x 3 gives chroma (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2, and source 10 x 7 gives 5 x 4; Y
  // uses pitches 64 and 128, chroma 32 and 96.
  const ScaleYuvPlan p = planScaleYUV420(dY, dU, dV, 64, 32, 5, 3, sY, sU, sV, 128, 96,
                                         10, 7, false);
  ASSERT_EQ(p.error, nullptr) << p.error;
  ASSERT_EQ(p.count, 3);

  const gpuresize::ScaleCall& y = p.calls[0];
  EXPECT_EQ(y.dst, dY);
  EXPECT_EQ(y.src, sY);
  EXPECT_EQ(y.dstPitch, 64);
  EXPECT_EQ(y.srcPitch, 128);
  EXPECT_EQ(y.dstWidth, 5);
  EXPECT_EQ(y.dstHeight, 3);
  EXPECT_EQ(y.srcWidth, 10);
  EXPECT_EQ(y.srcHeight, 7);
  EXPECT_FALSE(y.uvPlane);

  unsigned char* dsts[] = {dU, dV};
  unsigned char* srcs[] = {sU, sV};
  // U and V calls share the chroma pitches and sizes and differ only in their plane pointers.
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i == 1 ? "U" : "V");
    const gpuresize::ScaleCall& c = p.calls[i];
    EXPECT_EQ(c.dst, dsts[i - 1]);
    EXPECT_EQ(c.src, srcs[i - 1]);
    EXPECT_EQ(c.dstPitch, 32);
    EXPECT_EQ(c.srcPitch, 96);
    EXPECT_EQ(c.dstWidth, 3);
    EXPECT_EQ(c.dstHeight, 2);
    EXPECT_EQ(c.srcWidth, 5);
    EXPECT_EQ(c.srcHeight, 4);
    // Planar chroma planes hold one sample per texel, so uvPlane stays false for both.
    EXPECT_FALSE(c.uvPlane);
  }
}

TEST(ScaleYuv420Plan, SemiPlanarMakesOneUvLaunchThroughTheUPointers) {
  unsigned char *dY = fakeDevice(0), *dU = fakeDevice(0x1000);
  unsigned char *sY = fakeDevice(0x3000), *sU = fakeDevice(0x4000);
  // V pointers are not used and may be null.
  const ScaleYuvPlan p = planScaleYUV420(dY, dU, nullptr, 64, 32, 5, 3, sY, sU, nullptr,
                                         128, 96, 5, 3, true);
  ASSERT_EQ(p.error, nullptr) << p.error;
  // Semi-planar gives two calls: Y first, then a single uv call that carries both channels.
  ASSERT_EQ(p.count, 2);
  EXPECT_FALSE(p.calls[0].uvPlane);
  const gpuresize::ScaleCall& uv = p.calls[1];
  EXPECT_TRUE(uv.uvPlane);
  EXPECT_EQ(uv.dst, dU);
  EXPECT_EQ(uv.src, sU);
  EXPECT_EQ(uv.dstPitch, 32);
  EXPECT_EQ(uv.srcPitch, 96);
  EXPECT_EQ(uv.dstWidth, 3);
  EXPECT_EQ(uv.dstHeight, 2);
  // Source 5 x 3 rounds up to 3 x 2 pairs; widths count pairs, not bytes.
  EXPECT_EQ(uv.srcWidth, 3);
  EXPECT_EQ(uv.srcHeight, 2);
}

// (width + 1) / 2 in int overflows for INT_MAX.
TEST(ScaleYuv420Plan, ChromaSizeOfTheWidestPlaneDoesNotOverflow) {
  // INT_MAX + 1 does not fit int; the expected ceiling (2147483647 + 1) / 2 = 1073741824 is
  // checked on a destination width and a source height.
  const ScaleYuvPlan p = planScaleYUV420(
      fakeDevice(), fakeDevice(), fakeDevice(), INT_MAX, INT_MAX, INT_MAX, INT_MAX,
      fakeDevice(), fakeDevice(), fakeDevice(), INT_MAX, INT_MAX, INT_MAX, INT_MAX, false);
  ASSERT_EQ(p.error, nullptr) << p.error;
  EXPECT_EQ(p.calls[1].dstWidth, 1073741824);
  EXPECT_EQ(p.calls[2].srcHeight, 1073741824);
}

// ---- Error paths ---------------------------------------------------------------
// Rejected arguments name the problem; the exported functions then do nothing.

struct RejectCase {
  const char* name;
  std::function<const char*()> plan;
  const char* expected;  // part of the error text
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectedArguments : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedArguments, AreRejectedWithAReason) {
  const RejectCase& c = GetParam();
  // Each case wraps one planner call in a lambda, so any of the three planners with any arguments
  // fits one parameter type.
  const char* error = c.plan();
  ASSERT_NE(error, nullptr);
  // Only a key phrase is matched, so the wording around it can change without breaking the cases.
  EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
}

// Returns just the error text of an 8-bit plan; dstUV defaults to null, so chroma follows the luma
// rows.
const char* nv12(unsigned char* dst, int dstPitch, int dstW, int dstH, unsigned char* src,
                 int srcPitch, int srcW, int srcH, unsigned char* dstUV = nullptr) {
  return planResize(SampleDepth::Bits8, dst, dstPitch, dstW, dstH, src, srcPitch, srcW,
                    srcH, dstUV)
      .error;
}
const char* p016(unsigned char* dst, int dstPitch, int dstW, int dstH, unsigned char* src,
                 int srcPitch, int srcW, int srcH, unsigned char* dstUV = nullptr) {
  return planResize(SampleDepth::Bits16, dst, dstPitch, dstW, dstH, src, srcPitch, srcW,
                    srcH, dstUV)
      .error;
}
const char* plane(unsigned char* dst, int dstPitch, int dstW, int dstH, unsigned char* src,
                  int srcPitch, int srcW, int srcH, bool uv) {
  return planScale(dst, dstPitch, dstW, dstH, src, srcPitch, srcW, srcH, uv).error;
}

// Destination and source lie 1 << 30 bytes apart and are both aligned, so in each case only the
// argument under test is wrong.
unsigned char* const D = fakeDevice();
unsigned char* const S = fakeDevice(1 << 30);

// Pitch checks count bytes: P016 64 samples need 128 > 100, a uv plane of 32 pairs needs 64 > 40,
// planar chroma of 32 / 2 = 16 samples needs more than 15, semi-planar chroma of 16 pairs needs 32
// > 31; odd pitch or address fails NV12, while 130, D + 2 and D + 0x10002 are even but not
// multiples of four and fail P016.
INSTANTIATE_TEST_SUITE_P(
    ErrorPaths, RejectedArguments,
    ::testing::Values(
        RejectCase{"ResizeNullDst", [] { return nv12(nullptr, 64, 32, 32, S, 64, 32, 32); }, "null"},
        RejectCase{"ResizeNullSrc", [] { return nv12(D, 64, 32, 32, nullptr, 64, 32, 32); }, "null"},
        RejectCase{"ResizeZeroWidth", [] { return nv12(D, 64, 0, 32, S, 64, 32, 32); }, "at least 1"},
        RejectCase{"ResizeNegativeSourceHeight", [] { return nv12(D, 64, 32, 32, S, 64, 32, -4); }, "at least 1"},
        RejectCase{"ResizeSourceOnePixelWideHasNoChroma", [] { return nv12(D, 64, 32, 32, S, 64, 1, 32); }, "2 x 2"},
        RejectCase{"ResizeSourceOneRowHasNoChroma", [] { return nv12(D, 64, 32, 32, S, 64, 32, 1); }, "2 x 2"},
        RejectCase{"ResizeDstPitchShorterThanRow", [] { return nv12(D, 30, 32, 32, S, 64, 32, 32); }, "dstPitch"},
        RejectCase{"P016DstPitchCountsTwoBytesPerSample", [] { return p016(D, 100, 64, 32, S, 256, 32, 32); }, "dstPitch"},
        RejectCase{"ResizeSrcPitchShorterThanRow", [] { return p016(D, 256, 32, 32, S, 63, 32, 32); }, "srcPitch"},
        RejectCase{"ResizeSourceTooTall", [] { return nv12(D, 64, 32, 32, S, 64, 32, INT_MAX); }, "too tall"},
        RejectCase{"Nv12OddPitchMisalignsPairs", [] { return nv12(D, 65, 32, 32, S, 64, 32, 32); }, "aligned"},
        RejectCase{"Nv12OddDestination", [] { return nv12(D + 1, 64, 32, 32, S, 64, 32, 32); }, "aligned"},
        RejectCase{"P016PitchNotMultipleOfFour", [] { return p016(D, 130, 64, 32, S, 256, 32, 32); }, "aligned"},
        RejectCase{"P016DestinationOnlyTwoByteAligned", [] { return p016(D + 2, 128, 64, 32, S, 256, 32, 32); }, "aligned"},
        RejectCase{"P016DstUVMisaligned", [] { return p016(D, 128, 64, 32, S, 256, 32, 32, D + 0x10002); }, "aligned"},
        RejectCase{"ScaleNullDst", [] { return plane(nullptr, 64, 32, 32, S, 64, 32, 32, false); }, "null"},
        RejectCase{"ScaleNullSrc", [] { return plane(D, 64, 32, 32, nullptr, 64, 32, 32, true); }, "null"},
        RejectCase{"ScaleZeroHeight", [] { return plane(D, 64, 32, 0, S, 64, 32, 32, false); }, "at least 1"},
        RejectCase{"ScaleNegativeSourceWidth", [] { return plane(D, 64, 32, 32, S, 64, -32, 32, false); }, "at least 1"},
        RejectCase{"ScaleUvDstPitchCountsPairs", [] { return plane(D, 40, 32, 32, S, 64, 32, 32, true); }, "dstPitch"},
        RejectCase{"ScaleSrcPitchShorterThanRow", [] { return plane(D, 64, 32, 32, S, 31, 32, 32, false); }, "srcPitch"},
        RejectCase{"ScaleUvOddDestination", [] { return plane(D + 1, 64, 32, 32, S, 64, 32, 32, true); }, "aligned"},
        RejectCase{"ScaleUvOddPitch", [] { return plane(D, 65, 32, 32, S, 64, 32, 32, true); }, "aligned"},
        RejectCase{"Yuv420PlanarNullSourceV",
                   [] { return planScaleYUV420(D, D, D, 64, 32, 32, 32, S, S, nullptr, 64, 32, 32, 32, false).error; },
                   "null"},
        RejectCase{"Yuv420ChromaPitchShorterThanChromaRow",
                   [] { return planScaleYUV420(D, D, D, 64, 15, 32, 32, S, S, S, 64, 32, 32, 32, false).error; },
                   "dstPitch"},
        RejectCase{"Yuv420SemiPlanarChromaPitchCountsPairs",
                   [] { return planScaleYUV420(D, D, nullptr, 64, 32, 32, 32, S, S, nullptr, 64, 31, 32, 32, true).error; },
                   "srcPitch"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

}  // namespace
