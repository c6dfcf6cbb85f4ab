// libh264enc_layer: real-time H.264 encoding with libopenh264.
//
// The encoder runs in OpenH264's camera real-time mode with one spatial and
// one temporal layer, no frame skipping (every picture gives a frame) and no
// periodic IDR of its own: key frames come only from the caller's
// force-key-frame flag (and from the first picture and every size change).
//
// How the open record's fields are used:
//   width, height        configured size
//   nominator/denominator frame rate; when either is 0, mpi as in
//                         libavenc_layer (30000 / (1001 * mpi)); else 30 fps
//   bitRate              target bits per second; 0: quality mode (no target)
//   profile, level       profile_idc / level_idc, 0: OpenH264 decides
//   sliceSize            largest slice in bytes (size-limited slicing)
//   sliceCount           slices per picture (when sliceSize is 0)
//   qMin, qMax           quantiser range (0-51)
//   resample             input of another size is scaled to the configured
//                         size (the codec does it; this layer only keeps the
//                         flag); resampleFmtOnly turns that off again
//   debug                trace lines of this layer
//   crf, mpi, threshold, trellis and gopSize have no OpenH264 counterpart here
//   (gopSize is the codec's key-frame schedule).
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "LockScope.h"
#include "h264enc_layer.h"

namespace {

// An encoder that InitializeExt accepted.
struct EncoderDeleter {
  void operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  }
};
using EncoderPtr = std::unique_ptr<ISVCEncoder, EncoderDeleter>;

// An encoder that was only created (never initialised).
struct CreatedEncoderDeleter {
  void operator()(ISVCEncoder* e) const { WelsDestroySVCEncoder(e); }
};
using CreatedEncoderPtr = std::unique_ptr<ISVCEncoder, CreatedEncoderDeleter>;

CreatedEncoderPtr createEncoder() {
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0) return nullptr;
  return CreatedEncoderPtr(raw);
}

constexpr int kMaxSide = 4096;  // OpenH264 refuses more

bool validSize(int width, int height) {
  return width >= 16 && height >= 16 && width <= kMaxSide && height <= kMaxSide &&
         width % 2 == 0 && height % 2 == 0;
}

float frameRate(const EncodeOpenStruct& open) {
  if (open.nominator > 0 && open.denominator > 0) {
    return static_cast<float>(open.nominator) / static_cast<float>(open.denominator);
  }
  if (open.mpi > 0) return 30000.0f / (1001.0f * static_cast<float>(std::min(open.mpi, 1000)));
  return 30.0f;
}

}  // namespace

// Back-end state behind H264EncoderContext::priv; used by one thread at a time.
struct H264EncoderPrivate {
  EncoderPtr encoder;
  SEncParamExt params{};       // as last applied
  SSourcePicture picture{};    // published as ctx->sourcePicture
  SFrameBSInfo info{};         // published as ctx->bsInfo
  long long nextTimestamp = 0; // the encoder's own clock in milliseconds
  float frameRate = 30.0f;
};

namespace {

EncoderPtr openEncoder(const SEncParamExt& params, SLogSlot* log) {
  CreatedEncoderPtr created = createEncoder();
  if (!created) {
    slogger_log(log, SLOG_ERROR, "Can not create an OpenH264 encoder\n");
    return nullptr;
  }
  int traceLevel = WELS_LOG_QUIET;
  created->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  const int ret = created->InitializeExt(&params);
  if (ret != cmResultSuccess) {
    slogger_log(log, SLOG_ERROR, "Can not initialise the OpenH264 encoder at %dx%d (error %d)\n",
                params.iPicWidth, params.iPicHeight, ret);
    return nullptr;
  }
  EncoderPtr encoder(created.release());
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return encoder;
}

void setSize(SEncParamExt* params, int width, int height) {
  params->iPicWidth = width;
  params->iPicHeight = height;
  params->sSpatialLayers[0].iVideoWidth = width;
  params->sSpatialLayers[0].iVideoHeight = height;
}

}  // namespace

extern "C" H264EncoderContext* _openh264_init_encoder(EncodeOpenStruct open) {
  SLogSlot log{};
  slogger_init_slot(&log, "h264enc", open.debug ? 1 : 0);
  if (!validSize(open.width, open.height)) {
    slogger_log(&log, SLOG_ERROR, "Invalid picture size %dx%d\n", open.width, open.height);
    return nullptr;
  }

  auto priv = std::make_unique<H264EncoderPrivate>();
  SEncParamExt& p = priv->params;
  {
    // The library's defaults are the starting point; only an encoder has them.
    CreatedEncoderPtr probe = createEncoder();
    if (!probe) {
      slogger_log(&log, SLOG_ERROR, "Can not create an OpenH264 encoder\n");
      return nullptr;
    }
    probe->GetDefaultParams(&p);
  }

  priv->frameRate = frameRate(open);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.fMaxFrameRate = priv->frameRate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 0;
  p.bEnableFrameSkip = false;
  p.iMultipleThreadIdc = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  if (open.bitRate > 0) {
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = open.bitRate;
    p.sSpatialLayers[0].iSpatialBitrate = open.bitRate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  } else {
    p.iRCMode = RC_QUALITY_MODE;
  }
  if (open.qMin > 0) p.iMinQp = std::clamp(open.qMin, 0, 51);
  if (open.qMax > 0) p.iMaxQp = std::clamp(open.qMax, 0, 51);
  if (open.qMin > 0 && open.qMax > 0 && p.iMinQp > p.iMaxQp) std::swap(p.iMinQp, p.iMaxQp);
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.fFrameRate = priv->frameRate;
  if (open.profile > 0) layer.uiProfileIdc = static_cast<EProfileIdc>(open.profile);
  if (open.level > 0) layer.uiLevelIdc = static_cast<ELevelIdc>(open.level);
  if (open.sliceSize > 0) {
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    layer.sSliceArgument.uiSliceSizeConstraint = static_cast<unsigned>(open.sliceSize);
    p.uiMaxNalSize = static_cast<unsigned>(open.sliceSize);
  } else if (open.sliceCount > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(std::min(open.sliceCount, 35));
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  setSize(&p, open.width, open.height);

  priv->encoder = openEncoder(p, &log);
  if (!priv->encoder) return nullptr;

  auto ctx = std::make_unique<H264EncoderContext>();
  ctx->width = open.width;
  ctx->height = open.height;
  ctx->scaleToConfigured = open.resample && !open.resampleFmtOnly;
  ctx->sourcePicture = &priv->picture;
  ctx->bsInfo = &priv->info;
  ctx->forceKeyFrame = 0;
  ctx->log = log;
  ctx->mutex = nullptr;
  slogger_log(&ctx->log, SLOG_TRACE, "OpenH264 encoder opened at %dx%d, %.2f fps, %d bit/s\n",
              open.width, open.height, static_cast<double>(priv->frameRate), open.bitRate);
  ctx->priv = priv.release();
  return ctx.release();
}

extern "C" int _openh264_encode(H264EncoderContext* ctx, SFrameBSInfo* info, int* gotFrame) {
  if (ctx == nullptr || ctx->priv == nullptr || info == nullptr) return -1;
  H264EncoderPrivate& p = *ctx->priv;
  SSourcePicture& picture = p.picture;
  if (picture.pData[0] == nullptr || picture.pData[1] == nullptr || picture.pData[2] == nullptr ||
      picture.iPicWidth != p.params.iPicWidth || picture.iPicHeight != p.params.iPicHeight ||
      picture.iColorFormat != videoFormatI420) {
    slogger_log(&ctx->log, SLOG_ERROR,
                "Source picture %dx%d does not match the encoder's %dx%d I420\n",
                picture.iPicWidth, picture.iPicHeight, p.params.iPicWidth, p.params.iPicHeight);
    return -1;
  }

  if (ctx->forceKeyFrame != 0) {
    p.encoder->ForceIntraFrame(true);
    ctx->forceKeyFrame = 0;
  }

  // OpenH264 counts time stamps in milliseconds for its rate control; it gets
  // its own steady clock and the caller's time stamp goes back on the output.
  const long long callerTimestamp = picture.uiTimeStamp;
  picture.uiTimeStamp = p.nextTimestamp;
  p.nextTimestamp += static_cast<long long>(1000.0f / p.frameRate);
  std::memset(info, 0, sizeof(*info));
  const int ret = p.encoder->EncodeFrame(&picture, info);
  picture.uiTimeStamp = callerTimestamp;
  info->uiTimeStamp = callerTimestamp;
  if (ret != cmResultSuccess || info->eFrameType == videoFrameTypeInvalid) {
    slogger_log(&ctx->log, SLOG_ERROR, "OpenH264 encoding failed (error %d)\n", ret);
    return -1;
  }
  if (gotFrame != nullptr) *gotFrame = info->eFrameType == videoFrameTypeSkip ? 0 : 1;
  return 0;
}

extern "C" void _openh264_setVideoResolutions(H264EncoderContext* ctx, int width, int height) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  if (!validSize(width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Invalid resolution %dx%d ignored\n", width, height);
    return;
  }
  H264EncoderPrivate& p = *ctx->priv;
  if (width == p.params.iPicWidth && height == p.params.iPicHeight) return;

  LockScope guard(static_cast<pthread_mutex_t*>(ctx->mutex));
  SEncParamExt params = p.params;
  setSize(&params, width, height);
  // A fresh encoder: the new size starts with parameter sets and an IDR.
  EncoderPtr fresh = openEncoder(params, &ctx->log);
  if (!fresh) {
    slogger_log(&ctx->log, SLOG_ERROR, "Can not change resolution to %dx%d, keeping %dx%d\n",
                width, height, p.params.iPicWidth, p.params.iPicHeight);
    return;
  }
  p.encoder = std::move(fresh);
  p.params = params;
  ctx->width = width;
  ctx->height = height;
  slogger_log(&ctx->log, SLOG_TRACE, "Encoder reconfigured to %dx%d\n", width, height);
}

extern "C" void _openh264_close_encoder(H264EncoderContext* ctx) {
  if (ctx == nullptr) return;
  delete ctx->priv;
  delete ctx;
}
