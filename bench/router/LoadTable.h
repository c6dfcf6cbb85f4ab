// bench_load's figures, kept per round and per side, and the table printed
// from them for one job count: one row per figure, one column per variant
// plus ffmpeg, each cell the median over the rounds with the spread (lowest
// and highest round); then each variant's ratios to ffmpeg and to the first
// variant. A ratio is always the median of the rounds' own ratios, never a
// ratio of medians: the sides of one round run back to back, so a round's
// ratio cancels how fast the shared host happened to be then.
//
// No sockets, no processes: the benchmark feeds it numbers. Used by one
// thread.
#ifndef BENCH_ROUTER_LOAD_TABLE_H
#define BENCH_ROUTER_LOAD_TABLE_H

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

enum class LoadFigure : size_t {
  picturesPerSecond,  // all jobs together
  cpuMsPerPicture,    // all processes of the side
  clientCpuMs,        // per picture; ours only, as all below
  routerCpuMs,
  workersCpuMs,
  encoderIdleMs,  // per picture, each encode session without a request
  decodeP50Us,    // request round trips
  decodeP99Us,
  encodeP50Us,
  encodeP99Us,
  count
};
constexpr size_t kLoadFigureCount = static_cast<size_t>(LoadFigure::count);

// One side's figures of one round, indexed by LoadFigure; NaN where the side
// has no such figure (ffmpeg has only the first two).
using RoundFigures = std::array<double, kLoadFigureCount>;
RoundFigures noFigures();

// The median of some rounds' values with the lowest and the highest. The
// median of an even count is the mean of the middle two. NaN values are left
// out; all NaN when nothing is left.
struct Spread {
  double median;
  double min;
  double max;
};
Spread spreadOf(std::vector<double> values);

class LoadTable {
 public:
  // `variantLabels` in the order of their columns; the first is the one the
  // others are compared with. Throws std::invalid_argument when empty.
  explicit LoadTable(std::vector<std::string> variantLabels);

  // One round's figures: `variants` in label order, and ffmpeg's. Throws
  // std::invalid_argument when the count of variants is not the labels'.
  void addRound(const std::vector<RoundFigures>& variants, const RoundFigures& ffmpeg);

  size_t rounds() const { return rounds_.size(); }
  size_t variants() const { return labels_.size(); }
  // Over the rounds so far; side variants() is ffmpeg.
  Spread figure(size_t side, LoadFigure which) const;
  // Of the rounds' own ratios of `variant` to ffmpeg, and to the first
  // variant.
  Spread ratioToFfmpeg(size_t variant, LoadFigure which) const;
  Spread ratioToFirst(size_t variant, LoadFigure which) const;

  // The latest round on one line: each side's pictures/s and CPU per picture
  // and each variant's two ratios to ffmpeg; `order` is the sides' indices in
  // the order they ran (side variants() is ffmpeg).
  void printLastRound(std::FILE* out, const std::vector<size_t>& order) const;
  // The table for `jobs` concurrent jobs over all rounds so far.
  void print(std::FILE* out, int jobs) const;

 private:
  const std::string& sideLabel(size_t side) const;
  Spread ratio(size_t side, size_t to, LoadFigure which) const;

  std::vector<std::string> labels_;
  std::vector<std::vector<RoundFigures>> rounds_;  // [round][side], ffmpeg last
};

}  // namespace bench

#endif
