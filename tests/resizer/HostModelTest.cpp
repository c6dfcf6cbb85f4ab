// The kernels' per-thread bodies run by the host model over the real launch
// grids: which samples each entry point writes, uniform pictures, a
// gradient against an independent bilinear reference, ScaleYUV420's chroma
// planes, and calls that are rejected.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "Pictures.h"
#include "model/HostModel.h"

namespace model = gpuresize::model;
using resizertest::bilinear;
using resizertest::Buffer;
using resizertest::SemiPlanar;

namespace {

// Resizes src into dst (chroma after the luma rows) with the model of
// ResizeNv12 or ResizeP016, by sample size.
const char* resize(SemiPlanar& dst, SemiPlanar& src) {
  // The model entry point is picked from dst's sample size alone, so src must use the same size. A
  // null return means success; a rejected call returns non-null. The null last argument makes the
  // model write chroma into dst right after its luma rows.
  auto* run = dst.bytes == 1 ? &model::ResizeNv12 : &model::ResizeP016;
  return run(dst.data(), dst.pitch(), dst.width, dst.height, src.data(), src.pitch(),
             src.width, src.height, nullptr);
}

// Counts samples of a w x h region of `plane` (samples of `bytes`) that
// differ from expected(x, y) by more than `tolerance`, reporting the first.
int mismatches(const Buffer& plane, int firstRow, int w, int h, int bytes,
               const std::function<double(int, int)>& expected, double tolerance,
               const char* what) {
  // Every differing sample is counted, but only the first one is reported. The post-increment in
  // `bad++ == 0` is true only while bad was still 0.
  int bad = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double want = expected(x, y);
      const unsigned got = plane.get(firstRow + y, x, bytes);
      // got is unsigned and want is a double, so the subtraction happens in double and cannot
      // wrap. For example, with got 10, want 12.4 and tolerance 1, the gap is 2.4 and the sample
      // counts as bad.
      if (std::fabs(got - want) > tolerance && bad++ == 0) {
        ADD_FAILURE() << what << " at (" << x << ", " << y << "): got " << got
                      << ", want " << want;
      }
    }
  return bad;
}

// ---- Uniform pictures -----------------------------------------------------

struct Fill {
  // Used only to name the instantiated tests.
  const char* name;
  // Sample size in bytes: 1 for NV12, 2 for P016.
  int bytes;
  unsigned value;
};
// googletest prints a parameter with PrintTo, so failure messages show the case name instead of
// the struct's bytes.
void PrintTo(const Fill& c, std::ostream* os) { *os << c.name; }
struct Sizes {
  const char* name;
  int srcW, srcH, dstW, dstH;
};
void PrintTo(const Sizes& c, std::ostream* os) { *os << c.name; }

// Parameterized over every combination of fill and size: 4 fills by 5 sizes gives 20 tests.
class UniformSource : public ::testing::TestWithParam<std::tuple<Fill, Sizes>> {};

TEST_P(UniformSource, GivesTheSameValueInEveryWrittenSample) {
  const Fill& f = std::get<0>(GetParam());
  const Sizes& s = std::get<1>(GetParam());
  SemiPlanar src(s.srcW, s.srcH, f.bytes);
  src.fillUniform(f.value);
  SemiPlanar dst(s.dstW, s.dstH, f.bytes);
  ASSERT_EQ(resize(dst, src), nullptr);

  const auto same = [&](int, int) { return static_cast<double>(f.value); };
  // Only the even part of the destination is compared, because an odd last column or row is left
  // unwritten (see ResizeWrittenRegion). For OddSizes (17 x 9), this checks 16 x 8 luma samples,
  // then 16 chroma samples in each of 4 rows starting at row 9.
  const int lumaW = 2 * (s.dstW / 2), lumaH = 2 * (s.dstH / 2);
  EXPECT_EQ(mismatches(dst.buffer, 0, lumaW, lumaH, f.bytes, same, 0, "luma"), 0);
  // Chroma pairs: 2 samples per pair.
  EXPECT_EQ(mismatches(dst.buffer, s.dstH, s.dstW / 2 * 2, s.dstH / 2, f.bytes, same, 0,
                       "chroma"),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, UniformSource,
    ::testing::Combine(::testing::Values(Fill{"Nv12White", 1, 255}, Fill{"Nv12Black", 1, 0},
                                         Fill{"P016White", 2, 65535},
                                         Fill{"P016Black", 2, 0}),
                       ::testing::Values(Sizes{"Halve", 64, 48, 32, 24},
                                         Sizes{"Enlarge", 20, 12, 50, 30},
                                         Sizes{"OddSizes", 33, 17, 17, 9},
                                         Sizes{"SameSize", 16, 16, 16, 16},
                                         Sizes{"UnevenRatio", 30, 20, 23, 13})),
    [](const ::testing::TestParamInfo<std::tuple<Fill, Sizes>>& info) {
      // Joins the two names, for example "Nv12WhiteHalve", to name the instantiated test.
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// Uses a 31 x 19 to 20 x 13 size change, so neither ratio is a whole number.
TEST(UniformPlane, ScaleGives255ForWhiteAnd0ForBlackInPlanesAndUvPlanes) {
  for (const bool uv : {false, true}) {
    for (const unsigned value : {255u, 0u}) {
      SCOPED_TRACE(std::string(uv ? "uv " : "plane ") + std::to_string(value));
      const int channels = uv ? 2 : 1;
      // Widths passed to the launch count samples, or (U, V) pairs when uv is set, so each buffer
      // row is that count times channels bytes wide.
      Buffer src(31 * channels, 19);
      for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 31 * channels; ++x) src.set(y, x, 1, value);
      Buffer dst(20 * channels, 13);
      ASSERT_EQ(model::ScaleKernelLaunch(dst.data(), dst.pitch(), 20, 13, src.data(),
                                         src.pitch(), 31, 19, uv),
                nullptr);
      EXPECT_EQ(mismatches(dst, 0, 20 * channels, 13, 1,
                           [&](int, int) { return static_cast<double>(value); }, 0, "plane"),
                0);
    }
  }
}

// ---- Written region ------------------------------------------------------------
// With a black source every written sample becomes 0, so the bytes that keep
// the sentinel are exactly the ones a launch leaves alone.

struct RegionCase {
  const char* name;
  int bytes;
  int dstW;
  int dstH;
  // When false, chroma goes into the luma buffer after dstH rows.
  bool separateChroma;  // dstUV given rather than null
};
void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class ResizeWrittenRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(ResizeWrittenRegion, IsTwoTimesHalfTheSizeInLumaAndHalfTheSizeInChroma) {
  const RegionCase& c = GetParam();
  SemiPlanar src(40, 30, c.bytes);
  src.fillUniform(0);
  // This leaves at least 12 spare bytes per row, then rounds up to a multiple of 4. For example,
  // dstW 33 in NV12 gives (33 + 15) / 4 * 4 = 48, and in P016 gives (66 + 15) / 4 * 4 = 80.
  const int pitch = (c.dstW * c.bytes + 12 + 3) / 4 * 4;  // aligned for paired stores
  // Two spare rows after each plane show that nothing is written past it.
  Buffer luma(pitch, c.dstH + (c.separateChroma ? 0 : c.dstH / 2) + 2);
  // Always allocated, so the check can show that it stays untouched when dstUV is null.
  Buffer chroma(pitch, c.dstH / 2 + 2);

  auto* run = c.bytes == 1 ? &model::ResizeNv12 : &model::ResizeP016;
  ASSERT_EQ(run(luma.data(), pitch, c.dstW, c.dstH, src.data(), src.pitch(), src.width,
                src.height, c.separateChroma ? chroma.data() : nullptr),
            nullptr);

  // Both luma extents round down to even numbers. Chroma has dstH / 2 rows of dstW / 2 pairs, each
  // pair holding 2 samples. For Nv12OddBoth (17 x 9), that gives 8 luma rows of 16 bytes and 4
  // chroma rows of 16 bytes. For 1 x 1, every extent is 0.
  const int lumaRows = 2 * (c.dstH / 2);
  const int lumaBytes = 2 * (c.dstW / 2) * c.bytes;
  const int chromaRows = c.dstH / 2;
  const int chromaBytes = (c.dstW / 2) * 2 * c.bytes;
  const auto check = [&](const Buffer& b, const std::function<bool(int, int)>& written,
                         const char* what) {
    int wrong = 0;
    for (int r = 0; r < b.rows(); ++r)
      for (int col = 0; col < b.pitch(); ++col) {
        const std::size_t offset = static_cast<std::size_t>(r) * b.pitch() + col;
        // A byte that no longer holds the sentinel was written. Mismatches are counted both ways:
        // a byte written outside the expected region, and a byte left alone inside it.
        const bool was = !b.byteUntouched(offset);
        if (was != written(r, col) && wrong++ == 0) {
          ADD_FAILURE() << what << " byte " << col << " of row " << r
                        << (was ? " was written" : " was not written");
        }
      }
    EXPECT_EQ(wrong, 0) << what;
  };
  check(luma,
        [&](int r, int col) {
          // Chroma starts at row dstH, not at lumaRows. With dstH 17, row 16 stays untouched and
          // the chroma rows are 17 to 24.
          if (r < c.dstH) return r < lumaRows && col < lumaBytes;
          // Without dstUV the chroma rows follow dstHeight luma rows.
          return !c.separateChroma && r - c.dstH < chromaRows && col < chromaBytes;
        },
        "luma buffer");
  // Without dstUV, every byte of this buffer must keep the sentinel.
  check(chroma,
        [&](int r, int col) { return c.separateChroma && r < chromaRows && col < chromaBytes; },
        "chroma buffer");
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ResizeWrittenRegion,
    ::testing::Values(RegionCase{"Nv12Even", 1, 32, 16, false},
                      RegionCase{"Nv12OddWidthLeavesLastColumn", 1, 33, 16, false},
                      RegionCase{"Nv12OddHeightLeavesLastRow", 1, 32, 17, false},
                      RegionCase{"Nv12OddBoth", 1, 17, 9, false},
                      RegionCase{"Nv12SeveralBlocks", 1, 70, 40, false},
                      RegionCase{"Nv12OnePixelWritesNothing", 1, 1, 1, false},
                      RegionCase{"Nv12SeparateChroma", 1, 33, 17, true},
                      RegionCase{"P016OddBoth", 2, 33, 17, false},
                      RegionCase{"P016SeparateChroma", 2, 18, 10, true}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

struct ScaleRegionCase {
  const char* name;
  int dstW;
  int dstH;
  // When set, dstW counts (U, V) pairs, so 2 bytes each.
  bool uv;
};
void PrintTo(const ScaleRegionCase& c, std::ostream* os) { *os << c.name; }

class ScaleWrittenRegion : public ::testing::TestWithParam<ScaleRegionCase> {};

TEST_P(ScaleWrittenRegion, IsTheWholeDestinationAndNothingElse) {
  const ScaleRegionCase& c = GetParam();
  const int channels = c.uv ? 2 : 1;
  Buffer src(24 * channels, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24 * channels; ++x) src.set(y, x, 1, 0);
  // Six spare bytes per row and two spare rows. Unlike the resize, the scale must write every
  // column and row of an odd-sized destination, and nothing beyond it.
  Buffer dst(c.dstW * channels + 6, c.dstH + 2);
  ASSERT_EQ(model::ScaleKernelLaunch(dst.data(), dst.pitch(), c.dstW, c.dstH, src.data(),
                                     src.pitch(), 24, 24, c.uv),
            nullptr);
  int wrong = 0;
  for (int r = 0; r < dst.rows(); ++r)
    for (int col = 0; col < dst.pitch(); ++col) {
      const bool written = r < c.dstH && col < c.dstW * channels;
      const bool was = !dst.byteUntouched(static_cast<std::size_t>(r) * dst.pitch() + col);
      if (was != written && wrong++ == 0) {
        ADD_FAILURE() << "byte " << col << " of row " << r
                      << (was ? " was written" : " was not written");
      }
    }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ScaleWrittenRegion,
    ::testing::Values(ScaleRegionCase{"SeventeenWideReachesItsLastColumn", 17, 1, false},
                      ScaleRegionCase{"SeventeenPairsWide", 17, 3, true},
                      ScaleRegionCase{"OneBlock", 16, 16, false},
                      ScaleRegionCase{"OneSample", 1, 1, false},
                      ScaleRegionCase{"TallerThanABlock", 5, 33, true}),
    [](const ::testing::TestParamInfo<ScaleRegionCase>& info) { return info.param.name; });

// ---- Gradient against a bilinear reference -----------------------------------
// A 2x downscale of a gradient steep enough (3 code values per pixel across)
// that sampling one pixel off, or with the factors inverted, shows. Positions
// follow the kernels' mapping with texel centres at +0.5: a destination
// sample x reads the source at x * src / dst, which is index x * src / dst
// - 0.5; the resize chroma adds half a row, which cancels that half.

enum class Path { Nv12Luma, Nv12Chroma, P016Luma, P016Chroma, Plane, UvPlane };

struct GradientCase {
  const char* name;
  Path path;
};
void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class GradientDownscale : public ::testing::TestWithParam<GradientCase> {};

// The ramp rises 3 per column and 1 per row. In the 64 x 48 source, it peaks at 3 * 63 + 47 = 236,
// so it stays within 8 bits.
unsigned lumaRamp(int x, int y) { return 3 * x + y; }
// Over the 32 x 24 chroma plane, uRamp ranges from 0 to 4 * 31 + 2 * 23 = 170.
unsigned uRamp(int cx, int cy) { return 4 * cx + 2 * cy; }
// vRamp falls from 250 to 250 - 93 - 46 = 111, so it never goes below 0.
unsigned vRamp(int cx, int cy) { return 250 - 3 * cx - 2 * cy; }

TEST_P(GradientDownscale, MatchesAStraightforwardBilinearReferenceWithinOneCodeValue) {
  const GradientCase& c = GetParam();
  constexpr int kSrcW = 64, kSrcH = 48, kDstW = 32, kDstH = 24;

  if (c.path == Path::Plane || c.path == Path::UvPlane) {
    const bool uv = c.path == Path::UvPlane;
    // A plane of kSrcW / 2 x kSrcH / 2 samples or pairs, as in a 4:2:0 picture.
    const int w = kSrcW / 2, h = kSrcH / 2, dw = kDstW / 2, dh = kDstH / 2;
    const int channels = uv ? 2 : 1;
    Buffer src(w * channels + 4, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        src.set(y, x * channels, 1, uv ? uRamp(x, y) : lumaRamp(x, y));
        if (uv) src.set(y, x * channels + 1, 1, vRamp(x, y));
      }
    Buffer dst(dw * channels + 4, dh);
    ASSERT_EQ(model::ScaleKernelLaunch(dst.data(), dst.pitch(), dw, dh, src.data(),
                                       src.pitch(), w, h, uv),
              nullptr);
    for (int ch = 0; ch < channels; ++ch) {
      // at(i, j) reads column i, row j of channel ch. For a (U, V) plane, it skips to every second
      // byte.
      const auto at = [&](int i, int j) { return static_cast<double>(src.get(j, i * channels + ch, 1)); };
      // Copies one channel out into a buffer of its own, so mismatches can scan it as a plain
      // plane.
      Buffer one(dw, dh);
      for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) one.set(y, x, 1, dst.get(y, x * channels + ch, 1));
      EXPECT_EQ(mismatches(one, 0, dw, dh, 1,
                           [&](int x, int y) {
                             // Destination x 3 maps to source index 5.5, halfway between columns 5
                             // and 6, whose ramp values differ by 3. The reference is rounded and
                             // allowed a difference of 1.
                             return std::round(bilinear(at, w, h, x * 2.0 - 0.5, y * 2.0 - 0.5));
                           },
                           1, ch == 0 ? "channel 0" : "channel 1"),
                0);
    }
    return;
  }

  const bool deep = c.path == Path::P016Luma || c.path == Path::P016Chroma;
  const int bytes = deep ? 2 : 1;
  // This scales 255 to 255 * 257 = 65535, so a 16-bit ramp keeps the same shape as the 8-bit one.
  const unsigned k = deep ? 257 : 1;  // 16-bit ramps span the same fraction of the range
  SemiPlanar src(kSrcW, kSrcH, bytes);
  src.fill([k](int x, int y) { return k * lumaRamp(x, y); },
           [k](int x, int y) { return k * uRamp(x, y); },
           [k](int x, int y) { return k * vRamp(x, y); });
  SemiPlanar dst(kDstW, kDstH, bytes);
  ASSERT_EQ(resize(dst, src), nullptr);

  if (c.path == Path::Nv12Luma || c.path == Path::P016Luma) {
    // luma(i, j) takes the column first, then the row.
    const auto at = [&](int i, int j) { return static_cast<double>(src.luma(i, j)); };
    EXPECT_EQ(mismatches(dst.buffer, 0, kDstW, kDstH, bytes,
                         [&](int x, int y) {
                           return std::round(bilinear(at, kSrcW, kSrcH, x * 2.0 - 0.5, y * 2.0 - 0.5));
                         },
                         1, "luma"),
              0);
    return;
  }
  for (int ch = 0; ch < 2; ++ch) {
    const auto at = [&](int i, int j) {
      return static_cast<double>(ch == 0 ? src.u(i, j) : src.v(i, j));
    };
    // One channel of destination chroma: 16 samples wide and 12 rows, each sample `bytes` wide.
    Buffer one(kDstW / 2 * bytes, kDstH / 2);
    for (int y = 0; y < kDstH / 2; ++y)
      for (int x = 0; x < kDstW / 2; ++x)
        one.set(y, x, bytes, ch == 0 ? dst.u(x, y) : dst.v(x, y));
    EXPECT_EQ(mismatches(one, 0, kDstW / 2, kDstH / 2, bytes,
                         [&](int x, int y) {
                           // The vertical index has no -0.5 term, so destination chroma row 1
                           // reads source chroma row 2 exactly. Horizontally, it still lands
                           // halfway between two columns.
                           return std::round(
                               bilinear(at, kSrcW / 2, kSrcH / 2, x * 2.0 - 0.5, y * 2.0));
                         },
                         1, ch == 0 ? "U" : "V"),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GradientDownscale,
    ::testing::Values(GradientCase{"Nv12Luma", Path::Nv12Luma},
                      GradientCase{"Nv12Chroma", Path::Nv12Chroma},
                      GradientCase{"P016Luma", Path::P016Luma},
                      GradientCase{"P016Chroma", Path::P016Chroma},
                      GradientCase{"ScalePlane", Path::Plane},
                      GradientCase{"ScaleUvPlane", Path::UvPlane}),
    [](const ::testing::TestParamInfo<GradientCase>& info) { return info.param.name; });

// ---- ScaleYUV420 ---------------------------------------------------------------

// Planes of a 4:2:0 picture in separate buffers, chroma (w + 1) / 2 x
// (h + 1) / 2 (one channel, or two for the semi-planar (U, V) plane). Spare
// bytes after each row (an even number, so a (U, V) plane stays
// pair-aligned) and a spare row hold 0xFF in a source and the sentinel in a
// destination.
struct Planar {
  // A source buffer gets 0xFF in every byte, spare bytes and rows included, before the test writes
  // its samples. Any read past a row or plane would therefore pull the result toward 255. A
  // destination keeps the bytes Buffer gives it.
  Planar(int w, int h, int chromaChannels, bool source)
      : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2),
        y(w + 3, h + 1), u(cw * chromaChannels + 4, ch + 1), v(cw + 4, ch + 1) {
    if (!source) return;
    for (Buffer* b : {&y, &u, &v})
      for (int r = 0; r < b->rows(); ++r)
        for (int col = 0; col < b->pitch(); ++col) b->set(r, col, 1, 0xFF);
  }
  int width, height, cw, ch;
  Buffer y, u, v;
};

TEST(ScaleYuv420, PlanarFiveByThreeSourceReadsThreeByTwoChroma) {
  Planar src(5, 3, 1, true);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 5; ++x) src.y.set(r, x, 1, 10 * x + r);
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 3; ++x) {
      // U rises 40 per column and 20 per row, while V falls. A mix-up between the two planes would
      // show in both.
      src.u.set(r, x, 1, 40 * x + 20 * r);
      src.v.set(r, x, 1, 200 - 50 * x - 30 * r);
    }
  Planar dst(10, 6, 1, false);
  // Only one chroma pitch is passed, and it serves both U and V. With one chroma channel, u and v
  // are built with the same pitch (cw + 4), so u's pitch fits both.
  ASSERT_EQ(model::ScaleYUV420(dst.y.data(), dst.u.data(), dst.v.data(), dst.y.pitch(),
                               dst.u.pitch(), 10, 6, src.y.data(), src.u.data(), src.v.data(),
                               src.y.pitch(), src.u.pitch(), 5, 3, false),
            nullptr);
  // Destination chroma is 5 x 3, read from a 3 x 2 source plane at half steps.
  for (Buffer* plane : {&src.u, &src.v}) {
    Buffer& out = plane == &src.u ? dst.u : dst.v;
    const auto at = [plane](int i, int j) { return static_cast<double>(plane->get(j, i, 1)); };
    EXPECT_EQ(mismatches(out, 0, 5, 3, 1,
                         [&](int x, int y) {
                           // The chroma ratios are 3 / 5 = 0.6 across and 2 / 3 down. Destination
                           // x 4 maps to 4 * 0.6 - 0.5 = 1.9, which weights source column 2 by 0.9
                           // and column 1 by 0.1.
                           return std::round(bilinear(at, 3, 2, x * 0.6 - 0.5, y * (2.0 / 3) - 0.5));
                         },
                         1, plane == &src.u ? "U" : "V"),
              0);
  }
}

struct Yuv420RegionCase {
  const char* name;
  bool semiplanar;
};
void PrintTo(const Yuv420RegionCase& c, std::ostream* os) { *os << c.name; }

class ScaleYuv420Region : public ::testing::TestWithParam<Yuv420RegionCase> {};

TEST_P(ScaleYuv420Region, FiveByThreeDestinationWritesThreeByTwoChroma) {
  const bool semi = GetParam().semiplanar;
  const int channels = semi ? 2 : 1;
  // The source is 10 x 6 with 5 x 3 chroma. Every byte is zeroed below, spare bytes included.
  Planar src(10, 6, channels, true);
  for (Buffer* b : {&src.y, &src.u, &src.v})
    for (int r = 0; r < b->rows(); ++r)
      for (int col = 0; col < b->pitch(); ++col) b->set(r, col, 1, 0);
  Planar dst(5, 3, channels, false);
  // The semi-planar call passes null for V on both sides. A planar call with a null destination V
  // is rejected (see RejectedCalls).
  ASSERT_EQ(model::ScaleYUV420(dst.y.data(), dst.u.data(), semi ? nullptr : dst.v.data(),
                               dst.y.pitch(), dst.u.pitch(), 5, 3, src.y.data(), src.u.data(),
                               semi ? nullptr : src.v.data(), src.y.pitch(), src.u.pitch(), 10,
                               6, semi),
            nullptr);
  // Counts bytes whose written state differs from the expected rectangle: cols bytes wide and rows
  // rows high, starting at the top left.
  const auto written = [](const Buffer& b, int cols, int rows) {
    int wrong = 0;
    for (int r = 0; r < b.rows(); ++r)
      for (int col = 0; col < b.pitch(); ++col) {
        const bool was = !b.byteUntouched(static_cast<std::size_t>(r) * b.pitch() + col);
        if (was != (r < rows && col < cols)) ++wrong;
      }
    return wrong;
  };
  EXPECT_EQ(written(dst.y, 5, 3), 0) << "Y";
  // For semi-planar, the three chroma pairs span 6 bytes.
  EXPECT_EQ(written(dst.u, 3 * channels, 2), 0) << "U";
  // The semi-planar path makes a single (U, V) launch and never touches V.
  EXPECT_EQ(written(dst.v, semi ? 0 : 3, semi ? 0 : 2), 0) << "V";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScaleYuv420Region,
                         ::testing::Values(Yuv420RegionCase{"Planar", false},
                                           Yuv420RegionCase{"SemiPlanar", true}),
                         [](const ::testing::TestParamInfo<Yuv420RegionCase>& info) {
                           return info.param.name;
                         });

// ---- Wrap addressing ---------------------------------------------------------
// Honoured wrap addressing would blend the opposite edge into the first
// column and row, and the top luma rows into the last chroma row (the chroma
// texture spans the whole picture). The textures clamp instead.

TEST(WrapAddressing, FirstColumnAndRowKeepTheirOwnValues) {
  // Only the top-left 8 x 4 block is black; every other sample is 255.
  SemiPlanar src(16, 8, 1);
  src.fill([](int x, int y) { return (x >= 8 || y >= 4) ? 255u : 0u; },
           [](int, int) { return 128u; }, [](int, int) { return 128u; });
  SemiPlanar dst(16, 8, 1);
  // At equal sizes, column 0 reads at -0.5. Clamped, that blends column 0 with itself and gives 0.
  // Wrapped, it would mix in column 15, which is 255.
  ASSERT_EQ(resize(dst, src), nullptr);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(dst.luma(0, y), 0u) << "row " << y;
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.luma(x, 0), 0u) << "column " << x;

  Buffer plane(16, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) plane.set(y, x, 1, (x >= 8 || y >= 4) ? 255 : 0);
  Buffer out(16, 8);
  // The same size change is made for a plain plane with ScaleKernelLaunch, using pitch 16 on both
  // sides.
  ASSERT_EQ(model::ScaleKernelLaunch(out.data(), 16, 16, 8, plane.data(), 16, 16, 8, false),
            nullptr);
  // get takes the row first, so these check rows 0 and 3 of column 0, then column 7 of row 0.
  EXPECT_EQ(out.get(0, 0, 1), 0u);
  EXPECT_EQ(out.get(3, 0, 1), 0u);
  EXPECT_EQ(out.get(0, 7, 1), 0u);
}

TEST(WrapAddressing, LastChromaRowDoesNotPickUpLuma) {
  for (const int bytes : {1, 2}) {
    SCOPED_TRACE(bytes == 1 ? "NV12" : "P016");
    SemiPlanar src(16, 8, bytes);
    // White luma with zero chroma: any luma blended into chroma raises it above 0, and the
    // tolerance is 0.
    const unsigned white = bytes == 1 ? 255 : 65535;
    src.fill([white](int, int) { return white; }, [](int, int) { return 0u; },
             [](int, int) { return 0u; });
    SemiPlanar dst(32, 16, bytes);
    ASSERT_EQ(resize(dst, src), nullptr);
    // The 32 x 16 destination has 8 chroma rows starting at row 16. Each row holds 16 pairs, so 32
    // samples.
    EXPECT_EQ(mismatches(dst.buffer, 16, 32, 8, bytes, [](int, int) { return 0.0; }, 0,
                         "chroma"),
              0);
  }
}

// ---- Error paths ----------------------------------------------------------------
// A rejected call writes nothing: in particular ScaleYUV420 never leaves new
// luma beside old chroma.

TEST(RejectedCalls, WriteNothing) {
  // Every call reads this zeroed 64 x 64 source, so the source data cannot be what makes a call
  // fail.
  Buffer src(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) src.set(y, x, 1, 0);
  struct Case {
    const char* name;
    std::function<const char*(Buffer&)> call;
  };
  // Each case breaks exactly one input, named by the case: a 1 x 1 source, a P016 pitch of 66, a
  // zero destination width, a (U, V) pitch of 31, and a null destination V on the planar path.
  const Case cases[] = {
      {"Nv12FromOnePixelSource",
       [&](Buffer& d) { return model::ResizeNv12(d.data(), 32, 32, 16, src.data(), 64, 1, 1, nullptr); }},
      {"P016WithOddPitch",
       [&](Buffer& d) { return model::ResizeP016(d.data(), 66, 16, 16, src.data(), 64, 16, 16, nullptr); }},
      {"ScaleZeroWidth",
       [&](Buffer& d) { return model::ScaleKernelLaunch(d.data(), 32, 0, 16, src.data(), 64, 64, 64, false); }},
      {"ScaleUvOddPitch",
       [&](Buffer& d) { return model::ScaleKernelLaunch(d.data(), 31, 8, 16, src.data(), 64, 32, 64, true); }},
      {"Yuv420PlanarWithNullDestinationV",
       [&](Buffer& d) {
         // U lies 512 bytes into the same 32 x 48 buffer, so a partial write to any plane would
         // show in the scan below.
         return model::ScaleYUV420(d.data(), d.data() + 512, nullptr, 32, 16, 32, 16, src.data(),
                                   src.data(), src.data(), 64, 64, 64, 64, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case, so the scan sees only what this call wrote.
    Buffer dst(32, 48);
    // A rejected call returns a non-null message rather than null.
    EXPECT_NE(c.call(dst), nullptr);
    int touched = 0;
    // Any byte that lost the sentinel counts, across the whole buffer.
    for (std::size_t i = 0; i < dst.size(); ++i) touched += dst.byteUntouched(i) ? 0 : 1;
    EXPECT_EQ(touched, 0);
  }
}

}  // namespace
