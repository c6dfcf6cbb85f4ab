// util helpers: codec names, NV12 to planar conversion and hex text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "media_limits.h"
#include "util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The 62 symbols the tests hold random_string to: every drawn character must be one of them, and a
// long string must use all of them.
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// ---- random_string -----------------------------------------------------------

TEST(RandomString, ZeroLengthIsEmpty) { EXPECT_EQ(util::random_string(0), ""); }

// find_first_not_of returns npos only when every character of s occurs in kAlphabet, so one stray
// symbol fails and is printed.
TEST(RandomString, DrawsTheRequestedLengthFromTheAlphabet) {
  for (size_t len : {1u, 10u, 500u}) {
    const std::string s = util::random_string(len);
    ASSERT_EQ(s.size(), len);
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
}

// Each symbol is expected about 322 times in 20000 draws, so a symbol missing by chance is
// practically impossible.
TEST(RandomString, UsesTheWholeAlphabet) {
  // 62 symbols over 20000 draws: a missing one means a wrong modulus or table.
  const std::string s = util::random_string(20000);
  for (char c : kAlphabet) EXPECT_NE(s.find(c), std::string::npos) << c;
}

// Equal strings after the same srand show that random_string draws from rand() state without
// reseeding. The third call starts where a ended, so it must differ.
TEST(RandomString, FollowsTheProcessGeneratorAndNeverSeedsIt) {
  srand(12345);
  const std::string a = util::random_string(10);
  srand(12345);
  const std::string b = util::random_string(10);
  EXPECT_EQ(a, b);
  EXPECT_NE(util::random_string(10), a);  // the generator moved on
}

// ---- NV12_YUV420P -------------------------------------------------------------

// Straightforward reference: luma unchanged; chroma pair k of the NV12 plane
// goes to U[k] and V[k].
Bytes referenceNv12ToI420(const Bytes& src, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  Bytes dst(static_cast<size_t>(media::yuv420Size(w, h)));
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  // With even w and h, each chroma plane has n/4 samples. For 4x2, n is 8: U comes from src[8] and
  // src[10], and V comes from src[9] and src[11].
  for (size_t k = 0; k < n / 4; ++k) {
    dst[n + k] = src[n + 2 * k];
    dst[n + n / 4 + k] = src[n + 2 * k + 1];
  }
  return dst;
}

// Interleaved u v U V must come out as the U plane u U followed by the V plane v V.
TEST(Nv12ToI420, FourByTwoPictureSplitsTheChromaPairs) {
  const Bytes src = {'Y', 'Y', 'Y', 'Y', 'Y', 'Y', 'Y', 'Y',  // luma 4x2
                     'u', 'v', 'U', 'V'};                      // U0 V0 U1 V1
  Bytes dst(src.size(), 0);
  util::NV12_YUV420P(src.data(), dst.data(), 4, 2);
  const Bytes want = {'Y', 'Y', 'Y', 'Y', 'Y', 'Y', 'Y', 'Y', 'u', 'U', 'v', 'V'};
  EXPECT_EQ(dst, want);
}

struct PictureSize {
  int w, h;
};

void PrintTo(const PictureSize& p, std::ostream* os) { *os << p.w << "x" << p.h; }

class Nv12ToI420Sizes : public testing::TestWithParam<PictureSize> {};

TEST_P(Nv12ToI420Sizes, MatchesTheReferenceAndWritesNothingPastTheFrame) {
  const PictureSize p = GetParam();
  const size_t frame = static_cast<size_t>(media::yuv420Size(p.w, p.h));
  // The seed comes from the size, so each picture's bytes repeat from run to run. For 176x144 the
  // seed is 176144.
  std::mt19937 rng(static_cast<unsigned>(p.w * 1000 + p.h));
  Bytes src(frame);
  for (auto& b : src) b = static_cast<unsigned char>(rng());

  constexpr size_t kGuard = 64;
  // 64 bytes of 0xEE after the frame reveal any write past yuv420Size bytes.
  Bytes dst(frame + kGuard, 0xEE);
  util::NV12_YUV420P(src.data(), dst.data(), p.w, p.h);

  const Bytes want = referenceNv12ToI420(src, p.w, p.h);
  // Only the frame's bytes are compared here; the guard bytes are checked one by one below.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin()));
  for (size_t i = frame; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "wrote past the frame at " << i;
}

INSTANTIATE_TEST_SUITE_P(Pictures, Nv12ToI420Sizes,
                         testing::Values(PictureSize{2, 2}, PictureSize{16, 16},
                                         PictureSize{176, 144}, PictureSize{640, 360},
                                         PictureSize{1920, 1080}));

// A 0x0 picture with a null source must read nothing and leave dst unchanged.
TEST(Nv12ToI420, EmptyPictureTouchesNothing) {
  unsigned char dst[4] = {1, 2, 3, 4};
  util::NV12_YUV420P(nullptr, dst, 0, 0);
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[3], 4);
}

// ---- hexStr / hexToBytes --------------------------------------------------------

TEST(HexStr, TwoLowerCaseDigitsPerByteZeroFilled) {
  // Each byte gives exactly two lower-case digits: 0x0A becomes "0a", not "a".
  unsigned char bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(util::hexStr(bytes, 3), "000aff");
}

// Zero length, a null pointer and a negative length all give empty text rather than reading
// memory.
TEST(HexStr, EmptyOrNullInputGivesEmptyText) {
  unsigned char one[] = {0x42};
  EXPECT_EQ(util::hexStr(one, 0), "");
  EXPECT_EQ(util::hexStr(nullptr, 5), "");
  EXPECT_EQ(util::hexStr(one, -1), "");
}

// All 256 byte values encode to 512 lower-case digits, and hexToBytes must give back the same
// bytes.
TEST(HexRoundTrip, EveryByteValueSurvives) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  const std::string text = util::hexStr(all.data(), 256);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(util::hexToBytes(text), all);
}

struct HexCase {
  const char* label;
  const char* text;
  Bytes bytes;
};

// Prints only the label, so a failing instance is named by its label rather than its bytes.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.label; }

class HexToBytes : public testing::TestWithParam<HexCase> {};

TEST_P(HexToBytes, ConvertsPairByPair) {
  EXPECT_EQ(util::hexToBytes(GetParam().text), GetParam().bytes);
}

// The name generator turns each label into the instance name, so labels must be unique and valid
// test-name characters.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexToBytes,
    testing::Values(HexCase{"Plain", "000aff", {0x00, 0x0A, 0xFF}},
                    HexCase{"UpperCase", "0A0B", {0x0A, 0x0B}},
                    HexCase{"Empty", "", {}},
                    // A trailing single character is converted alone.
                    HexCase{"OddLength", "abc", {0xAB, 0x0C}},
                    HexCase{"SingleCharacter", "f", {0x0F}},
                    // A non-hex character ends that pair's number.
                    HexCase{"NonHexSecond", "1z", {0x01}},
                    HexCase{"NonHexFirst", "z1", {0x00}},
                    HexCase{"NonHexPair", "zz01", {0x00, 0x01}},
                    HexCase{"NonHexTrailing", "01g", {0x01, 0x00}},
                    // strtol takes a sign or a leading blank, which would turn
                    // "-1" into 0xff. Neither is a hex digit.
                    HexCase{"SignIsNotADigit", "-1+f", {0x00, 0x00}},
                    HexCase{"BlankIsNotADigit", " f", {0x00}}),
    [](const testing::TestParamInfo<HexCase>& info) { return info.param.label; });

}  // namespace
