/*
 * Collects each round's figures for every variant plus ffmpeg and renders them as plain-text
 * tables. addRound stores one round as a vector of sides with ffmpeg appended last, so ffmpeg's
 * side index equals the variant count. figure and ratio walk every stored round at one side and
 * one figure, then reduce the values with spreadOf, which drops NaN. print first builds every cell
 * as a string and computes one shared set of column widths, then writes the lines through
 * printLine; printLastRound writes only the newest round, on one line.
 */
#include "LoadTable.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bench {

namespace {

// Marks a figure that a side lacks; spreadOf drops it, and cell then prints "-" when no value is
// left.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  LoadFigure figure;
  const char* name;
  const char* format;  // of one value
};

// print pairs kRows[i] with cells[i + 1], because cells[0] holds the column headings.
constexpr Row kRows[] = {
    {LoadFigure::picturesPerSecond, "pictures/s, all jobs", "%.1f"},
    {LoadFigure::cpuMsPerPicture, "CPU ms per picture", "%.3f"},
    {LoadFigure::clientCpuMs, "  of which client", "%.3f"},
    {LoadFigure::routerCpuMs, "  of which router", "%.3f"},
    {LoadFigure::workersCpuMs, "  of which workers", "%.3f"},
    {LoadFigure::encoderIdleMs, "encoder idle ms per picture", "%.3f"},
    {LoadFigure::decodeP50Us, "decode round trip p50 us", "%.0f"},
    {LoadFigure::decodeP99Us, "decode round trip p99 us", "%.0f"},
    {LoadFigure::encodeP50Us, "encode round trip p50 us", "%.0f"},
    {LoadFigure::encodeP99Us, "encode round trip p99 us", "%.0f"},
};
// A figure added to LoadFigure without a row here fails to compile.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == kLoadFigureCount, "a row for every figure");

// Counted after the four-space indent, so names are padded to 34 characters in all.
constexpr int kNameWidth = 30;

// The enum starts at 0 and counts up by one, so this is the figure's index into RoundFigures.
size_t index(LoadFigure which) { return static_cast<size_t>(which); }

// snprintf truncates anything longer than 63 characters.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "median [min-max]", only the median when all rounds agree, "-" for none.
std::string cell(const Spread& spread, const char* format) {
  // A NaN median means no round had a value, as for ffmpeg's per-process figures.
  if (std::isnan(spread.median)) return "-";
  std::string text = formatted(format, spread.median);
  const std::string low = formatted(format, spread.min);
  const std::string high = formatted(format, spread.max);
  // Compares the printed text, not the doubles: with "%.1f", a min of 12.01 and a max of 12.04
  // both print "12.0", so only the median is shown.
  if (low != high) text += " [" + low + "-" + high + "]";
  return text;
}

// One line: the row's name, then the cells, each column as wide as its
// widest cell or heading.
void printLine(std::FILE* out, const std::string& name, const std::vector<std::string>& cells,
               const std::vector<size_t>& widths) {
  std::string line = "    " + name;
  // A name too long for its column (a long label's) shifts its line only.
  line.resize(std::max(line.size() + 1, size_t{4 + kNameWidth}), ' ');
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string padded = cells[i];
    // Two spaces separate each column from the next; the widths are measured over every part of
    // the table, so a cell never exceeds its width.
    padded.resize(std::max(padded.size(), widths[i]) + 2, ' ');
    line += padded;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::fprintf(out, "%s\n", line.c_str());
}

// Lines may differ in length (a ffmpeg ratio line carries one extra target cell), so the width
// vector grows to the longest line.
std::vector<size_t> columnWidths(const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> widths;
  for (const auto& cells : lines) {
    widths.resize(std::max(widths.size(), cells.size()), 0);
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  return widths;
}

}  // namespace

RoundFigures noFigures() {
  RoundFigures figures;
  // Starts all NaN, so the caller sets only the figures that side has.
  figures.fill(kNaN);
  return figures;
}

// Takes a copy so it can be sorted. Example: {3, NaN, 1, 2, 4} becomes {1, 2, 3, 4}; half is 2,
// the count is even, so the median is (2 + 3) / 2 = 2.5, with min 1 and max 4.
Spread spreadOf(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return {kNaN, kNaN, kNaN};
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  const double median =
      values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
  return {median, values.front(), values.back()};
}

LoadTable::LoadTable(std::vector<std::string> variantLabels) : labels_(std::move(variantLabels)) {
  // Column 0 is the base for ratioToFirst.
  if (labels_.empty()) throw std::invalid_argument("a load table needs a variant");
}

void LoadTable::addRound(const std::vector<RoundFigures>& variants, const RoundFigures& ffmpeg) {
  if (variants.size() != labels_.size()) {
    throw std::invalid_argument("a round of " + std::to_string(variants.size()) +
                                " variants for a table of " + std::to_string(labels_.size()));
  }
  // With ffmpeg appended, round.at(labels_.size()) is ffmpeg.
  std::vector<RoundFigures> sides = variants;
  sides.push_back(ffmpeg);
  rounds_.push_back(std::move(sides));
}

// Every index from labels_.size() upward is ffmpeg; the static keeps the returned reference valid.
const std::string& LoadTable::sideLabel(size_t side) const {
  static const std::string ffmpeg = "ffmpeg";
  return side < labels_.size() ? labels_[side] : ffmpeg;
}

Spread LoadTable::figure(size_t side, LoadFigure which) const {
  std::vector<double> values;
  // at() throws std::out_of_range when side is past ffmpeg; with no rounds the result is all NaN.
  for (const auto& round : rounds_) values.push_back(round.at(side)[index(which)]);
  return spreadOf(std::move(values));
}

Spread LoadTable::ratio(size_t side, size_t to, LoadFigure which) const {
  std::vector<double> values;
  for (const auto& round : rounds_) {
    // One ratio per round: rounds of 100/50 and 90/60 give 2 and 1.5, median 1.75. A NaN on either
    // side yields NaN, which spreadOf drops.
    values.push_back(round.at(side)[index(which)] / round.at(to)[index(which)]);
  }
  return spreadOf(std::move(values));
}

Spread LoadTable::ratioToFfmpeg(size_t variant, LoadFigure which) const {
  // labels_.size() is ffmpeg's side index.
  return ratio(variant, labels_.size(), which);
}

Spread LoadTable::ratioToFirst(size_t variant, LoadFigure which) const {
  return ratio(variant, 0, which);
}

void LoadTable::printLastRound(std::FILE* out, const std::vector<size_t>& order) const {
  // Prints nothing before the first round.
  if (rounds_.empty()) return;
  const std::vector<RoundFigures>& round = rounds_.back();
  const size_t rate = index(LoadFigure::picturesPerSecond);
  const size_t cpu = index(LoadFigure::cpuMsPerPicture);
  std::string line = "    round " + std::to_string(rounds_.size()) + " (";
  // order only names the run order; the figures below are listed by side index.
  for (size_t i = 0; i < order.size(); ++i) line += (i > 0 ? ", " : "") + sideLabel(order[i]);
  line += "):";
  for (size_t side = 0; side < round.size(); ++side) {
    line += (side > 0 ? " |" : "") + (" " + sideLabel(side)) + " " +
            formatted("%.1f", round[side][rate]) + " pictures/s " +
            formatted("%.2f", round[side][cpu]) + " ms CPU/picture";
  }
  line += " | ratios to ffmpeg:";
  // Only this round's values go into these ratios.
  const RoundFigures& ffmpeg = round.back();
  for (size_t variant = 0; variant < labels_.size(); ++variant) {
    line += (variant > 0 ? ";" : "") + (" " + labels_[variant]) + " " +
            formatted("%.3f", round[variant][rate] / ffmpeg[rate]) + ", " +
            formatted("%.3f", round[variant][cpu] / ffmpeg[cpu]);
  }
  std::fprintf(out, "%s\n", line.c_str());
  // Flushed so progress shows while later rounds run.
  std::fflush(out);
}

void LoadTable::print(std::FILE* out, int jobs) const {
  // One column per variant, plus ffmpeg.
  const size_t sides = labels_.size() + 1;
  std::fprintf(out,
               "  N = %d: medians of %zu rounds [lowest-highest round, left out where all agree]; "
               "each ratio the median of the rounds' own ratios\n",
               jobs, rounds_.size());

  // The figures: one column per side, ffmpeg last.
  std::vector<std::string> headings;
  for (size_t side = 0; side < sides; ++side) headings.push_back(sideLabel(side));
  std::vector<std::vector<std::string>> cells = {headings};
  for (const Row& row : kRows) {
    std::vector<std::string> line;
    for (size_t side = 0; side < sides; ++side)
      line.push_back(cell(figure(side, row.figure), row.format));
    cells.push_back(std::move(line));
  }

  // The ratios: one column per variant, to ffmpeg, then to the first one
  // (from the second variant's column on, the first's left empty).
  struct RatioRow {
    LoadFigure figure;
    const char* name;
    std::string target;  // ours against ffmpeg
  };
  const RatioRow ratioRows[] = {
      {LoadFigure::picturesPerSecond, "pictures/s",
       formatted("(target >= %.2f)", jobs == 1 ? 1.0 : 0.97)},
      {LoadFigure::cpuMsPerPicture, "CPU ms per picture", "(target <= 1.03)"}};
  // Each ffmpeg ratio line holds one cell per variant, then the target, which lands under the
  // ffmpeg heading.
  std::vector<std::vector<std::string>> toFfmpeg = {{labels_.begin(), labels_.end()}};
  std::vector<std::vector<std::string>> toFirst = {{labels_.begin(), labels_.end()}};
  // Variant 0 is never compared with itself, so its heading is blanked and firstLine opens with an
  // empty cell.
  toFirst[0][0].clear();
  for (const RatioRow& row : ratioRows) {
    std::vector<std::string> ffmpegLine, firstLine = {""};
    for (size_t variant = 0; variant < labels_.size(); ++variant) {
      ffmpegLine.push_back(cell(ratioToFfmpeg(variant, row.figure), "%.3f"));
      if (variant > 0) firstLine.push_back(cell(ratioToFirst(variant, row.figure), "%.3f"));
    }
    // The target in the ffmpeg column.
    ffmpegLine.push_back(row.target);
    toFfmpeg.push_back(std::move(ffmpegLine));
    toFirst.push_back(std::move(firstLine));
  }

  // One set of widths for all parts, so that a variant's figures and its
  // ratios line up.
  std::vector<std::vector<std::string>> all = cells;
  all.insert(all.end(), toFfmpeg.begin(), toFfmpeg.end());
  all.insert(all.end(), toFirst.begin(), toFirst.end());
  // The target strings count toward the width of the ffmpeg column.
  const std::vector<size_t> widths = columnWidths(all);

  printLine(out, "", cells[0], widths);
  // kRows holds kLoadFigureCount rows (the static_assert), so every cells line after the headings
  // is printed.
  for (size_t i = 0; i < kLoadFigureCount; ++i) printLine(out, kRows[i].name, cells[i + 1], widths);
  printLine(out, "ratio to ffmpeg", toFfmpeg[0], widths);
  // 2 is the count of ratioRows.
  for (size_t i = 0; i < 2; ++i) {
    printLine(out, ratioRows[i].name, toFfmpeg[i + 1], widths);
  }
  // The block against the first variant only appears when there is a second variant.
  if (labels_.size() > 1) {
    printLine(out, "ratio to " + labels_[0], toFirst[0], widths);
    for (size_t i = 0; i < 2; ++i) printLine(out, ratioRows[i].name, toFirst[i + 1], widths);
  }
  std::fflush(out);
}

}  // namespace bench
