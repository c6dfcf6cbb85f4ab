// Decoder threading shared by libavdec_layer and the programs that measure it
// against plain libavcodec, so both sides run with the same settings.
#ifndef PLATFORM_AVDEC_SETTINGS_H
#define PLATFORM_AVDEC_SETTINGS_H

#include <sched.h>

#include <algorithm>
#include <thread>

namespace avdec {

// CPUs the calling thread may run on: an operator who pins a worker to one
// core (taskset, a cgroup cpuset) gets one slice thread, not one per core of
// the machine, which would only make the threads take turns on that core.
// Falls back to the machine's count where the mask cannot be read (more CPUs
// than a cpu_set_t holds).
inline unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// Slice threads only: frame threads would hold pictures back by one frame per
// thread, and a real-time session wants each access unit's picture at once.
// Capped because a server runs one worker per session.
inline int sliceThreadCount() {
  return static_cast<int>(std::clamp(usableCpuCount(), 1u, 4u));
}

}  // namespace avdec

#endif
