// libavdec_layer: decoding with libavcodec for FFmpegDecoder.
//
// Contract with the codec (see avdec_layer.h for the context fields):
// - One access unit in, at most one picture out. Only slice threads are used,
//   so a picture is never held back by threading; a stream that reorders
//   frames (B-frames) still delays output by its reorder depth, and those
//   calls report "no picture yet". drainFrame hands out the pictures still
//   held at the end of the stream; while it is under way access units are
//   refused, so none is mixed into the old stream's tail.
// - Pictures come out as contiguous planar YUV 4:2:0 (Y, then U, then V, no
//   row padding) in limited range, converted or scaled with libswscale when
//   the stream's format, range or the requested size differs: a picture
//   carries no range past this layer and every encoder takes limited range,
//   so full-range input (JPEG's yuvj* formats, or a frame flagged full range)
//   is compressed to it here.
// - Without the pool, the picture is in ctx->outputBuffer, a malloc'd block.
//   The codec either copies it (and leaves outputSize alone) or takes it over
//   by setting outputSize to 0; from then on the block is the codec's to free
//   and the next picture gets a new block.
// - With usePool set, the picture is written into a block leased through
//   ctx->getBuffer; ctx->poolBuffer is the lease and ctx->outputBuffer points
//   at its bytes. A lease that yields no bytes fails the call: nothing is ever
//   written through a missing buffer. getBuffer is called with *slot preset
//   to the ctx->poolBuffer the codec left before the call, so a codec can hand
//   its callback a destination of its own (FFmpegDecoder does, to have the
//   picture written straight into its caller's buffer).
// - All calls on one context come from one thread at a time; open, close,
//   setExtraData and setVideoResolution are additionally serialised by the
//   codec's family lock, so ctx->mutex is not needed inside this layer.
#include "avdec_layer.h"
#include "ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "avdec_settings.h"
#include "nal_convert.h"
#include "output_size.h"
#include "picture_scaler.h"

namespace {

using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;


// Codec names as the core sends them. Names not listed here are tried as
// FFmpeg decoder names ("theora", "vp6f", ...), video decoders only.
struct CodecName {
  const char* name;
  AVCodecID id;
};
constexpr CodecName kCodecNames[] = {
    {"H264", AV_CODEC_ID_H264},         {"H265", AV_CODEC_ID_HEVC},
    {"HEVC", AV_CODEC_ID_HEVC},         {"VP8", AV_CODEC_ID_VP8},
    {"VP9", AV_CODEC_ID_VP9},           {"MPEG1", AV_CODEC_ID_MPEG1VIDEO},
    {"MPEG2", AV_CODEC_ID_MPEG2VIDEO},  {"MPEG4", AV_CODEC_ID_MPEG4},
    {"H263", AV_CODEC_ID_H263},         {"H263P", AV_CODEC_ID_H263P},
    {"FLV1", AV_CODEC_ID_FLV1},         {"MJPEG", AV_CODEC_ID_MJPEG},
};

constexpr int kMaxExtraData = 1 << 20;
// Pictures pulled out early so that an access unit is never refused; only a
// stream that packs several pictures into one access unit gets here.
constexpr size_t kMaxPending = 8;

// True when decoding can start over at this access unit with nothing from
// before but the configuration bytes (`haveConfig`): a VP8 key frame, or an
// H.264 IDR / H.265 IRAP picture that carries its parameter sets or has them
// in the configuration. Only Annex B H.264/H.265 is looked at.
bool startsAfresh(AVCodecID id, const uint8_t* d, size_t n, bool haveConfig) {
  if (id == AV_CODEC_ID_VP8) return n > 0 && (d[0] & 1) == 0;
  if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return false;
  bool key = false;
  unsigned sets = 0;  // bit per parameter-set kind seen
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const uint8_t header = d[i + 3];
    if (id == AV_CODEC_ID_H264) {
      const int type = header & 0x1f;
      key |= type == 5;
      if (type == 7) sets |= 1;
      if (type == 8) sets |= 2;
    } else {
      const int type = (header >> 1) & 0x3f;
      key |= type >= 16 && type <= 21;
      if (type >= 32 && type <= 34) sets |= 1u << (type - 32);
    }
    i += 2;
  }
  const unsigned all = id == AV_CODEC_ID_H264 ? 3u : 7u;
  return key && (sets == all || haveConfig);
}

// Codecs whose pictures never come out of order: asking for low delay costs
// nothing there. Codecs with B-pictures keep their reordering, or their
// pictures would come out in the wrong order.
bool neverReorders(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_VP8:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_FLV1:
      return true;
    default:
      return false;
  }
}

// Full-range variants share the layout of their limited-range twins; the
// scaler is given the twin and the range separately (fullRange), which is how
// libswscale wants the deprecated yuvj* formats.
AVPixelFormat layoutFormat(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

// True when the frame's samples use the full 0..255 range: a yuvj* format, or
// a YUV or grey frame flagged so (for example H.264 with the full-range flag
// in its parameter sets). RGB frames have no range to compress.
bool fullRange(const AVFrame* frame) {
  if (layoutFormat(frame->format) != frame->format) return true;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return frame->color_range == AVCOL_RANGE_JPEG && desc != nullptr &&
         (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
}

const AVCodec* findDecoder(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  for (const CodecName& entry : kCodecNames) {
    if (std::strcmp(entry.name, name) == 0) return avcodec_find_decoder(entry.id);
  }
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) return nullptr;
  return codec;
}

std::string errorText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

}  // namespace

struct AvDecoderPrivate {
  // Constant after open.
  const AVCodec* codec = nullptr;
  int nominator = 0;
  int denominator = 0;

  // Decoder state.
  CodecContextPtr avctx;
  FramePtr frame;                // the current picture; ctx->frame points here
  PacketPtr packet;              // reused; never owns its data
  std::deque<FramePtr> pending;  // pictures taken out early, oldest first
  std::vector<uint8_t> config;   // configuration bytes the decoder was opened with
  int nalLengthSize = 0;         // > 0 after an avcC record: units may come length-prefixed
  std::vector<uint8_t> converted;
  int64_t packetsSent = 0;
  bool damaged = false;   // an access unit since the last clean start failed or was concealed
  bool draining = false;  // the end of the stream was signalled; access units are refused

  // Output.
  decodesize::OutputSize output;
  picscale::CachedScaler scaler;
  unsigned char* heldBuffer = nullptr;  // malloc'd picture block, ours until taken over
  size_t heldCapacity = 0;
  bool lastOutputHeld = false;  // the last picture went into heldBuffer
};

namespace {

CodecContextPtr openCodecContext(const AvDecoderPrivate& p, const std::vector<uint8_t>& config,
                                 SLogSlot* log) {
  CodecContextPtr c(avcodec_alloc_context3(p.codec));
  if (!c) return nullptr;
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = avdec::sliceThreadCount();
  if (neverReorders(p.codec->id)) c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (p.nominator > 0 && p.denominator > 0) c->framerate = AVRational{p.nominator, p.denominator};
  if (!config.empty()) {
    c->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c->extradata == nullptr) return nullptr;
    std::memcpy(c->extradata, config.data(), config.size());
    c->extradata_size = static_cast<int>(config.size());
  }
  const int rc = avcodec_open2(c.get(), p.codec, nullptr);
  if (rc < 0) {
    slogger_log(log, SLOG_ERROR, "can not open %s: %s\n", p.codec->name, errorText(rc).c_str());
    return nullptr;
  }
  return c;
}

// Decides whether the block of the last picture is still ours: the codec sets
// outputSize to 0 exactly when it takes the block over.
void settleHeldBuffer(AvDecoderContext* ctx, AvDecoderPrivate& p) {
  if (p.lastOutputHeld && ctx->outputSize == 0) {
    p.heldBuffer = nullptr;
    p.heldCapacity = 0;
    ctx->outputBuffer = nullptr;
  }
  p.lastOutputHeld = false;
}

// What every call that may output a picture does first: the previous
// picture's frame is let go, the block the caller lent for this call is taken
// (and returned, for takePicture), and the last output block settled.
void* beginOutputCall(AvDecoderContext* ctx, AvDecoderPrivate& p) {
  av_frame_unref(p.frame.get());
  ctx->frame = p.frame.get();
  void* const slot = ctx->poolBuffer;
  ctx->poolBuffer = nullptr;
  settleHeldBuffer(ctx, p);
  return slot;
}

// Sends one packet. A decoder that still holds an untaken picture refuses
// input; that picture is moved to `pending` so the input is never lost.
int sendPacket(AvDecoderContext* ctx, AvDecoderPrivate& p, AVPacket* pkt) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int rc = avcodec_send_packet(p.avctx.get(), pkt);
    if (rc != AVERROR(EAGAIN)) return rc;
    FramePtr early(av_frame_alloc());
    if (!early) return AVERROR(ENOMEM);
    const int got = avcodec_receive_frame(p.avctx.get(), early.get());
    if (got < 0) return got == AVERROR(EAGAIN) ? AVERROR_BUG : got;
    if (p.pending.size() >= kMaxPending) {
      slogger_log(&ctx->log, SLOG_ERROR, "too many pictures in one access unit, dropping one\n");
      p.pending.pop_front();
    }
    p.pending.push_back(std::move(early));
  }
  return AVERROR(EAGAIN);
}

// Writes `frame` as contiguous planar YUV 4:2:0 of width x height, limited
// range, into dst.
bool writePicture(AvDecoderContext* ctx, AvDecoderPrivate& p, const AVFrame* frame,
                  unsigned char* dst, int size, int width, int height) {
  const AVPixelFormat source = layoutFormat(frame->format);
  const bool full = fullRange(frame);
  if (source == AV_PIX_FMT_YUV420P && !full && width == frame->width &&
      height == frame->height) {
    const int rc = av_image_copy_to_buffer(dst, size, frame->data, frame->linesize,
                                           AV_PIX_FMT_YUV420P, width, height, 1);
    return rc >= 0;
  }
  SwsContext* sws = p.scaler.get({frame->width, frame->height, source, full, width, height});
  if (sws == nullptr) {
    slogger_log(&ctx->log, SLOG_ERROR, "can not convert pixel format %d at %dx%d to %dx%d\n",
                frame->format, frame->width, frame->height, width, height);
    return false;
  }
  uint8_t* planes[4] = {nullptr};
  int strides[4] = {0};
  if (av_image_fill_arrays(planes, strides, dst, AV_PIX_FMT_YUV420P, width, height, 1) < 0) {
    return false;
  }
  const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes,
                             strides);
  return rows > 0;
}

// Publishes p.frame as the context's output picture.
// `slot` is what the codec left in ctx->poolBuffer before the call.
int deliverPicture(AvDecoderContext* ctx, AvDecoderPrivate& p, void* slot) {
  const AVFrame* frame = p.frame.get();
  if (frame->width <= 0 || frame->height <= 0) return AVERROR_INVALIDDATA;
  p.output.nativeWidth = frame->width;
  p.output.nativeHeight = frame->height;
  const int width = p.output.targetWidth > 0 ? p.output.targetWidth : frame->width;
  const int height = p.output.targetHeight > 0 ? p.output.targetHeight : frame->height;
  const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
  if (size <= 0) return AVERROR_INVALIDDATA;

  unsigned char* dst = nullptr;
  void* lease = nullptr;
  if (ctx->usePool) {
    lease = slot;
    if (ctx->getBuffer == nullptr) {
      slogger_log(&ctx->log, SLOG_ERROR, "pool requested without a get-buffer callback\n");
      return AVERROR(EINVAL);
    }
    dst = ctx->getBuffer(&lease, width, height, AV_PIX_FMT_YUV420P);
    if (dst == nullptr) {
      slogger_log(&ctx->log, SLOG_ERROR, "frame pool gave no buffer for %dx%d\n", width, height);
      if (lease != nullptr && ctx->returnBuffer != nullptr) ctx->returnBuffer(lease);
      return AVERROR(ENOMEM);
    }
  } else {
    if (p.heldBuffer == nullptr || p.heldCapacity < static_cast<size_t>(size)) {
      std::free(p.heldBuffer);
      p.heldBuffer = static_cast<unsigned char*>(std::malloc(size));
      p.heldCapacity = p.heldBuffer != nullptr ? static_cast<size_t>(size) : 0;
      if (p.heldBuffer == nullptr) return AVERROR(ENOMEM);
    }
    dst = p.heldBuffer;
  }

  if (!writePicture(ctx, p, frame, dst, size, width, height)) {
    if (lease != nullptr && ctx->returnBuffer != nullptr) ctx->returnBuffer(lease);
    return AVERROR_EXTERNAL;
  }
  ctx->outputBuffer = dst;
  ctx->outputSize = size;
  ctx->poolBuffer = lease;
  ctx->width = width;
  ctx->height = height;
  p.lastOutputHeld = !ctx->usePool;
  return 0;
}

// Moves the next picture into p.frame (pictures taken out early first) and
// delivers it. 0 with *gotPicture set, or 0 alone when no picture is ready
// yet; AVERROR_EOF once a draining decoder has given its last; another
// negative code on an error.
int takePicture(AvDecoderContext* ctx, AvDecoderPrivate& p, void* slot, int* gotPicture) {
  if (!p.pending.empty()) {
    av_frame_move_ref(p.frame.get(), p.pending.front().get());
    p.pending.pop_front();
  } else {
    const int rc = avcodec_receive_frame(p.avctx.get(), p.frame.get());
    if (rc == AVERROR(EAGAIN)) return 0;
    if (rc < 0) {
      if (rc != AVERROR_EOF) {
        p.damaged = true;
        slogger_log(&ctx->log, SLOG_TRACE, "no picture: %s\n", errorText(rc).c_str());
      }
      return rc;
    }
  }
  if (p.frame->decode_error_flags != 0 || (p.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    p.damaged = true;
  }
  const int rc = deliverPicture(ctx, p, slot);
  if (rc < 0) return rc;
  *gotPicture = 1;
  return 0;
}

// Ends a drain: the decoder forgets the stream (flushing also leaves
// libavcodec's end-of-stream state) and takes a new one.
void forgetStream(AvDecoderPrivate& p) {
  avcodec_flush_buffers(p.avctx.get());
  p.pending.clear();
  av_frame_unref(p.frame.get());
  p.draining = false;
}

void destroyContext(AvDecoderContext* ctx) {
  if (ctx == nullptr) return;
  if (ctx->priv != nullptr) {
    settleHeldBuffer(ctx, *ctx->priv);
    std::free(ctx->priv->heldBuffer);
    delete ctx->priv;
  }
  delete ctx;
}

}  // namespace

extern "C" AvDecoderContext* init_decoder(DecodeOpenStruct open) {
  static std::once_flag quietFFmpeg;
  std::call_once(quietFFmpeg, [] { av_log_set_level(AV_LOG_ERROR); });

  std::unique_ptr<AvDecoderContext, void (*)(AvDecoderContext*)> ctx(nullptr, destroyContext);
  try {
    ctx.reset(new AvDecoderContext{});
    slogger_init_slot(&ctx->log, "avdec", open.debug);
    ctx->width = open.width;
    ctx->height = open.height;
    ctx->priv = new AvDecoderPrivate{};
    AvDecoderPrivate& p = *ctx->priv;

    p.codec = findDecoder(open.codec);
    if (p.codec == nullptr) {
      slogger_log(&ctx->log, SLOG_ERROR, "no decoder for codec name \"%s\"\n",
                  open.codec != nullptr ? open.codec : "(null)");
      return nullptr;
    }
    p.nominator = open.nominator;
    p.denominator = open.denominator;
    p.output.openWidth = open.width;
    p.output.openHeight = open.height;
    p.frame.reset(av_frame_alloc());
    p.packet.reset(av_packet_alloc());
    if (!p.frame || !p.packet) return nullptr;
    p.avctx = openCodecContext(p, p.config, &ctx->log);
    if (!p.avctx) return nullptr;
    ctx->frame = p.frame.get();
    slogger_log(&ctx->log, SLOG_TRACE, "opened %s with %d slice threads\n", p.codec->name,
                p.avctx->thread_count);
    return ctx.release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" int decodeFrame(AvDecoderContext* ctx, const unsigned char* data, int size,
                           int* gotPicture, int64_t pts, int extra1, int extra2, int extra3) {
  // extra1..extra3 are reserved for the host bridge and not used here.
  if (gotPicture != nullptr) *gotPicture = 0;
  if (ctx == nullptr || ctx->priv == nullptr || gotPicture == nullptr) return AVERROR(EINVAL);
  AvDecoderPrivate& p = *ctx->priv;
  try {
    void* const slot = beginOutputCall(ctx, p);
    // An empty packet would put the decoder into draining mode for good;
    // the end of the stream is drainFrame's.
    if (data == nullptr || size <= 0) {
      slogger_log(&ctx->log, SLOG_ERROR, "empty access unit refused\n");
      return AVERROR(EINVAL);
    }
    if (p.draining) {
      slogger_log(&ctx->log, SLOG_ERROR, "access unit refused: the stream's end is being drained\n");
      return AVERROR_EOF;
    }

    const uint8_t* input = data;
    size_t length = static_cast<size_t>(size);
    if (p.nalLengthSize > 0 && !nalconv::isAnnexB(input, length) &&
        nalconv::lengthPrefixedToAnnexB(input, length, p.nalLengthSize, p.converted)) {
      input = p.converted.data();
      length = p.converted.size();
    }

    // After damage, libavcodec's H.264 decoder without frame threads can carry
    // state from the damaged picture into the next IDR picture and spoil it
    // (flushing does not help). A key frame needs nothing from before, so
    // decoding restarts there with a freshly opened decoder.
    if (p.damaged && startsAfresh(p.codec->id, input, length, !p.config.empty())) {
      if (CodecContextPtr fresh = openCodecContext(p, p.config, &ctx->log)) {
        p.avctx = std::move(fresh);
        p.pending.clear();
        p.damaged = false;
        slogger_log(&ctx->log, SLOG_TRACE, "decoder restarted at a key frame after damage\n");
      }
    }

    // The packet borrows the bytes; libavcodec copies what it keeps.
    AVPacket* pkt = p.packet.get();
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t*>(input);
    pkt->size = static_cast<int>(length);
    pkt->pts = pts;
    const int sent = sendPacket(ctx, p, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    ++p.packetsSent;
    if (sent < 0) {
      p.damaged = true;
      slogger_log(&ctx->log, SLOG_TRACE, "access unit rejected: %s\n", errorText(sent).c_str());
      return sent;
    }

    const int rc = takePicture(ctx, p, slot, gotPicture);
    return rc < 0 ? rc : size;
  } catch (...) {
    return AVERROR(ENOMEM);
  }
}

extern "C" int drainFrame(AvDecoderContext* ctx, int* gotPicture) {
  if (gotPicture != nullptr) *gotPicture = 0;
  if (ctx == nullptr || ctx->priv == nullptr || gotPicture == nullptr) return AVERROR(EINVAL);
  AvDecoderPrivate& p = *ctx->priv;
  try {
    void* const slot = beginOutputCall(ctx, p);
    int rc = 0;
    if (!p.draining) {
      // A null packet tells the decoder that nothing more comes, so it lets
      // go of the pictures it held back for reordering.
      rc = avcodec_send_packet(p.avctx.get(), nullptr);
      p.draining = rc >= 0 || rc == AVERROR_EOF;
    }
    if (p.draining) rc = takePicture(ctx, p, slot, gotPicture);
    if (*gotPicture) return 1;
    // Nothing left, or an error: either way the client's drain ends here, so
    // the decoder is made ready for a new stream now.
    forgetStream(p);
    if (rc == 0 || rc == AVERROR_EOF) {
      slogger_log(&ctx->log, SLOG_TRACE, "end of stream: no picture left\n");
      return 1;
    }
    return rc;
  } catch (...) {
    forgetStream(p);
    return AVERROR(ENOMEM);
  }
}

extern "C" void setExtraData(AvDecoderContext* ctx, const unsigned char* data, int size) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  AvDecoderPrivate& p = *ctx->priv;
  if (data == nullptr || size <= 0 || size > kMaxExtraData) {
    slogger_log(&ctx->log, SLOG_ERROR, "configuration bytes refused (size %d)\n", size);
    return;
  }
  try {
    std::vector<uint8_t> config(data, data + size);
    int nalLengthSize = p.nalLengthSize;
    const AVCodecID id = p.codec->id;
    if (id == AV_CODEC_ID_H264 && nalconv::isAvcC(data, size)) {
      // Turned into Annex B so that both framings of later access units work.
      std::vector<uint8_t> annexB;
      if (!nalconv::avcCToAnnexB(data, size, annexB, nalLengthSize)) {
        slogger_log(&ctx->log, SLOG_ERROR, "malformed avcC record refused\n");
        return;
      }
      config = std::move(annexB);
    }

    const bool parameterSets = (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) &&
                               nalconv::isAnnexB(config.data(), config.size());
    if (parameterSets && p.packetsSent > 0) {
      // Mid-stream: hand the parameter sets in-band so reference pictures survive.
      AVPacket* pkt = p.packet.get();
      av_packet_unref(pkt);
      pkt->data = config.data();
      pkt->size = static_cast<int>(config.size());
      const int rc = sendPacket(ctx, p, pkt);
      pkt->data = nullptr;
      pkt->size = 0;
      if (rc < 0) {
        slogger_log(&ctx->log, SLOG_ERROR, "parameter sets refused: %s\n", errorText(rc).c_str());
        return;
      }
    } else {
      // Other configuration bytes are read only when a decoder opens.
      CodecContextPtr fresh = openCodecContext(p, config, &ctx->log);
      if (!fresh) {
        slogger_log(&ctx->log, SLOG_ERROR, "configuration bytes refused; decoder unchanged\n");
        return;
      }
      p.avctx = std::move(fresh);
      p.pending.clear();
      av_frame_unref(p.frame.get());
      p.packetsSent = 0;
      p.draining = false;
    }
    p.config = std::move(config);
    p.nalLengthSize = nalLengthSize;
    slogger_log(&ctx->log, SLOG_TRACE, "configuration set, %d bytes\n", size);
  } catch (...) {
    slogger_log(&ctx->log, SLOG_ERROR, "out of memory setting configuration bytes\n");
  }
}

extern "C" void setVideoResolution(AvDecoderContext* ctx, int width, int height) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  decodesize::OutputSize& output = ctx->priv->output;
  const bool scalable = width <= 0 || height <= 0 ||
                        av_image_check_size(static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, nullptr) == 0;
  if (!scalable || !output.request(width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "output size %dx%d refused\n", width, height);
    return;
  }
  ctx->width = output.reportedWidth();
  ctx->height = output.reportedHeight();
}

extern "C" void close_decoder(AvDecoderContext* ctx) { destroyContext(ctx); }
