// The model's software texture: CUDA's linear filtering at unnormalised
// coordinates (texel centres at +0.5, weights in 1/256 steps), addressing,
// and the normalised-float read of 8- and 16-bit channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "model/HostModel.h"

using gpuresize::AddressMode;
using gpuresize::TextureSpec;
using gpuresize::model::HostSampler;

namespace {

// 4 x 2 one-channel 8-bit texture; each 6-byte row ends in two padding bytes
// that must never be read.
//   row 0:   0 100 200 255
//   row 1:  50 150 250 255
class Texture4x2 {
 public:
  // The padding bytes 0xEE differ from every texel in both rows, so any read of padding would show
  // up as a wrong value in the right-edge cases.
  Texture4x2() {
    const unsigned char rows[2][6] = {{0, 100, 200, 255, 0xEE, 0xEE},
                                      {50, 150, 250, 255, 0xEE, 0xEE}};
    std::memcpy(bytes_, rows, sizeof bytes_);
  }
  TextureSpec spec(AddressMode mode = AddressMode::Clamp, bool normalized = false) const {
    // Fields in order: base, pitch of 6 bytes, width 4, height 2, one channel, 8 bits per channel,
    // address mode, normalised flag; the pitch is two bytes longer than the 4-byte row.
    return TextureSpec{bytes_, 6, 4, 2, 1, 8, mode, normalized};
  }

 private:
  unsigned char bytes_[12];
};

struct FilterCase {
  const char* name;
  float x;
  float y;
  double expected;  // in code values, 0..255
};
// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LinearFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LinearFilter, MatchesTheDocumentedFormula) {
  const FilterCase& c = GetParam();
  const Texture4x2 texture;
  const HostSampler sampler(texture.spec());
  // fetch1 returns a normalised float, so multiplying by 255 gives back code values; 1e-3 absorbs
  // float rounding but not one 1/256 weight step, which moves a 100-value step by about 0.39.
  EXPECT_NEAR(sampler.fetch1(c.x, c.y) * 255.0, c.expected, 1e-3);
}

// With texel centres at +0.5, x 2.0 lies halfway between 100 and 200, giving 150; (2.0, 1.0)
// averages 100, 200, 150 and 250 to 175; x 4.0 falls between column 3 and a clamped copy of it,
// giving 255 without reaching padding; 1.8 leaves frac 0.3, and 0.3 x 256 = 76.8 rounds to 77.
INSTANTIATE_TEST_SUITE_P(
    Coordinates, LinearFilter,
    ::testing::Values(
        FilterCase{"FirstTexelCentre", 0.5f, 0.5f, 0},
        FilterCase{"TexelCentreReturnsTheTexel", 1.5f, 0.5f, 100},
        FilterCase{"IntegerCoordinateLiesBetweenTwoTexels", 1.0f, 0.5f, 50},
        FilterCase{"HalfwayAcross", 2.0f, 0.5f, 150},
        FilterCase{"HalfwayDown", 1.5f, 1.0f, 125},
        FilterCase{"CentreOfFourTexels", 2.0f, 1.0f, 175},
        FilterCase{"LeftEdgeClampsToFirstColumn", 0.0f, 0.5f, 0},
        FilterCase{"FarLeftClamps", -7.0f, 0.5f, 0},
        FilterCase{"RightEdgeClampsAndNeverReadsPadding", 4.0f, 0.5f, 255},
        FilterCase{"FarRightAndBelowClamps", 100.0f, 9.0f, 255},
        FilterCase{"BottomEdgeClampsToLastRow", 1.5f, 2.0f, 150},
        FilterCase{"TopEdgeClampsToFirstRow", 2.5f, -3.0f, 200},
        // frac 0.3 is held as 77/256, not 0.3.
        FilterCase{"WeightIsRoundedToEightFractionalBits", 1.8f, 0.5f, 100 + 100 * 77.0 / 256},
        // frac 0.999 rounds to 256/256: the ninth bit holds a weight of one.
        FilterCase{"WeightJustBelowOneBecomesOne", 2.499f, 0.5f, 200},
        FilterCase{"WeightJustAboveZeroBecomesZero", 1.501f, 0.5f, 100}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(Addressing, WrapWithNormalisedCoordinatesRepeatsTheTexture) {
  const Texture4x2 texture;
  const HostSampler sampler(texture.spec(AddressMode::Wrap, true));
  // 0.25 x 4 = 1.0: halfway between texels 0 and 1 of row 0 (y 0.25 x 2 = 0.5).
  EXPECT_NEAR(sampler.fetch1(0.25f, 0.25f) * 255.0, 50, 1e-3);
  // Wrap repeats with period 1 in normalised space, so 1.25 and -0.75 land on the same point as
  // 0.25 and must give bit-identical results.
  EXPECT_EQ(sampler.fetch1(1.25f, 0.25f), sampler.fetch1(0.25f, 0.25f));
  EXPECT_EQ(sampler.fetch1(-0.75f, 0.25f), sampler.fetch1(0.25f, 0.25f));
  // At 0 the left neighbour is the last column.
  EXPECT_NEAR(sampler.fetch1(0.0f, 0.25f) * 255.0, (255 + 0) / 2.0, 1e-3);
}

TEST(Addressing, ClampWithNormalisedCoordinatesRepeatsTheEdge) {
  const Texture4x2 texture;
  const HostSampler sampler(texture.spec(AddressMode::Clamp, true));
  // x 0 becomes texel coordinate -0.5, whose left neighbour clamps to column 0, so both weights
  // fall on value 0.
  EXPECT_NEAR(sampler.fetch1(0.0f, 0.25f) * 255.0, 0, 1e-3);
  // 1.5 scales to 6.0, past the width of 4, so both neighbours clamp to column 3, value 255.
  EXPECT_NEAR(sampler.fetch1(1.5f, 0.25f) * 255.0, 255, 1e-3);
}

// The runtime supports only clamp with unnormalised coordinates.
TEST(Addressing, WrapWithUnnormalisedCoordinatesClamps) {
  const Texture4x2 texture;
  const HostSampler wrap(texture.spec(AddressMode::Wrap, false));
  const HostSampler clamp(texture.spec(AddressMode::Clamp, false));
  // Every point of this 6 x 5 grid, inside and outside the texture, must match clamp exactly, not
  // only at the edges.
  for (const float x : {-3.0f, 0.0f, 0.7f, 3.9f, 4.0f, 11.0f}) {
    for (const float y : {-1.0f, 0.0f, 1.2f, 2.0f, 5.0f}) {
      EXPECT_EQ(wrap.fetch1(x, y), clamp.fetch1(x, y)) << x << ", " << y;
    }
  }
}

TEST(NormalisedRead, SixteenBitChannelsReadAsValueOver65535) {
  const std::uint16_t texels[2] = {65535, 32768};
  unsigned char bytes[4];
  // The two 16-bit texels are stored in host byte order.
  std::memcpy(bytes, texels, sizeof bytes);
  const HostSampler sampler(TextureSpec{bytes, 4, 2, 1, 1, 16, AddressMode::Clamp, false});
  EXPECT_EQ(sampler.fetch1(0.5f, 0.5f), 1.0f);
  EXPECT_FLOAT_EQ(sampler.fetch1(1.5f, 0.5f), 32768.0f / 65535.0f);
  // Halfway between the texels the filter averages the two normalised values, not the raw codes.
  EXPECT_FLOAT_EQ(sampler.fetch1(1.0f, 0.5f), (1.0f + 32768.0f / 65535.0f) / 2);
}

TEST(NormalisedRead, EightBitFullScaleIsExactlyOne) {
  const unsigned char bytes[2] = {255, 0};
  const HostSampler sampler(TextureSpec{bytes, 2, 2, 1, 1, 8, AddressMode::Clamp, false});
  // 255 and 0 must divide to exactly one and zero, so exact equality is used instead of a
  // tolerance.
  EXPECT_EQ(sampler.fetch1(0.5f, 0.5f), 1.0f);
  EXPECT_EQ(sampler.fetch1(1.5f, 0.5f), 0.0f);
}

TEST(TwoChannels, EachChannelIsFilteredOnItsOwn) {
  // Texels (10, 200) and (30, 100).
  const unsigned char bytes[4] = {10, 200, 30, 100};
  const HostSampler sampler(TextureSpec{bytes, 4, 2, 1, 2, 8, AddressMode::Clamp, false});
  // x 1.0 is halfway between the two texels, so each channel averages its own values: (10 + 30) /
  // 2 = 20 and (200 + 100) / 2 = 150.
  const gpuresize::Texel2 mid = sampler.fetch2(1.0f, 0.5f);
  EXPECT_NEAR(mid.x * 255.0, 20, 1e-3);
  EXPECT_NEAR(mid.y * 255.0, 150, 1e-3);
  const gpuresize::Texel2 second = sampler.fetch2(1.5f, 0.5f);
  EXPECT_NEAR(second.x * 255.0, 30, 1e-3);
  EXPECT_NEAR(second.y * 255.0, 100, 1e-3);
  // fetch1 on a two-channel texture must give the same value as fetch2's first channel.
  EXPECT_EQ(sampler.fetch1(1.5f, 0.5f), second.x);
}

}  // namespace
