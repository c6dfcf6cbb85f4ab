// A synthetic test clip for the client's users: the `generate` command, the
// tests and the benchmarks.
#ifndef TOOLS_CORECLIENT_TEST_CLIP_H
#define TOOLS_CORECLIENT_TEST_CLIP_H

#include <string>

namespace coreclient {

// ---- Test clip ------------------------------------------------------------------

struct ClipSettings {
  int width = 1280;
  int height = 720;
  int frames = 300;
  int fps = 30;
  int gopSize = 60;
  int crf = 16;  // high quality: the clip is the reference of a transcode
};

// Encodes a synthetic moving picture (gradients, moving shapes, fine
// texture) with libx264 through libavcodec, without B-frames, into `path`;
// the container follows the file name (.mp4, .mkv, .h264 ...). Throws
// std::runtime_error with the reason on failure.
void generateClip(const std::string& path, const ClipSettings& settings);

}  // namespace coreclient

#endif
