// libh264dec_layer: H.264 decoding with OpenH264 for OpenH264Decoder.
//
// Contract with the codec (see h264dec_layer.h for the context fields):
// - Each call decodes one access unit with DecodeFrameNoDelay, so a picture
//   comes out of the call that completes it, unless the stream reorders
//   (B-frames): then the decoder holds pictures back until their turn, and
//   _openh264_drain takes the last ones out with FlushFrame at the end.
// - Before an access unit with an IDR picture, the pictures the decoder still
//   holds are taken out (FlushFrame) and kept here, and handed out first, one
//   per call. OpenH264 (2.3) hands the last of them out wrong when the IDR
//   picture is decoded first: on a stream with three B-frames, the P picture
//   just before the first key-frame boundary came out at 20 dB against
//   libavcodec's, with the library driven directly as well. The number of
//   pictures held, and so each call's delay, stay as they were.
// - After a call that reports a picture, planes[0..2] describe Y, U and V of
//   it; they point into the decoder's own buffers (or this layer's scaling
//   buffer) and stay valid only until the next call on the context. Chroma
//   planes are (width + 1) / 2 by (height + 1) / 2.
// - Pictures are in limited range. OpenH264 does not report the range, so the
//   layer reads it from the sequence parameter sets that pass through it and
//   converts the pictures of a full-range stream with libswscale.
// - Input is Annex B. After an avcC record was handed in as configuration,
//   access units in length-prefixed form are rewritten to Annex B first.
// - All calls on one context come from one thread at a time; the codec's
//   family lock serialises open, close and reconfiguration.
#include "h264dec_layer.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <wels/codec_api.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "annexb.h"
#include "h264_sps.h"
#include "media_limits.h"
#include "nal_convert.h"
#include "output_size.h"
#include "picture_scaler.h"

namespace {

struct WelsDecoderDeleter {
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    WelsDestroyDecoder(d);
  }
};
using WelsDecoderPtr = std::unique_ptr<ISVCDecoder, WelsDecoderDeleter>;

constexpr int kMaxExtraData = 1 << 20;

}  // namespace

struct H264DecoderPrivate {
  // Constant after open.
  WelsDecoderPtr decoder;

  // Stream state.
  int nalLengthSize = 0;  // > 0 after an avcC record
  std::vector<uint8_t> converted;
  bool draining = false;  // the end of the stream was signalled; access units are refused

  // Output size, range and conversion.
  decodesize::OutputSize output;
  bool fullRange = false;  // the last sequence parameter set declared full-range samples
  picscale::CachedScaler scaler;
  std::vector<uint8_t> scaled;  // contiguous planar 4:2:0, limited range, at the output size

  // Pictures taken out of the decoder before an IDR picture, oldest first, as
  // the context described them (planes copied); handed out before anything
  // the decoder gives later. `current` holds the one the context describes.
  struct KeptPicture {
    std::vector<uint8_t> bytes;  // Y, U, V back to back, no padding
    int width = 0;
    int height = 0;
    int64_t timestamp = 0;
  };
  std::deque<KeptPicture> kept;
  KeptPicture current;
};

namespace {

void describePlanes(H264DecoderContext* ctx, unsigned char* y, unsigned char* u, unsigned char* v,
                    int width, int height, int lumaStride, int chromaStride) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  ctx->planes[0] = H264PlaneDesc{y, width, height, lumaStride};
  ctx->planes[1] = H264PlaneDesc{u, chromaWidth, chromaHeight, chromaStride};
  ctx->planes[2] = H264PlaneDesc{v, chromaWidth, chromaHeight, chromaStride};
  ctx->width = width;
  ctx->height = height;
}

// Converts the decoder's picture to the output size and limited range into
// p.scaled and describes that instead.
bool convertPicture(H264DecoderContext* ctx, H264DecoderPrivate& p, unsigned char* const src[3],
                    const int srcStride[2], int width, int height) {
  const int outWidth = p.output.targetWidth > 0 ? p.output.targetWidth : width;
  const int outHeight = p.output.targetWidth > 0 ? p.output.targetHeight : height;
  const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, outWidth, outHeight, 1);
  if (size <= 0) return false;
  p.scaled.resize(static_cast<size_t>(size));
  SwsContext* sws =
      p.scaler.get({width, height, AV_PIX_FMT_YUV420P, p.fullRange, outWidth, outHeight});
  if (sws == nullptr) return false;
  uint8_t* planes[4] = {nullptr};
  int strides[4] = {0};
  if (av_image_fill_arrays(planes, strides, p.scaled.data(), AV_PIX_FMT_YUV420P, outWidth,
                           outHeight, 1) < 0) {
    return false;
  }
  const uint8_t* const in[4] = {src[0], src[1], src[2], nullptr};
  const int inStrides[4] = {srcStride[0], srcStride[1], srcStride[1], 0};
  if (sws_scale(sws, in, inStrides, 0, height, planes, strides) <= 0) return false;
  describePlanes(ctx, planes[0], planes[1], planes[2], outWidth, outHeight, strides[0],
                 strides[1]);
  return true;
}

// Describes the picture the decoder handed out in `planes` / `info` as the
// context's output, converted where the requested size or the stream's range
// asks for it. False when there is no whole picture or it can not be
// described.
bool takePicture(H264DecoderContext* ctx, H264DecoderPrivate& p, unsigned char* planes[3],
                 const SBufferInfo& info) {
  if (info.iBufferStatus != 1 || planes[0] == nullptr || planes[1] == nullptr ||
      planes[2] == nullptr) {
    return false;
  }
  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  const int width = picture.iWidth;
  const int height = picture.iHeight;
  if (!media::validPictureSize(width, height)) return false;
  p.output.nativeWidth = width;
  p.output.nativeHeight = height;
  const bool scale = p.output.targetWidth > 0 &&
                     (p.output.targetWidth != width || p.output.targetHeight != height);
  if (scale || p.fullRange) {
    if (!convertPicture(ctx, p, planes, picture.iStride, width, height)) {
      slogger_log(&ctx->log, SLOG_ERROR, "can not convert %dx%d to %dx%d\n", width, height,
                  p.output.reportedWidth(), p.output.reportedHeight());
      return false;
    }
  } else {
    describePlanes(ctx, planes[0], planes[1], planes[2], width, height, picture.iStride[0],
                   picture.iStride[1]);
  }
  // The time stamp travels with the picture through the reordering.
  ctx->timestamp = static_cast<int64_t>(info.uiOutYuvTimeStamp);
  return true;
}

// Copies the picture the context describes, planes back to back.
H264DecoderPrivate::KeptPicture keepPicture(const H264DecoderContext* ctx) {
  H264DecoderPrivate::KeptPicture kept;
  kept.width = ctx->width;
  kept.height = ctx->height;
  kept.timestamp = ctx->timestamp;
  for (const H264PlaneDesc& plane : ctx->planes) {
    for (int row = 0; row < plane.rows; ++row) {
      const unsigned char* from = plane.data + static_cast<ptrdiff_t>(row) * plane.stride;
      kept.bytes.insert(kept.bytes.end(), from, from + plane.bytesPerRow);
    }
  }
  return kept;
}

// Describes the oldest kept picture as the context's output.
void handOutKept(H264DecoderContext* ctx, H264DecoderPrivate& p) {
  p.current = std::move(p.kept.front());
  p.kept.pop_front();
  const int w = p.current.width;
  const int h = p.current.height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  unsigned char* y = p.current.bytes.data();
  describePlanes(ctx, y, y + static_cast<size_t>(w) * h,
                 y + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch, w, h, w, cw);
  ctx->timestamp = p.current.timestamp;
}

// True when an Annex B access unit carries a slice of an IDR picture.
bool hasIdrSlice(const unsigned char* d, size_t n) {
  bool idr = false;
  annexb::forEachUnit(d, n, [&](const uint8_t* unit, size_t size) {
    idr = size > 0 && (unit[0] & 0x1f) == 5;
    return !idr;
  });
  return idr;
}

// Before an access unit with an IDR picture, takes every picture the decoder
// holds out of it, into p.kept.
void keepHeldPicturesBeforeIdr(H264DecoderContext* ctx, H264DecoderPrivate& p,
                               const unsigned char* unit, size_t size) {
  int remaining = 0;
  p.decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
  if (remaining <= 0 || !hasIdrSlice(unit, size)) return;
  for (; remaining > 0; --remaining) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    p.decoder->FlushFrame(planes, &info);
    if (!takePicture(ctx, p, planes, info)) {
      slogger_log(&ctx->log, SLOG_ERROR, "held picture lost before a key frame\n");
      continue;
    }
    p.kept.push_back(keepPicture(ctx));
  }
}

// Feeds bytes that carry no picture of their own (parameter sets).
void feedConfiguration(H264DecoderContext* ctx, const std::vector<uint8_t>& bytes) {
  ctx->priv->fullRange =
      h264sps::fullRangeAfter(bytes.data(), bytes.size(), ctx->priv->fullRange);
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  const DECODING_STATE state = ctx->priv->decoder->DecodeFrameNoDelay(
      bytes.data(), static_cast<int>(bytes.size()), planes, &info);
  if (state != dsErrorFree) {
    slogger_log(&ctx->log, SLOG_ERROR, "parameter sets refused (state 0x%x)\n",
                static_cast<unsigned>(state));
  }
}

void destroyContext(H264DecoderContext* ctx) {
  if (ctx == nullptr) return;
  delete ctx->priv;
  delete ctx;
}

}  // namespace

extern "C" H264DecoderContext* _openh264_init_decoder(DecodeOpenStruct open) {
  std::unique_ptr<H264DecoderContext, void (*)(H264DecoderContext*)> ctx(nullptr, destroyContext);
  try {
    ctx.reset(new H264DecoderContext{});
    slogger_init_slot(&ctx->log, "openh264dec", open.debug);
    // This back end speaks H.264 only; a null name means the caller did not say.
    if (open.codec != nullptr && std::strcmp(open.codec, "H264") != 0) {
      slogger_log(&ctx->log, SLOG_ERROR, "codec \"%s\" is not H.264\n", open.codec);
      return nullptr;
    }
    ctx->priv = new H264DecoderPrivate{};
    H264DecoderPrivate& p = *ctx->priv;
    p.output.openWidth = open.width;
    p.output.openHeight = open.height;
    ctx->width = open.width;
    ctx->height = open.height;

    ISVCDecoder* raw = nullptr;
    if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) {
      slogger_log(&ctx->log, SLOG_ERROR, "WelsCreateDecoder failed\n");
      return nullptr;
    }
    // Before Initialize: the deleter's Uninitialize is harmless on a fresh decoder.
    p.decoder.reset(raw);
    int traceLevel = open.debug ? WELS_LOG_WARNING : WELS_LOG_QUIET;
    p.decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &traceLevel);

    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // No concealment: a damaged picture is dropped rather than shown.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if (p.decoder->Initialize(&param) != 0) {
      slogger_log(&ctx->log, SLOG_ERROR, "OpenH264 decoder initialisation failed\n");
      return nullptr;
    }
    slogger_log(&ctx->log, SLOG_TRACE, "OpenH264 decoder opened\n");
    return ctx.release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" int _openh264_decode(H264DecoderContext* ctx, const unsigned char* data, int size,
                                int* gotPicture, int64_t pts) {
  if (gotPicture != nullptr) *gotPicture = 0;
  if (ctx == nullptr || ctx->priv == nullptr || gotPicture == nullptr) return -1;
  if (data == nullptr || size <= 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "empty access unit refused\n");
    return -1;
  }
  H264DecoderPrivate& p = *ctx->priv;
  if (p.draining) {
    slogger_log(&ctx->log, SLOG_ERROR, "access unit refused: the stream's end is being drained\n");
    return H264DEC_REFUSED_WHILE_DRAINING;
  }
  try {
    const unsigned char* input = data;
    int length = size;
    if (p.nalLengthSize > 0 && !nalconv::isAnnexB(input, static_cast<size_t>(length)) &&
        nalconv::lengthPrefixedToAnnexB(input, static_cast<size_t>(length), p.nalLengthSize,
                                        p.converted)) {
      input = p.converted.data();
      length = static_cast<int>(p.converted.size());
    }

    p.fullRange = h264sps::fullRangeAfter(input, static_cast<size_t>(length), p.fullRange);
    keepHeldPicturesBeforeIdr(ctx, p, input, static_cast<size_t>(length));
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    info.uiInBsTimeStamp = static_cast<unsigned long long>(pts);
    const DECODING_STATE state = p.decoder->DecodeFrameNoDelay(input, length, planes, &info);
    if (state != dsErrorFree) {
      slogger_log(&ctx->log, SLOG_TRACE, "decode state 0x%x\n", static_cast<unsigned>(state));
    }
    bool decoded = info.iBufferStatus == 1;
    if (decoded && !takePicture(ctx, p, planes, info)) {
      if (p.kept.empty()) return -1;
      decoded = false;
    }
    if (!p.kept.empty()) {
      // Kept pictures are older than the decoder's: the new one queues up.
      if (decoded) p.kept.push_back(keepPicture(ctx));
      handOutKept(ctx, p);
      decoded = true;
    }
    if (!decoded) return static_cast<int>(state);
    *gotPicture = 1;
    return static_cast<int>(state);
  } catch (...) {
    return -1;
  }
}

extern "C" int _openh264_drain(H264DecoderContext* ctx, int* gotPicture) {
  if (gotPicture != nullptr) *gotPicture = 0;
  if (ctx == nullptr || ctx->priv == nullptr || gotPicture == nullptr) return -1;
  H264DecoderPrivate& p = *ctx->priv;
  try {
    p.draining = true;
    if (!p.kept.empty()) {
      handOutKept(ctx, p);
      *gotPicture = 1;
      return 0;
    }
    int remaining = 0;
    p.decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining > 0) {
      unsigned char* planes[3] = {nullptr, nullptr, nullptr};
      SBufferInfo info;
      std::memset(&info, 0, sizeof(info));
      const DECODING_STATE state = p.decoder->FlushFrame(planes, &info);
      if (takePicture(ctx, p, planes, info)) {
        *gotPicture = 1;
        return 0;
      }
      slogger_log(&ctx->log, SLOG_ERROR, "held picture lost at the end of the stream (state 0x%x)\n",
                  static_cast<unsigned>(state));
    }
    // Nothing left, or an error: either way the client's drain ends here.
    p.draining = false;
    return remaining > 0 ? -1 : 0;
  } catch (...) {
    p.draining = false;
    return -1;
  }
}

extern "C" void _openh264_setExtraData(H264DecoderContext* ctx, const unsigned char* data,
                                       int size) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  if (data == nullptr || size <= 0 || size > kMaxExtraData) {
    slogger_log(&ctx->log, SLOG_ERROR, "configuration bytes refused (size %d)\n", size);
    return;
  }
  try {
    if (nalconv::isAvcC(data, static_cast<size_t>(size))) {
      std::vector<uint8_t> annexB;
      int nalLengthSize = 0;
      if (!nalconv::avcCToAnnexB(data, static_cast<size_t>(size), annexB, nalLengthSize)) {
        slogger_log(&ctx->log, SLOG_ERROR, "malformed avcC record refused\n");
        return;
      }
      feedConfiguration(ctx, annexB);
      ctx->priv->nalLengthSize = nalLengthSize;
    } else {
      feedConfiguration(ctx, std::vector<uint8_t>(data, data + size));
    }
  } catch (...) {
    slogger_log(&ctx->log, SLOG_ERROR, "out of memory setting configuration bytes\n");
  }
}

extern "C" void _openh264_setVideoResolution(H264DecoderContext* ctx, int width, int height) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  decodesize::OutputSize& output = ctx->priv->output;
  if (!output.request(width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "output size %dx%d refused\n", width, height);
    return;
  }
  ctx->width = output.reportedWidth();
  ctx->height = output.reportedHeight();
}

extern "C" void _openh264_close_decoder(H264DecoderContext* ctx) { destroyContext(ctx); }
