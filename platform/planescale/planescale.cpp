// libplanescale: scales planar YUV 4:2:0 pictures with libswscale.
//
// A picture is one contiguous block: the luma plane (width x height), then
// the two chroma planes of ceil(width / 2) x ceil(height / 2), rows packed
// without padding.
#include "planescale.h"
#include "ffmpeg_ptr.h"
#include "media_limits.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using ffmpeg::SwsPtr;


// Bytes of a picture of this size, or -1 for a size that cannot be scaled.
int64_t pictureBytes(int32_t width, int32_t height) {
  if (!media::validPictureSize(width, height)) return -1;
  return media::yuv420Size(width, height);
}

bool describes(const ScalePicture* p) {
  if (p == nullptr || p->data == nullptr) return false;
  const int64_t needed = pictureBytes(p->width, p->height);
  return needed > 0 && p->size >= needed;
}

// Each calling thread keeps the scaler of its last size pair, so a stream of
// pictures of one size does not build a new scaler per picture.
thread_local SwsPtr cachedScaler;

}  // namespace

extern "C" int scale_allocate_buffer(ScalePicture* picture) {
  if (picture == nullptr) return -1;
  const int64_t needed = pictureBytes(picture->width, picture->height);
  if (needed <= 0 || needed > INT32_MAX) return -1;
  auto* data = static_cast<unsigned char*>(malloc(static_cast<size_t>(needed)));
  if (data == nullptr) return -1;
  picture->data = data;
  picture->size = static_cast<int32_t>(needed);
  return picture->size;
}

extern "C" int scale_yuv_frame(const ScalePicture* src, ScalePicture* dst) {
  if (!describes(src) || !describes(dst)) return -1;

  uint8_t* srcPlanes[4] = {nullptr};
  int srcStrides[4] = {0};
  uint8_t* dstPlanes[4] = {nullptr};
  int dstStrides[4] = {0};
  if (av_image_fill_arrays(srcPlanes, srcStrides, src->data, AV_PIX_FMT_YUV420P, src->width,
                           src->height, 1) < 0 ||
      av_image_fill_arrays(dstPlanes, dstStrides, dst->data, AV_PIX_FMT_YUV420P, dst->width,
                           dst->height, 1) < 0) {
    return -1;
  }

  SwsContext* sws = sws_getCachedContext(cachedScaler.release(), src->width, src->height,
                                         AV_PIX_FMT_YUV420P, dst->width, dst->height,
                                         AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                         nullptr);
  cachedScaler.reset(sws);
  if (sws == nullptr) return -1;
  const int rows = sws_scale(sws, srcPlanes, srcStrides, 0, src->height, dstPlanes, dstStrides);
  return rows > 0 ? 0 : -1;
}
