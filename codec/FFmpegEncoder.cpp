/*
 * Encodes raw planar YUV 4:2:0 pictures through the libavcodec layer behind the AbstractEncoder
 * interface. init() opens the back-end context under the family lock, hands it to `handle` and
 * gives the back end the underlying mutex. encode() checks the picture, points the context's
 * reusable frame at the caller's memory without copying, runs encode_internal, then splits the
 * packet into fragments in the way its codec needs. The result carries the fragments, the packet
 * when the fragments point into it, and freeFFMpegResult to release them.
 */
#include "FFmpegEncoder.h"

#include <iostream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "EncoderInput.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "NalSend.h"
#include "avenc_layer.h"
#include "ffmpeg_ptr.h"
#include "slogger.h"

namespace {

// FFmpeg's codec identifiers are part of the contract with the back end.
static_assert(AV_CODEC_ID_MPEG1VIDEO == 1, "codec id");
static_assert(AV_CODEC_ID_H263 == 4, "codec id");
static_assert(AV_CODEC_ID_H263P == 19, "codec id");
static_assert(AV_CODEC_ID_FLV1 == 21, "codec id");
static_assert(AV_CODEC_ID_H264 == 27, "codec id");
static_assert(AV_CODEC_ID_PNG == 61, "codec id");
static_assert(AV_CODEC_ID_VP8 == 139, "codec id");

}  // namespace

FFmpegEncoder::FFmpegEncoder(std::string name, CodecArea area)
    : AbstractEncoder(std::move(name), kFamilyFFmpeg, MUTEX_FFMPEG, std::move(area)) {}

void FFmpegEncoder::init() {}

void FFmpegEncoder::init(EncodeOpenStruct* open) {
  init();
  if (open == nullptr) throw EncoderException("Can not open encoder");
  debugEnabled = open->debug;
  std::cout << "Init new encoder with id " << name << std::endl;
  // av_log_set_level sets FFmpeg's log level for the whole process, so the encoder opened last
  // decides it for every codec.
  av_log_set_level(debugEnabled ? AV_LOG_DEBUG : AV_LOG_ERROR);  // 48 / 16

  AvEncoderContext* ctx = nullptr;
  {
    LockScope scope(lock);
    ctx = init_encoder(*open);
  }
  if (ctx == nullptr) throw EncoderException("Can not open encoder");
  handle = adoptBackEnd<AvEncoderContext, close_encoder>(ctx, lock);
  slogger_log(&ctx->log, SLOG_TRACE, "FFmpegEncoder initialized, pointer %lu\n",
              reinterpret_cast<unsigned long>(ctx));
  // Set after the context is adopted, so the back end gets the same mutex that guarded its
  // opening.
  ctx->mutex = lock->getUnderlyingMutex();
}

void FFmpegEncoder::destroy() {
  if (handle == nullptr) return;
  slogger_log(nullptr, SLOG_TRACE, "FFmpegInternalEncoder closed, pointer %lu\n",
              reinterpret_cast<unsigned long>(handle.get()));
  handle.reset();
}

void FFmpegEncoder::setResolution(int width, int height) {
  // Without a back end there is nothing to reconfigure.
  if (handle == nullptr) return;
  setVideoResolutions(backEnd<AvEncoderContext>(handle), width, height);
}

void FFmpegEncoder::encode(unsigned char* data, int offset, int size, long pts, int width,
                           int height, int picType, EncodeResult* result, void* /*extra*/) {
  lastError_.clear();
  if (result == nullptr) return;
  if (handle == nullptr) {
    lastError_ = "The encoder is not open";
    return;
  }
  AvEncoderContext* ctx = backEnd<AvEncoderContext>(handle);
  const std::string refusal = checkPicture(shmArea, getShmAreaSize(), data, offset, size, width, height);
  if (!refusal.empty()) {
    slogger_log(&ctx->log, SLOG_ERROR, "%s\n", refusal.c_str());
    lastError_ = refusal;
    return;
  }

  AVFrame* frame = ctx->frame;
  // Alignment 1 packs the planes with no padding: Y at data + offset, U after width*height bytes,
  // V after a further quarter of that. A zero or negative return means the planes could not be
  // laid out.
  const int filled = av_image_fill_arrays(frame->data, frame->linesize, data + offset,
                                          AV_PIX_FMT_YUV420P, width, height, 1);
  if (filled <= 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "Failed to fill av picture, error %d\n", filled);
    lastError_ = "Failed to fill av picture";
    return;
  }
  frame->pts = pts;
  // FFmpeg picture-type codes; anything else asks for nothing in particular.
  frame->pict_type = (picType >= AV_PICTURE_TYPE_NONE && picType <= AV_PICTURE_TYPE_BI)
                         ? static_cast<AVPictureType>(picType)
                         : AV_PICTURE_TYPE_NONE;
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;

  // The packet is freed on every early return unless ownership is released to the result below.
  ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!packet) {
    lastError_ = "Can not allocate a packet";
    return;
  }
  EncoderResultFragments fragments{0, nullptr};

  slogger_log(&ctx->log, SLOG_TRACE, "Encoding started with data size %d\n", size);
  int gotPacket = -1;
  const int ret = encode_internal(ctx, packet.get(), &gotPacket);
  // The planes point into the caller's memory; nothing may use them later.
  for (auto& plane : frame->data) plane = nullptr;
  // Only -1 is treated as a refusal here.
  if (ret == -1) {
    slogger_log(&ctx->log, SLOG_ERROR, "encode result -1\n");
    lastError_ = "The encoder refused the picture";
    return;
  }
  slogger_log(&ctx->log, SLOG_TRACE, "Encoded result length %d\n", packet->size);

  // Fragments are built only when a packet with bytes came out; otherwise the result below carries
  // none.
  if (gotPacket != 0 && packet->size > 0) {
    const unsigned char* bytes = packet->data;
    const int length = packet->size;
    bool copied = false;
    switch (ctx->codec->id) {
      case AV_CODEC_ID_FLV1:
      case AV_CODEC_ID_PNG:
      // H.263 pictures are handed on whole like FLV1's; they are never dropped.
      case AV_CODEC_ID_H263:
      case AV_CODEC_ID_H263P:
        nal_send(&fragments, bytes, length);
        break;
      case AV_CODEC_ID_H264:
        collectH264Nals(&fragments, bytes, length);
        break;
      case AV_CODEC_ID_VP8:
        // VP8 is cut into pieces whose size is derived from the context's RTP payload size.
        collectPieces(&fragments, bytes, length, vp8PieceSize(ctx->rtpPayloadSize));
        break;
      case AV_CODEC_ID_MPEG1VIDEO:
        collectMpeg1Packets(&fragments, bytes, length, &ctx->log);
        copied = true;
        break;
      default:
        break;
    }
    result->syncTime = packet->pts;
    result->fragments = fragments;
    result->timestamp = pts;
    // MPEG-1 fragments are copies; every other kind points into the packet.
    result->packet = copied ? nullptr : packet.release();
    result->release = freeFFMpegResult;
    return;
  }

  // No packet came out: syncTime -1 marks that, and release is still set so the caller can call it
  // the same way every time.
  result->fragments = fragments;
  result->syncTime = -1;
  result->timestamp = pts;
  result->packet = nullptr;
  result->release = freeFFMpegResult;
}
