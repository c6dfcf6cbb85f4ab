/*
 * Summarizes round-trip samples without ever reordering them: percentile sorts a copy on each
 * call, mean averages them, and merge appends another recorder's samples to these.
 */
#include "LatencyRecorder.h"

#include <algorithm>
#include <cmath>

namespace coreclient {

double LatencyRecorder::percentile(double p) const {
  if (samples_.empty()) return 0.0;
  std::vector<double> sorted(samples_);
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: p 90 over 10 samples gives rank 9, so index 8; p 0 is clamped up to rank 1, the
  // smallest sample.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(sorted.size()))) - 1;
  return sorted[index];
}

double LatencyRecorder::mean() const {
  if (samples_.empty()) return 0.0;
  double sum = 0;
  for (double s : samples_) sum += s;
  return sum / static_cast<double>(samples_.size());
}

void LatencyRecorder::merge(const LatencyRecorder& other) {
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

}  // namespace coreclient
