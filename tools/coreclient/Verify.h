// Checks a transcode against its input with the ffmpeg command-line tool as
// an independent decoder: both files are decoded to raw YUV 4:2:0 by ffmpeg,
// then compared picture by picture.
#ifndef TOOLS_CORECLIENT_VERIFY_H
#define TOOLS_CORECLIENT_VERIFY_H

#include <cstdint>
#include <string>

namespace coreclient {

struct VerifyResult {
  bool ok = false;          // same picture count, and PSNR at least the threshold
  std::string error;        // when the files could not be decoded or compared
  int64_t referencePictures = 0;
  int64_t outputPictures = 0;
  double psnr = 0;          // over all pictures and planes, from the mean squared error
  double minPicturePsnr = 0;
  int width = 0;
  int height = 0;
};

// `ffmpeg` is the tool's path or name (searched in PATH).
VerifyResult verifyTranscode(const std::string& reference, const std::string& output,
                             double minPsnr, const std::string& ffmpeg = "ffmpeg");

}  // namespace coreclient

#endif
