// The libswscale conversion the decode layers share: a picture of one size,
// layout and range to limited-range planar YUV 4:2:0 of the requested size.
// Pictures carry no range past the decode layers and every encoder takes
// limited range, so full-range input is compressed to it here.
#ifndef PLATFORM_COMMON_PICTURE_SCALER_H
#define PLATFORM_COMMON_PICTURE_SCALER_H

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_ptr.h"

namespace picscale {

// What a scaler converts: the source's size, layout format and range, and
// the output size.
struct ScalerKey {
  int sourceWidth = 0;
  int sourceHeight = 0;
  AVPixelFormat sourceFormat = AV_PIX_FMT_NONE;  // never a yuvj* format: see sourceFull
  bool sourceFull = false;                       // samples use 0..255
  int width = 0;
  int height = 0;
  bool operator==(const ScalerKey& o) const {
    return sourceWidth == o.sourceWidth && sourceHeight == o.sourceHeight &&
           sourceFormat == o.sourceFormat && sourceFull == o.sourceFull && width == o.width &&
           height == o.height;
  }
};

// A bicubic scaler for `key`, or null when libswscale refuses it. The range
// is given before the scaler is set up: libswscale picks a plain copy for
// same-size, same-format work at set-up, and that copy would ignore a range
// set afterwards.
inline ffmpeg::SwsPtr makeScaler(const ScalerKey& key) {
  ffmpeg::SwsPtr sws(sws_alloc_context());
  if (!sws) return nullptr;
  SwsContext* s = sws.get();
  const bool set = av_opt_set_int(s, "srcw", key.sourceWidth, 0) >= 0 &&
                   av_opt_set_int(s, "srch", key.sourceHeight, 0) >= 0 &&
                   av_opt_set_int(s, "src_format", key.sourceFormat, 0) >= 0 &&
                   av_opt_set_int(s, "src_range", key.sourceFull ? 1 : 0, 0) >= 0 &&
                   av_opt_set_int(s, "dstw", key.width, 0) >= 0 &&
                   av_opt_set_int(s, "dsth", key.height, 0) >= 0 &&
                   av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0 &&
                   av_opt_set_int(s, "dst_range", 0, 0) >= 0 &&
                   av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) >= 0;
  if (!set || sws_init_context(s, nullptr, nullptr) < 0) return nullptr;
  return sws;
}

// The scaler of the last key asked for, made again only when the key changes.
class CachedScaler {
 public:
  // Null when libswscale refuses the conversion.
  SwsContext* get(const ScalerKey& key) {
    if (!sws_ || !(key_ == key)) {
      sws_ = makeScaler(key);
      key_ = key;
    }
    return sws_.get();
  }

 private:
  ffmpeg::SwsPtr sws_;  // made for key_
  ScalerKey key_;
};

}  // namespace picscale

#endif
