/*
 * Encodes I420 pictures to H.264 with OpenH264 and returns the NAL units as fragments without
 * start codes. init opens the back end while holding lock and records gopSize. encode checks the
 * picture and points the back end's source picture at the caller's planes, or at a scaled copy
 * when the size differs and scaleToConfigured is set. It then flags a key frame when one is due,
 * runs the encoder and builds a fragment array over the layer buffers. frameCount counts the calls
 * that produce a result and drives the key frame schedule. freeOpenH264Result releases only the
 * entry array, because the bytes stay in the back end.
 */
#include "OpenH264Encoder.h"

#include <cstdlib>
#include <memory>

#include "EncoderInput.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "NalSend.h"
#include "annexb.h"
#include "h264enc_layer.h"
#include "planescale.h"
#include "slogger.h"

namespace {

// Frees the scaled picture with free() on every return path out of encode, including the failures
// after the allocation.
struct FreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};
using MallocBytes = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace

OpenH264Encoder::OpenH264Encoder(std::string name, CodecArea area)
    : AbstractEncoder(std::move(name), kFamilyOpenH264, MUTEX_OPENH264, std::move(area)) {}

void OpenH264Encoder::init(EncodeOpenStruct* open) {
  // A null open changes nothing, not even gopSize.
  if (open == nullptr) return;
  debugEnabled = open->debug;
  H264EncoderContext* ctx = nullptr;
  {
    LockScope scope(lock);
    ctx = _openh264_init_encoder(*open);
  }
  if (ctx != nullptr) {
    handle = adoptBackEnd<H264EncoderContext, _openh264_close_encoder>(ctx, lock);
    ctx->mutex = lock->getUnderlyingMutex();
    slogger_log(&ctx->log, SLOG_TRACE, "Encoder initialized, pointer %lu\n",
                reinterpret_cast<unsigned long>(ctx));
  } else {
    handle.reset();
  }
  // gopSize is taken from open even when the back end did not open.
  gopSize = open->gopSize;
}

void OpenH264Encoder::destroy() {
  if (handle == nullptr) return;
  H264EncoderContext* ctx = backEnd<H264EncoderContext>(handle);
  // ctx is logged before handle.reset, after which it must not be used.
  slogger_log(&ctx->log, SLOG_TRACE, "Encoder closed, pointer %lu\n",
              reinterpret_cast<unsigned long>(ctx));
  handle.reset();
}

void OpenH264Encoder::setResolution(int width, int height) {
  // Does nothing when the encoder is not open.
  if (handle == nullptr) return;
  _openh264_setVideoResolutions(backEnd<H264EncoderContext>(handle), width, height);
}

void OpenH264Encoder::encode(unsigned char* data, int offset, int size, long pts, int width,
                             int height, int picType, EncodeResult* result, void* /*extra*/) {
  lastError_.clear();
  if (result == nullptr) return;
  if (handle == nullptr) {
    lastError_ = "The encoder is not open";
    return;
  }
  H264EncoderContext* ctx = backEnd<H264EncoderContext>(handle);

  std::string refusal = checkPicture(shmArea, getShmAreaSize(), data, offset, size, width, height);
  // The even-size check runs only when checkPicture accepts the picture, so the reason from
  // checkPicture wins.
  if (refusal.empty() && (width % 2 != 0 || height % 2 != 0)) {
    refusal = "OpenH264 needs an even picture size, not " + std::to_string(width) + "x" +
              std::to_string(height);
  }
  if (!refusal.empty()) {
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", refusal.c_str());
    lastError_ = refusal;
    return;
  }

  // Besides the encoder's own schedule, a caller asks for a key frame with
  // picType 1 when a receiver lost pictures: until one comes its video stays
  // broken, so the request is honoured at once.
  const bool keyFrameDue = gopSize == 0 || frameCount % gopSize == 0 || picType == 1;

  SSourcePicture* picture = ctx->sourcePicture;
  unsigned char* y = data + offset;
  // The planes are packed: for 640x480, U starts at 307200 and V at 307200 + 76800 = 384000.
  unsigned char* u = y + width * height;
  unsigned char* v = u + (width * height >> 2);
  picture->iColorFormat = videoFormatI420;
  picture->iStride[0] = width;
  picture->iStride[1] = width >> 1;
  picture->iStride[2] = width >> 1;
  picture->iStride[3] = 0;
  picture->pData[0] = y;
  picture->pData[1] = u;
  picture->pData[2] = v;
  picture->pData[3] = nullptr;
  picture->iPicWidth = width;
  picture->iPicHeight = height;
  picture->uiTimeStamp = pts;

  MallocBytes scaled;
  // Only a size that differs from the configured one either scales the picture or reconfigures the
  // encoder.
  if (width != ctx->width || height != ctx->height) {
    if (ctx->scaleToConfigured) {
      ScalePicture src{y, size, width, height};
      ScalePicture dst{nullptr, 0, ctx->width, ctx->height};
      if (scale_allocate_buffer(&dst) < 0) {
        slogger_log(&ctx->log, SLOG_ERROR,
                    "Failed to allocate picture for scaling, src %dx%d dst %dx%d\n", width, height,
                    ctx->width, ctx->height);
        lastError_ = "Failed to allocate picture for scaling";
        return;
      }
      scaled.reset(dst.data);
      if (scale_yuv_frame(&src, &dst) < 0) {
        slogger_log(&ctx->log, SLOG_ERROR, "Failed to scale picture from %dx%d to %dx%d\n", width,
                    height, ctx->width, ctx->height);
        lastError_ = "Failed to scale picture";
        return;
      }
      slogger_log(&ctx->log, SLOG_TRACE, "Scaled picture from %d x %d to %d x %d\n", width, height,
                  ctx->width, ctx->height);
      const int cw = ctx->width;
      const int ch = ctx->height;
      picture->pData[0] = dst.data;
      picture->pData[1] = dst.data + cw * ch;
      // The planes are laid out for the configured size, because dst was allocated at that size.
      picture->pData[2] = dst.data + cw * ch + (cw * ch >> 2);
      picture->iStride[0] = cw;
      picture->iStride[1] = cw >> 1;
      picture->iStride[2] = cw >> 1;
      picture->iPicWidth = cw;
      picture->iPicHeight = ch;
    } else {
      slogger_log(&ctx->log, SLOG_TRACE, "Change video resolution to %d x %d\n", width, height);
      // Without scaling, the back end is switched to the incoming size instead.
      _openh264_setVideoResolutions(ctx, width, height);
    }
  }

  if (keyFrameDue) ctx->forceKeyFrame = 1;

  slogger_log(&ctx->log, SLOG_TRACE, "Encoding started with data size %d\n", size);
  int gotFrame = -1;
  const int ret = _openh264_encode(ctx, ctx->bsInfo, &gotFrame);
  // The planes point into the caller's memory (or the scaled copy freed below).
  picture->pData[0] = picture->pData[1] = picture->pData[2] = nullptr;
  // A refused picture returns before frameCount changes, so the key frame schedule does not move.
  if (ret == -1) {
    slogger_log(&ctx->log, SLOG_ERROR, "encode result -1\n");
    lastError_ = "The encoder refused the picture";
    return;
  }

  EncoderResultFragments fragments{0, nullptr};
  const SFrameBSInfo* info = ctx->bsInfo;
  if (gotFrame != 0) {
    // When no NAL units are produced, entries stays null and count stays 0, giving an empty
    // result.
    int units = 0;
    for (int i = 0; i < info->iLayerNum; ++i) units += info->sLayerInfo[i].iNalCount;
    if (units > 0) {
      fragments.entries = static_cast<FragmentEntry*>(malloc(sizeof(FragmentEntry) * units));
      if (fragments.entries == nullptr) {
        slogger_log(&ctx->log, SLOG_ERROR, "Can not allocate memory for EncoderResultFragments\n");
        lastError_ = "Can not allocate the fragment list";
        return;
      }
    }
    slogger_log(&ctx->log, SLOG_TRACE, "Encoded layer num %d and nal units %d\n", info->iLayerNum,
                units);
    for (int i = 0; i < info->iLayerNum; ++i) {
      const SLayerBSInfo& layer = info->sLayerInfo[i];
      int consumed = 0;
      for (int j = 0; j < layer.iNalCount; ++j) {
        const int length = layer.pNalLengthInByte[j];
        // NAL units lie back to back in pBsBuf. With lengths 20 and 8 and four-byte prefixes, the
        // fragments are 16 bytes at +4 and 4 bytes at +24.
        unsigned char* nal = layer.pBsBuf + consumed;
        // OpenH264 writes four-byte start codes; the length is read, not assumed.
        const int prefix =
            length > 0 ? static_cast<int>(annexb::startCodeLength(nal, static_cast<size_t>(length)))
                       : 0;
        fragments.entries[fragments.count].size = length - prefix;
        fragments.entries[fragments.count].data = nal + prefix;
        fragments.count += 1;
        consumed += length;
      }
    }
  }

  // Reached even when gotFrame is 0, so a call with no output still counts toward frameCount and
  // gets a release function.
  result->syncTime = info->uiTimeStamp;
  frameCount += 1;
  result->fragments = fragments;
  result->flags = 0;
  result->timestamp = pts;
  result->release = freeOpenH264Result;
}
