// The picture size a decode layer reports and delivers, shared by the decode
// layers so that both answer a size request the same way: the size the
// opener expected until a picture arrives, then the stream's own, unless the
// codec asked for another one (setVideoResolution).
#ifndef PLATFORM_COMMON_OUTPUT_SIZE_H
#define PLATFORM_COMMON_OUTPUT_SIZE_H

#include "media_limits.h"

namespace decodesize {

struct OutputSize {
  int openWidth = 0;  // from the open record; constant after open
  int openHeight = 0;
  int nativeWidth = 0;  // the stream's, from its last picture; 0 before one
  int nativeHeight = 0;
  int targetWidth = 0;  // asked for by the codec; 0: the stream's own size
  int targetHeight = 0;

  // The size the context reports: the requested one, else the stream's own
  // once a picture came, else the opener's.
  int reportedWidth() const {
    if (targetWidth > 0) return targetWidth;
    return nativeWidth > 0 ? nativeWidth : openWidth;
  }
  int reportedHeight() const {
    if (targetWidth > 0) return targetHeight;
    return nativeWidth > 0 ? nativeHeight : openHeight;
  }

  // A size request: a width or height of 0 or less goes back to the stream's
  // own size. False, changing nothing, for a size no layer accepts.
  bool request(int width, int height) {
    if (width <= 0 || height <= 0) {
      targetWidth = targetHeight = 0;
      return true;
    }
    if (!media::validPictureSize(width, height)) return false;
    targetWidth = width;
    targetHeight = height;
    return true;
  }
};

}  // namespace decodesize

#endif
