// Decoder threading shared by libavdec_layer and the programs that measure it
// against plain libavcodec, so both sides run with the same settings.
#ifndef PLATFORM_AVDEC_SETTINGS_H
#define PLATFORM_AVDEC_SETTINGS_H

#include <algorithm>
#include <thread>

namespace avdec {

// Slice threads only: frame threads would hold pictures back by one frame per
// thread, and a real-time session wants each access unit's picture at once.
// Capped because a server runs one worker per session.
inline int sliceThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace avdec

#endif
