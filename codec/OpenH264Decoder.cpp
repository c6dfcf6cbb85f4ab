/*
 * Decodes H.264 through the OpenH264 back end and copies each finished picture into one contiguous
 * planar 4:2:0 buffer. init opens the back end while holding lock and gives the context to handle,
 * and destroy releases it by resetting handle. decode and drain both check the handle and their
 * arguments, then pass any picture to copyPicture. copyPicture checks the size and plane
 * descriptions before it writes anything. Its target is the caller's buffer when *output is set, a
 * pooled block when usingBufferPool is set, and a new malloc'd block otherwise; every failure
 * returns -1 with the reason in lastError_.
 */
#include "OpenH264Decoder.h"

#include <cstdlib>
#include <cstring>

#include "BufferProvider.h"
#include "DecodeGuards.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "media_limits.h"

namespace {

// Where Y, U and V start in the contiguous planar 4:2:0 layout of a w x h
// picture, and (last) where it ends: chroma planes are ceil(w/2) x ceil(h/2),
// so the end is media::yuv420Size(w, h). For even sizes U is at w*h and V at
// 5*w*h/4.
struct PlaneBases {
  int64_t at[4];
};

// For an odd 5x3 picture the luma size is 15 and each chroma plane is 3x2, so the total is 27. U
// then starts at 15 and V at 15 + (27 - 15) / 2 = 21.
PlaneBases planarLayout(int64_t w, int64_t h) {
  const int64_t luma = w * h;
  const int64_t total = media::yuv420Size(w, h);
  return PlaneBases{{0, luma, luma + (total - luma) / 2, total}};
}

// True when every plane's rows fit its slot of the layout.
bool planesFit(const H264DecoderContext* ctx, const PlaneBases& bases) {
  // The copy loop trusts these plane descriptions, so each one is checked here. The stride must be
  // at least bytesPerRow, so every source row holds a full row to read.
  for (int i = 0; i < 3; ++i) {
    const H264PlaneDesc& plane = ctx->planes[i];
    if (plane.data == nullptr || plane.rows < 0 || plane.bytesPerRow < 0 ||
        plane.stride < plane.bytesPerRow) {
      return false;
    }
    // The product is taken in int64_t so a large rows or bytesPerRow cannot overflow. For 5x3,
    // plane 0 has 3 rows of 5 bytes, which exactly fills its 15-byte slot.
    if (int64_t{plane.rows} * plane.bytesPerRow > bases.at[i + 1] - bases.at[i]) return false;
  }
  return true;
}

}  // namespace

OpenH264Decoder::OpenH264Decoder(std::string name, CodecArea area)
    : AbstractDecoder(std::move(name), kFamilyOpenH264, MUTEX_OPENH264, std::move(area)) {}

void OpenH264Decoder::init(DecodeOpenStruct* open) {
  if (open == nullptr) throw DecoderException("Can not open openh264 decoder ");
  debugEnabled = open->debug != 0;
  H264DecoderContext* ctx = nullptr;
  {
    LockScope held(lock);
    ctx = _openh264_init_decoder(*open);
  }
  if (ctx == nullptr) throw DecoderException("Can not open openh264 decoder ");
  handle = adoptBackEnd<H264DecoderContext, _openh264_close_decoder>(ctx, lock);
  slogger_log(&ctx->log, SLOG_TRACE, "Decoder initialized, pointer %lu\n",
              reinterpret_cast<unsigned long>(ctx));
}

void OpenH264Decoder::destroy() { handle.reset(); }

int OpenH264Decoder::decode(void* data, int offset, int size, long pts,
                            DecodeResultStruct* result, void** output, int, int, int) {
  // Cleared first so that a call that succeeds never reports an earlier failure.
  lastError_.clear();
  H264DecoderContext* ctx = backEnd<H264DecoderContext>(handle);
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  // A non-empty string from checkInput means the range at data + offset was refused, and nothing
  // reaches the back end.
  lastError_ = decodeguard::checkInput(shmArea, getShmAreaSize(), data, offset, size);
  if (!lastError_.empty()) {
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
    return -1;
  }

  slogger_log(&ctx->log, SLOG_TRACE, "Decoding started with data size %d\n", size);
  int gotPicture = 0;
  const int rc =
      _openh264_decode(ctx, static_cast<const unsigned char*>(data) + offset, size, &gotPicture, pts);
  // Only one back-end code gets a message here. Any other call that yields no picture returns -1
  // with lastError_ left empty.
  if (!gotPicture) {
    if (rc == H264DEC_REFUSED_WHILE_DRAINING) lastError_ = decodeguard::kDrainingRefusal;
    return -1;
  }
  return copyPicture(ctx, result, output);
}

int OpenH264Decoder::drain(DecodeResultStruct* result, void** output) {
  lastError_.clear();
  H264DecoderContext* ctx = backEnd<H264DecoderContext>(handle);
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  slogger_log(&ctx->log, SLOG_TRACE, "Draining the end of the stream\n");
  int gotPicture = 0;
  // A negative result means a held picture was lost. A result of zero or more with no picture just
  // means nothing is left, and returns -1 with lastError_ empty.
  if (_openh264_drain(ctx, &gotPicture) < 0) {
    lastError_ = "The decoder lost a held picture at the end of the stream";
    return -1;
  }
  if (!gotPicture) return -1;
  return copyPicture(ctx, result, output);
}

int OpenH264Decoder::copyPicture(H264DecoderContext* ctx, DecodeResultStruct* result,
                                 void** output) {
  const int w = ctx->width;
  const int h = ctx->height;
  const bool validSize = media::validPictureSize(w, h);
  // An invalid size is replaced by 0x0, so the layout and the logged size never come from
  // unchecked dimensions.
  const PlaneBases bases = planarLayout(validSize ? w : 0, validSize ? h : 0);
  const int outputSize = static_cast<int>(bases.at[3]);
  slogger_log(&ctx->log, SLOG_TRACE, "Got picture, output_buff size %d\n", outputSize);
  if (!validSize || !planesFit(ctx, bases)) {
    lastError_ = "Decoded picture " + std::to_string(w) + "x" + std::to_string(h) +
                 " does not fit a planar 4:2:0 layout";
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
    return -1;
  }

  unsigned char* dst = nullptr;
  YUVFrameBuffer* lease = nullptr;
  // A caller buffer comes first and is checked against outputSize and the picture size. The pool
  // is used only when the caller gave no buffer.
  if (*output != nullptr) {
    lastError_ = decodeguard::checkOutput(shmArea, getShmAreaSize(), *output, outputSize, w, h);
    if (!lastError_.empty()) {
      slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
      return -1;
    }
    dst = static_cast<unsigned char*>(*output);
  } else if (usingBufferPool) {
    lease = BufferProvider::getInstance()->getYUVBuffer(w, h);
    // A lease smaller than outputSize goes straight back to the pool.
    if (lease == nullptr || lease->data == nullptr || lease->size < outputSize) {
      // Never write through a missing or short block.
      if (lease != nullptr) BufferProvider::getInstance()->returnYUVBuffer(lease);
      lastError_ = "The frame pool gave no buffer for " + std::to_string(w) + "x" +
                   std::to_string(h);
      slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
      return -1;
    }
    dst = lease->data;
  } else {
    dst = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(outputSize)));
    if (dst == nullptr) {
      lastError_ = "Out of memory for a " + std::to_string(outputSize) + "-byte picture";
      return -1;
    }
  }

  // Row by row, dropping the back end's stride padding.
  for (int i = 0; i < 3; ++i) {
    const H264PlaneDesc& plane = ctx->planes[i];
    // Each row lands at bases.at[i] + r * bytesPerRow, which packs the rows together. planesFit
    // already showed that they end inside the plane's slot.
    for (int r = 0; r < plane.rows; ++r) {
      std::memcpy(dst + bases.at[i] + static_cast<size_t>(r) * plane.bytesPerRow,
                  plane.data + static_cast<size_t>(r) * plane.stride,
                  static_cast<size_t>(plane.bytesPerRow));
    }
  }

  // A pooled block goes back through result->poolBuffer and *output stays null. A buffer the
  // caller supplied is left as it was.
  if (lease != nullptr) {
    result->poolBuffer = lease;
  } else if (*output == nullptr) {
    *output = dst;  // the caller owns it now and frees it with free()
  }
  result->size = outputSize;
  // The time stamp comes from the back end's context, not from the pts passed in.
  result->timestamp = ctx->timestamp;
  result->width = w;
  result->height = h;
  return 0;
}

// Does nothing until the decoder is open; otherwise the back end is changed while lock is held.
void OpenH264Decoder::setResolution(int width, int height) {
  H264DecoderContext* ctx = backEnd<H264DecoderContext>(handle);
  if (ctx == nullptr) return;
  LockScope held(lock);
  _openh264_setVideoResolution(ctx, width, height);
}

// Returns 0x0 before init succeeds and after destroy.
std::pair<int, int> OpenH264Decoder::getVideoResolution() {
  const H264DecoderContext* ctx = backEnd<H264DecoderContext>(handle);
  if (ctx == nullptr) return {0, 0};
  return {ctx->width, ctx->height};
}

void OpenH264Decoder::setExtraDataBuffer(void* data, int size) {
  H264DecoderContext* ctx = backEnd<H264DecoderContext>(handle);
  if (ctx == nullptr) return;
  LockScope held(lock);
  _openh264_setExtraData(ctx, static_cast<const unsigned char*>(data), size);
}
