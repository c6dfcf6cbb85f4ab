#include "FFmpegDecoder.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>

#include "BufferProvider.h"
#include "DecodeGuards.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "media_limits.h"

namespace {

// Pool callbacks handed to the back end when the caller gives no buffer and
// the pool is on. The lease is the YUVFrameBuffer itself; its block holds
// media::yuv420Size(width, height) bytes, exactly what the back end writes.
// A block that does not (an unknown pixel format) is given back and the
// picture refused rather than written past the block's end.
unsigned char* leasePoolBuffer(void** slot, int width, int height, int pixFmt) {
  *slot = nullptr;
  YUVFrameBuffer* buffer =
      BufferProvider::getInstance()->getYUVBufferWithPixFmt(width, height, pixFmt);
  if (buffer == nullptr) return nullptr;
  if (buffer->data == nullptr || buffer->size < media::yuv420Size(width, height)) {
    BufferProvider::getInstance()->returnYUVBuffer(buffer);
    return nullptr;
  }
  *slot = buffer;
  return buffer->data;
}

void returnPoolBuffer(void* buffer) {
  BufferProvider::getInstance()->returnYUVBuffer(static_cast<YUVFrameBuffer*>(buffer));
}

// The caller's buffer, handed to the back end through the get-buffer
// callback so that the picture is written there directly: the one copy from
// the decoder's frame into the caller's buffer, with no intermediate block.
// The back end presets the callback's slot with this record (see
// libavdec_layer); a picture larger than `capacity` is refused unwritten.
struct Destination {
  unsigned char* data = nullptr;
  int64_t capacity = 0;  // bytes that may be written at data
  // A buffer of the caller's own holds width * height * 3 / 2 bytes of the
  // picture (the interface's promise); `capacity` is then not used.
  bool callerSized = false;
  int width = 0;         // of a refused picture
  int height = 0;
  int64_t needed = 0;
  bool refused = false;
};

unsigned char* destinationBuffer(void** slot, int width, int height, int) {
  auto* dest = static_cast<Destination*>(*slot);
  if (dest == nullptr) return nullptr;
  const int64_t needed = media::yuv420Size(width, height);
  const int64_t capacity =
      dest->callerSized ? int64_t{width} * height * 3 / 2 : dest->capacity;
  if (!media::validPictureSize(width, height) || needed > capacity) {
    dest->refused = true;
    dest->width = width;
    dest->height = height;
    dest->needed = needed;
    return nullptr;
  }
  return dest->data;
}

void keepDestination(void*) {}  // the caller's buffer is not ours to return

}  // namespace

FFmpegDecoder::FFmpegDecoder(std::string name, CodecArea area)
    : AbstractDecoder(std::move(name), kFamilyFFmpeg, MUTEX_FFMPEG, std::move(area)) {}

void FFmpegDecoder::init() {}

void FFmpegDecoder::init(DecodeOpenStruct* open) {
  if (open == nullptr) throw DecoderException("Can not open decoder");
  debugEnabled = open->debug != 0;
  AvDecoderContext* ctx = nullptr;
  {
    LockScope held(lock);
    ctx = init_decoder(*open);
  }
  if (ctx == nullptr) throw DecoderException("Can not open decoder");
  handle = adoptBackEnd<AvDecoderContext, close_decoder>(ctx, lock);
  // The back end may serialise its own work against the codecs with it.
  ctx->mutex = lock->getUnderlyingMutex();
  slogger_log(&ctx->log, SLOG_TRACE, "Decoder initialized, pointer %lu\n",
              reinterpret_cast<unsigned long>(ctx));
}

void FFmpegDecoder::destroy() { handle.reset(); }

int FFmpegDecoder::decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
                          void** output, int extra1, int extra2, int extra3) {
  lastError_.clear();
  AvDecoderContext* ctx = backEnd<AvDecoderContext>(handle);
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  lastError_ = decodeguard::checkInput(shmArea, getShmAreaSize(), data, offset, size);
  if (!lastError_.empty()) {
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
    return -1;
  }
  slogger_log(&ctx->log, SLOG_TRACE, "Decoding started with data size %d\n", size);
  const unsigned char* input = static_cast<const unsigned char*>(data) + offset;
  const int rc = deliver(ctx, result, output, pts, [&](int* gotPicture) {
    return decodeFrame(ctx, input, size, gotPicture, pts, extra1, extra2, extra3);
  });
  if (rc == AVERROR_EOF && lastError_.empty()) {
    lastError_ = decodeguard::kDrainingRefusal;
  }
  return rc < 0 ? -1 : rc;
}

int FFmpegDecoder::drain(DecodeResultStruct* result, void** output) {
  lastError_.clear();
  AvDecoderContext* ctx = backEnd<AvDecoderContext>(handle);
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  slogger_log(&ctx->log, SLOG_TRACE, "Draining the end of the stream\n");
  const int rc = deliver(ctx, result, output, 0,
                         [ctx](int* gotPicture) { return drainFrame(ctx, gotPicture); });
  if (rc < -1 && lastError_.empty()) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, reason, sizeof(reason));
    lastError_ = std::string("The decoder failed at the end of the stream: ") + reason;
  }
  return rc < 0 ? -1 : rc;
}

int FFmpegDecoder::deliver(AvDecoderContext* ctx, DecodeResultStruct* result, void** output,
                           long fallbackPts, const std::function<int(int*)>& produce) {
  const bool pooled = *output == nullptr && usingBufferPool;
  const bool direct = *output != nullptr;
  Destination dest;
  if (pooled) {
    ctx->getBuffer = leasePoolBuffer;
    ctx->returnBuffer = returnPoolBuffer;
    ctx->poolBuffer = nullptr;
    ctx->usePool = 1;
  } else if (direct) {
    dest.data = static_cast<unsigned char*>(*output);
    // Inside the area only what is left of it; a buffer of the caller's own
    // holds width * height * 3 / 2 bytes, so an odd-sized picture, which
    // needs more, is refused rather than written past its end.
    dest.callerSized = !decodeguard::pointsInto(shmArea, getShmAreaSize(), *output);
    dest.capacity = dest.callerSized ? 0 : getShmAreaSize() - (dest.data - shmArea);
    ctx->getBuffer = destinationBuffer;
    ctx->returnBuffer = keepDestination;
    ctx->poolBuffer = &dest;
    ctx->usePool = 1;
  } else {
    ctx->usePool = 0;
  }

  int gotPicture = 0;
  const int rc = produce(&gotPicture);
  if (direct) ctx->poolBuffer = nullptr;  // `dest` ends with this call

  if (dest.refused) {
    // A picture that would run past the end of the area is refused, not cut.
    lastError_ = decodeguard::checkOutput(shmArea, getShmAreaSize(), *output, dest.needed, dest.width, dest.height);
    if (lastError_.empty()) {
      lastError_ = "Decoded picture of " + std::to_string(dest.needed) + " bytes does not fit";
    }
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", lastError_.c_str());
    return -1;
  }
  bool failed = false;
  if (rc <= 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "decode result %d\n", rc);
    failed = true;
  } else if (gotPicture && ctx->outputSize == 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "empty decoder output buffer\n");
    failed = true;
  }
  if (failed) return rc < 0 ? rc : -1;
  if (!gotPicture) {
    slogger_log(&ctx->log, SLOG_TRACE, "Decoder did not produce any frames\n");
    return -1;
  }
  slogger_log(&ctx->log, SLOG_TRACE, "Got picture, output_buff size %d\n", ctx->outputSize);

  result->size = ctx->outputSize;
  if (direct) {
    // Already in the caller's buffer (written there through the callback).
    ctx->outputSize = 0;
  } else if (pooled) {
    result->poolBuffer = static_cast<YUVFrameBuffer*>(ctx->poolBuffer);
    ctx->outputSize = 0;
  } else {
    slogger_log(&ctx->log, SLOG_TRACE, "allocate out buffer %d\n", ctx->outputSize);
    *output = ctx->outputBuffer;  // the caller owns it now and frees it with free()
    ctx->outputSize = 0;
  }

  result->width = ctx->width;
  result->height = ctx->height;
  result->picType = ctx->frame != nullptr ? ctx->frame->pict_type : 0;
  // The picture's own time: with B-frames the picture that comes out is not
  // the one whose access unit went in, and the decoder carried its time along.
  result->timestamp =
      (ctx->frame != nullptr && ctx->frame->pts != AV_NOPTS_VALUE) ? ctx->frame->pts : fallbackPts;
  return rc;
}

void FFmpegDecoder::setResolution(int width, int height) {
  AvDecoderContext* ctx = backEnd<AvDecoderContext>(handle);
  if (ctx == nullptr) return;
  LockScope held(lock);
  setVideoResolution(ctx, width, height);
}

std::pair<int, int> FFmpegDecoder::getVideoResolution() {
  const AvDecoderContext* ctx = backEnd<AvDecoderContext>(handle);
  if (ctx == nullptr) return {0, 0};
  return {ctx->width, ctx->height};
}

void FFmpegDecoder::setExtraDataBuffer(void* data, int size) {
  AvDecoderContext* ctx = backEnd<AvDecoderContext>(handle);
  if (ctx == nullptr) return;
  LockScope held(lock);
  setExtraData(ctx, static_cast<const unsigned char*>(data), size);
}
