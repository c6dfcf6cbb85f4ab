// Core client: round-trip times of requests, for the run's summary and the
// benchmarks.
#ifndef TOOLS_CORECLIENT_LATENCY_RECORDER_H
#define TOOLS_CORECLIENT_LATENCY_RECORDER_H

#include <cstddef>
#include <vector>

namespace coreclient {

// Round-trip times of one kind of request, in microseconds.
class LatencyRecorder {
 public:
  void add(double micros) { samples_.push_back(micros); }
  size_t count() const { return samples_.size(); }
  // Nearest-rank percentile (0 to 100); 0 when empty.
  double percentile(double p) const;
  double mean() const;
  void merge(const LatencyRecorder& other);

 private:
  std::vector<double> samples_;
};

}  // namespace coreclient

#endif
