/*
 * Refuses a raw picture before an encoder back end reads it, returning the reason as text or an
 * empty string when the picture may be read. Checks run in order: a missing buffer, an invalid
 * picture size, a negative offset or size, too few bytes for the 4:2:0 planes, and last a picture
 * that starts inside the shared-memory area but runs past its end. A picture outside the area is
 * only checked for its size.
 */
#include "EncoderInput.h"

#include "media_limits.h"

std::string checkPicture(const unsigned char* area, int64_t areaSize, const unsigned char* data,
                         int offset, int size, int width, int height) {
  if (data == nullptr) return "No picture to encode";
  if (!media::validPictureSize(width, height)) {
    return "Invalid picture size " + std::to_string(width) + "x" + std::to_string(height);
  }
  const int64_t needed = media::yuv420Size(width, height);
  if (offset < 0 || size < 0) {
    return "Invalid picture place: offset " + std::to_string(offset) + " size " +
           std::to_string(size);
  }
  // A 640x480 picture in 4:2:0 needs 640*480*3/2 = 460800 bytes, so a smaller size is refused
  // here.
  if (size < needed) {
    return "Picture of " + std::to_string(size) + " bytes is too small for " +
           std::to_string(width) + "x" + std::to_string(height) + " YUV 4:2:0 (" +
           std::to_string(needed) + " bytes)";
  }
  if (area != nullptr && data >= area && data < area + areaSize) {
    // Computed in 64 bits so that pointer distance plus offset cannot overflow int. Example: data
    // at area+100, offset 500000, size 460800 gives start 500100 and end 960900, accepted in an
    // area of 1000000 bytes.
    const int64_t start = (data - area) + static_cast<int64_t>(offset);
    if (start + size > areaSize) {
      return "Picture out of bounds: offset " + std::to_string(start) + " size " +
             std::to_string(size) + " in an area of " + std::to_string(areaSize) + " bytes";
    }
  }
  return std::string();
}
