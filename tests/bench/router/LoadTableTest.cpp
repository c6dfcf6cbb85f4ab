// bench_load's table: medians and spreads over rounds, ratios taken within
// each round, and what the printed table shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoadTable.h"

namespace {

using bench::LoadFigure;
using bench::LoadTable;
using bench::RoundFigures;

// A side's round with only pictures/s and CPU per picture, as ffmpeg's.
RoundFigures rateAndCpu(double rate, double cpu) {
  RoundFigures figures = bench::noFigures();
  figures[static_cast<size_t>(LoadFigure::picturesPerSecond)] = rate;
  figures[static_cast<size_t>(LoadFigure::cpuMsPerPicture)] = cpu;
  return figures;
}

// Ours: every figure set, the split too.
RoundFigures ours(double rate, double cpu) {
  RoundFigures figures = rateAndCpu(rate, cpu);
  for (size_t i = 2; i < bench::kLoadFigureCount; ++i) figures[i] = static_cast<double>(i);
  return figures;
}

void expectSpread(const bench::Spread& spread, double median, double min, double max) {
  EXPECT_DOUBLE_EQ(spread.median, median);
  EXPECT_DOUBLE_EQ(spread.min, min);
  EXPECT_DOUBLE_EQ(spread.max, max);
}

// What print() or printLastRound() writes.
template <typename Print>
std::string printed(Print print) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) throw std::runtime_error("open_memstream");
  print(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// The printed line that starts (after its indent) with `name`.
std::string lineOf(const std::string& text, const std::string& name) {
  size_t at = text.find("\n    " + name);
  if (at == std::string::npos) return "";
  at += 1;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(SpreadTest, MedianLowestAndHighestLeavingOutWhatIsMissing) {
  const double nan = std::nan("");
  expectSpread(bench::spreadOf({3, 1, 2}), 2, 1, 3);
  expectSpread(bench::spreadOf({4, 1, 3, 2}), 2.5, 1, 4);
  expectSpread(bench::spreadOf({5}), 5, 5, 5);
  expectSpread(bench::spreadOf({nan, 7, nan, 9}), 8, 7, 9);
  for (const auto& values : {std::vector<double>{}, std::vector<double>{nan, nan}}) {
    const bench::Spread none = bench::spreadOf(values);
    EXPECT_TRUE(std::isnan(none.median) && std::isnan(none.min) && std::isnan(none.max));
  }
}

// The host's speed changes from round to round; a ratio of medians taken
// from different rounds mixes those speeds, the median of each round's own
// ratio does not. These rounds make the two disagree.
TEST(LoadTableTest, RatiosAreMediansOfEachRoundsOwnRatio) {
  LoadTable table({"a", "b"});
  table.addRound({ours(10, 40), ours(20, 20)}, rateAndCpu(20, 20));
  table.addRound({ours(20, 20), ours(10, 40)}, rateAndCpu(10, 40));
  table.addRound({ours(30, 30), ours(60, 15)}, rateAndCpu(60, 15));
  EXPECT_EQ(table.rounds(), 3u);

  expectSpread(table.figure(0, LoadFigure::picturesPerSecond), 20, 10, 30);
  expectSpread(table.figure(2, LoadFigure::picturesPerSecond), 20, 10, 60);
  // Against ffmpeg: a's rounds 0.5, 2, 0.5 (the medians' ratio would be 1).
  expectSpread(table.ratioToFfmpeg(0, LoadFigure::picturesPerSecond), 0.5, 0.5, 2);
  expectSpread(table.ratioToFfmpeg(0, LoadFigure::cpuMsPerPicture), 2, 0.5, 2);
  expectSpread(table.ratioToFfmpeg(1, LoadFigure::picturesPerSecond), 1, 1, 1);
  // b against a: rounds 2, 0.5, 2.
  expectSpread(table.ratioToFirst(1, LoadFigure::picturesPerSecond), 2, 0.5, 2);
  expectSpread(table.ratioToFirst(1, LoadFigure::cpuMsPerPicture), 0.5, 0.5, 2);
  // ffmpeg has no split of its CPU.
  EXPECT_TRUE(std::isnan(table.figure(2, LoadFigure::routerCpuMs).median));
  expectSpread(table.figure(1, LoadFigure::routerCpuMs), 3, 3, 3);
}

TEST(LoadTableTest, RefusesRoundsThatDoNotMatchItsVariants) {
  EXPECT_THROW(LoadTable({}), std::invalid_argument);
  LoadTable table({"a", "b"});
  EXPECT_THROW(table.addRound({ours(1, 1)}, rateAndCpu(1, 1)), std::invalid_argument);
  EXPECT_THROW(table.addRound({ours(1, 1), ours(1, 1), ours(1, 1)}, rateAndCpu(1, 1)),
               std::invalid_argument);
  EXPECT_EQ(table.rounds(), 0u);
}

TEST(LoadTableTest, PrintsOneColumnPerSideAndRatiosToFfmpegAndTheFirst) {
  LoadTable two({"before", "after"});
  two.addRound({ours(10, 40), ours(20, 20)}, rateAndCpu(20, 20));
  two.addRound({ours(20, 20), ours(10, 40)}, rateAndCpu(10, 40));
  two.addRound({ours(30, 30), ours(60, 15)}, rateAndCpu(60, 15));
  const std::string text = printed([&](std::FILE* out) { two.print(out, 4); });
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("N = 4: medians of 3 rounds"), std::string::npos);

  // Headings in column order, ffmpeg last; a cell is "median [min-max]".
  const size_t second = text.find('\n') + 1;
  const std::string heading = text.substr(second, text.find('\n', second) - second);
  EXPECT_LT(heading.find("before"), heading.find("after"));
  EXPECT_LT(heading.find("after"), heading.find("ffmpeg"));
  const std::string rate = lineOf(text, "pictures/s, all jobs");
  // Each column starts where its heading does (after's and ffmpeg's rates
  // happen to be the same).
  EXPECT_EQ(rate.find("20.0 [10.0-30.0]"), heading.find("before")) << rate;
  EXPECT_EQ(rate.find("20.0 [10.0-60.0]"), heading.find("after")) << rate;
  EXPECT_EQ(rate.rfind("20.0 [10.0-60.0]"), heading.find("ffmpeg")) << rate;
  // Rounds that agree print the median alone; ffmpeg's missing split is "-".
  const std::string router = lineOf(text, "  of which router");
  EXPECT_NE(router.find("3.000"), std::string::npos) << router;
  EXPECT_EQ(router.find("["), std::string::npos) << router;
  EXPECT_EQ(router.substr(router.size() - 1), "-") << router;

  const std::string toFfmpeg = text.substr(text.find("    ratio to ffmpeg"));
  const std::string toFirst = text.substr(text.find("    ratio to before"));
  EXPECT_NE(lineOf(toFfmpeg, "pictures/s").find("0.500 [0.500-2.000]"), std::string::npos);
  EXPECT_NE(lineOf(toFfmpeg, "pictures/s").find("(target >= 0.97)"), std::string::npos);
  EXPECT_NE(lineOf(toFfmpeg, "CPU ms per picture").find("(target <= 1.03)"), std::string::npos);
  EXPECT_NE(lineOf(toFirst, "pictures/s").find("2.000 [0.500-2.000]"), std::string::npos);
  // The ratios to the first variant stand in the second's column.
  EXPECT_EQ(lineOf(toFirst, "pictures/s").find("2.000"), heading.find("after"));

  // One variant: no ratio to itself; one round: no spread.
  LoadTable one({"ours"});
  one.addRound({ours(30, 30)}, rateAndCpu(60, 15));
  const std::string alone = printed([&](std::FILE* out) { one.print(out, 1); });
  EXPECT_EQ(alone.find("ratio to ours"), std::string::npos) << alone;
  EXPECT_NE(lineOf(alone, "pictures/s, all jobs").find("30.0"), std::string::npos) << alone;
  EXPECT_EQ(lineOf(alone, "pictures/s, all jobs").find("["), std::string::npos) << alone;
  EXPECT_NE(alone.find("(target >= 1.00)"), std::string::npos) << alone;
}

TEST(LoadTableTest, RoundLineNamesTheOrderAndEachSidesFigures) {
  LoadTable table({"a", "b"});
  table.addRound({ours(10, 40), ours(20, 20)}, rateAndCpu(20, 20));
  const std::string line = printed([&](std::FILE* out) { table.printLastRound(out, {1, 2, 0}); });
  EXPECT_NE(line.find("round 1 (b, ffmpeg, a):"), std::string::npos) << line;
  EXPECT_NE(line.find("a 10.0 pictures/s 40.00 ms CPU/picture"), std::string::npos) << line;
  EXPECT_NE(line.find("ffmpeg 20.0 pictures/s 20.00 ms CPU/picture"), std::string::npos) << line;
  EXPECT_NE(line.find("ratios to ffmpeg: a 0.500, 2.000; b 1.000, 1.000"), std::string::npos)
      << line;
}

}  // namespace
