// The one Annex B scanner (platform/common/annexb.h) under the encoders'
// fragment cutting, the GPU layer, the client's output and the OpenH264
// decode layer: which NAL units it finds in a byte stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "annexb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One table row: a byte stream and the unit payloads the scanner must report for it, in order,
// with no start code and no trailing zero bytes; the label names the row in failure output.
struct UnitCase {
  const char* label;
  Bytes stream;
  std::vector<Bytes> units;  // payloads, in order
};

// Lets gtest print a failing parameter as its label rather than as a raw byte dump.
std::ostream& operator<<(std::ostream& os, const UnitCase& c) { return os << c.label; }

class AnnexBUnits : public testing::TestWithParam<UnitCase> {};

TEST_P(AnnexBUnits, FindsEachUnitWithoutStartCodeOrTrailingZeros) {
  const UnitCase& c = GetParam();
  std::vector<Bytes> found;
  // Each reported unit must lie inside the caller's buffer, so the scanner hands out pointers into
  // the stream rather than into storage of its own.
  annexb::forEachUnit(c.stream.data(), c.stream.size(), [&](const uint8_t* unit, size_t n) {
    EXPECT_GE(unit, c.stream.data());
    EXPECT_LE(unit + n, c.stream.data() + c.stream.size());
    found.emplace_back(unit, unit + n);
    // Returning true keeps the scan going, so every unit in the stream is collected.
    return true;
  });
  EXPECT_EQ(found, c.units);
}

// Taken together, the rows show that units with no bytes, or with only zeros, are not reported,
// that bytes before the first code are dropped, and that 00 00 02 and 00 00 03 stay inside the
// payload.
INSTANTIATE_TEST_SUITE_P(
    Table, AnnexBUnits,
    testing::Values(
        UnitCase{"three-byte codes",
                 {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
                 {{0x67, 0x42}, {0x68, 0xCE}}},
        UnitCase{"four-byte codes",
                 {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88},
                 {{0x67, 0x42}, {0x65, 0x88}}},
        UnitCase{"mixed codes",
                 {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A},
                 {{0x09, 0xF0}, {0x41, 0x9A}}},
        UnitCase{"trailing zeros before the next code",
                 {0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 0, 1, 0x68},
                 {{0x67, 0x42}, {0x68}}},
        UnitCase{"trailing zeros at the end", {0, 0, 1, 0x41, 0x9A, 0, 0, 0}, {{0x41, 0x9A}}},
        UnitCase{
            "empty units", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x11, 0, 0, 1}, {{0x65, 0x11}}},
        UnitCase{"zeros only after a code", {0, 0, 0, 1, 0, 0, 0, 0}, {}},
        UnitCase{
            "bytes before the first code belong to no unit", {0x65, 0x88, 0, 0, 1, 0x41}, {{0x41}}},
        UnitCase{"no start code", {0x65, 0x88, 0x84, 0, 0, 2, 0, 3}, {}},
        UnitCase{"ends in a partial code", {0, 0, 1, 0x41, 0x9A, 0, 0}, {{0x41, 0x9A}}},
        UnitCase{"ends in a code with nothing after it", {0, 0, 1, 0x41, 0, 0, 0, 1}, {{0x41}}},
        UnitCase{"00 00 02 and 00 00 03 are not codes",
                 {0, 0, 1, 0x41, 0, 0, 2, 0, 0, 3, 1},
                 {{0x41, 0, 0, 2, 0, 0, 3, 1}}},
        UnitCase{"empty stream", {}, {}}, UnitCase{"shorter than a code", {0, 0}, {}}),
    [](const testing::TestParamInfo<UnitCase>& info) {
      // Names use the row index because the labels contain spaces, which gtest does not accept in
      // test names.
      return "Case" + std::to_string(info.index);
    });

// The callback returns true on its first call (1 < 2) and false on its second (2 < 2); calls
// ending at 2 shows the third unit was never reported.
TEST(AnnexBUnits, StopsWhenTheCallerSaysSo) {
  const Bytes stream = {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65};
  int calls = 0;
  annexb::forEachUnit(stream.data(), stream.size(),
                      [&](const uint8_t*, size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(AnnexBUnits, NullDataHasNoUnits) {
  int calls = 0;
  // A null pointer with a nonzero length must produce no callback at all.
  annexb::forEachUnit(nullptr, 16, [&](const uint8_t*, size_t) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

struct PrefixCase {
  Bytes data;
  size_t length;
};

// Only a code at the very start counts: {0,0,0,0,1} gives 0, not a code found after the extra
// zero, and data too short or not starting with zeros also gives 0.
TEST(AnnexBStartCodeLength, ReadsThePrefixNotAssumesIt) {
  const PrefixCase cases[] = {
      {{0, 0, 0, 1, 0x67}, 4}, {{0, 0, 1, 0x67}, 3}, {{0, 0, 0, 1}, 4}, {{0, 0, 1}, 3},
      {{0, 0, 0, 0, 1}, 0},    {{0x67, 0, 0, 1}, 0}, {{0, 0}, 0},       {{}, 0},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(annexb::startCodeLength(c.data.data(), c.data.size()), c.length)
        << testing::PrintToString(c.data);
  }
  EXPECT_EQ(annexb::startCodeLength(nullptr, 4), 0u);
}

}  // namespace
