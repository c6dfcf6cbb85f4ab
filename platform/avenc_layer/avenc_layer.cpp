// libavenc_layer: real-time encoding with libavcodec.
//
// Codec names and the FFmpeg encoders behind them (case-insensitive):
//
//   "H264"  -> libx264     "VP8"   -> libvpx      "MPEG1" -> mpeg1video
//   "FLV1"  -> flv         "PNG"   -> png         "H263"  -> h263
//   "H263P" -> h263p
//
// Every encoder is set up for live media: no B-frames, no look-ahead, one
// thread, so each picture handed to encode_internal comes back as exactly one
// packet in the same call. The caller's time stamps are kept out of the
// encoder (which gets an even 0, 1, 2, ... clock in frames) and put back on the
// packet, so rate control sees the configured frame rate whatever unit the
// caller counts in, and repeated or jumping time stamps cannot make an
// encoder refuse a picture.
//
// How the open record's fields are used:
//   width, height        configured picture size
//   nominator/denominator frame rate (fps = nominator / denominator); when
//                         either is 0, mpi decides
//   mpi                  minimum picture interval in units of 1001/30000 s
//                         (as in H.263 capability exchange): fps =
//                         30000 / (1001 * mpi); used only when no frame rate is
//                         given; with neither, 30 fps. MPEG-1 snaps to the
//                         nearest rate it can signal.
//   bitRate              target bits per second (0: codec default). H.264 also
//                         gets a one-second VBV of that size.
//   crf                  constant quality: x264 crf, VP8 cq-level (0-63); for
//                         the MPEG-family encoders a fixed quantiser (1-31) used
//                         when bitRate is 0. 0: not used.
//   profile, level       H.264: profile_idc (66, 77, 100, 110, 122, 244) and
//                         level_idc (e.g. 31; a level x264 does not know
//                         refuses the open); VP8: profile 0-3. 0: default.
//   sliceSize            largest slice/packet in bytes: x264 slice-max-size,
//                         RTP payload size of the MPEG-family encoders, and the
//                         VP8 piece size the caller cuts frames into.
//   sliceCount           H.264 slices per picture. Not used by the others.
//   qMin, qMax           quantiser range, clamped to the codec's own range.
//   threshold            scene-change threshold (x264, MPEG family); 0: default.
//   trellis              trellis quantisation (x264: 0-2, MPEG family: 0-1).
//   gopSize              largest distance between key frames; 0: default.
//   resample             input of another size than the configured one is
//                         scaled to the configured size. Without it the encoder
//                         is reopened at the input's size (the next picture is a
//                         key frame).
//   resampleFmtOnly      only pixel formats are converted (e.g. YUV 4:2:0 to
//                         RGB for PNG), never sizes: overrides resample.
//   debug                trace lines of this layer.
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "LockScope.h"
#include "avenc_layer.h"
#include "ffmpeg_ptr.h"
#include "media_limits.h"

namespace {

using ffmpeg::BufferRefPtr;
using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::SwsPtr;

// Options are built through an AVDictionary** slot; the slot's owner frees
// whatever dictionary ends up in it.
struct DictionarySlotDeleter {
  void operator()(AVDictionary** d) const { av_dict_free(d); }
};

enum class Family { X264, Vpx, MpegVideo, Png };

struct CodecEntry {
  const char* name;     // as the caller names it
  const char* encoder;  // FFmpeg encoder
  Family family;
};

constexpr CodecEntry kCodecs[] = {
    {"H264", "libx264", Family::X264},     {"VP8", "libvpx", Family::Vpx},
    {"MPEG1", "mpeg1video", Family::MpegVideo}, {"FLV1", "flv", Family::MpegVideo},
    {"PNG", "png", Family::Png},           {"H263", "h263", Family::MpegVideo},
    {"H263P", "h263p", Family::MpegVideo},
};

const CodecEntry* findEntry(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CodecEntry& e : kCodecs) {
    if (strcasecmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

bool validSize(int width, int height) {
  return media::validPictureSize(width, height) &&
         av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height),
                             0, nullptr) == 0;
}

std::string errorText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

// The open record without its borrowed pointers.
struct Settings {
  int nominator = 0, denominator = 0, mpi = 0;
  int width = 0, height = 0;
  int bitRate = 0, crf = 0, profile = 0, level = 0;
  int sliceSize = 0, sliceCount = 0, qMin = 0, qMax = 0;
  int threshold = 0, trellis = 0, gopSize = 0;
  bool resample = false, resampleFmtOnly = false;
};

AVRational frameRate(const Settings& s, const AVCodec* codec) {
  AVRational rate{30, 1};
  if (s.nominator > 0 && s.denominator > 0) {
    rate = AVRational{s.nominator, s.denominator};
  } else if (s.mpi > 0) {
    rate = AVRational{30000, 1001 * std::min(s.mpi, 1000)};
  }
  // Time bases with huge denominators are refused by several encoders.
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{30, 1};
  if (codec->supported_framerates != nullptr) {
    rate = codec->supported_framerates[av_find_nearest_q_idx(rate, codec->supported_framerates)];
  }
  return rate;
}

// x264 accepts only the level_idc values of its level table (H.264 Annex A,
// with 9 for level 1b); it refuses any other, and leaks the encoder it was
// building on that failure path, so such a level is refused before x264 sees it.
bool x264KnowsLevel(int levelIdc) {
  static constexpr int kLevels[] = {9,  10, 11, 12, 13, 20, 21, 22, 30, 31,
                                    32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  return std::find(std::begin(kLevels), std::end(kLevels), levelIdc) != std::end(kLevels);
}

const char* x264Profile(int profileIdc) {
  switch (profileIdc) {
    case 66: return "baseline";
    case 77: return "main";
    case 100: return "high";
    case 110: return "high10";
    case 122: return "high422";
    case 244: return "high444";
    default: return nullptr;
  }
}

// Quantiser range of each family; values outside it make encoders refuse to open.
void quantiserRange(Family family, int* low, int* high) {
  switch (family) {
    case Family::X264: *low = 0; *high = 51; return;
    case Family::Vpx: *low = 0; *high = 63; return;
    case Family::MpegVideo: *low = 1; *high = 31; return;
    case Family::Png: *low = 0; *high = 0; return;
  }
}

void setInt(AVDictionary** d, const char* key, int64_t value) {
  av_dict_set_int(d, key, value, 0);
}

CodecContextPtr openCodec(const CodecEntry& entry, const Settings& s, int width, int height,
                          SLogSlot* log) {
  const AVCodec* codec = avcodec_find_encoder_by_name(entry.encoder);
  if (codec == nullptr) {
    slogger_log(log, SLOG_ERROR, "Encoder %s is not available in this FFmpeg build\n",
                entry.encoder);
    return nullptr;
  }
  if (!validSize(width, height)) {
    slogger_log(log, SLOG_ERROR, "Invalid picture size %dx%d for %s\n", width, height, entry.name);
    return nullptr;
  }
  // x264 refuses odd 4:2:0 sizes, and leaks a little on that failure path:
  // refuse them before it is asked.
  if (entry.family == Family::X264 && (width % 2 != 0 || height % 2 != 0)) {
    slogger_log(log, SLOG_ERROR, "H.264 needs an even picture size, not %dx%d\n", width, height);
    return nullptr;
  }
  // x264 takes its rates in kbit/s: libavcodec hands it 0 for a rate below
  // 1000 bit/s, x264 refuses to open ("bitrate not specified"), and that
  // failure path leaks inside libx264. Refuse such a rate before it is asked.
  if (entry.family == Family::X264 && s.bitRate > 0 && s.bitRate < 1000) {
    slogger_log(log, SLOG_ERROR, "H.264 needs a bit rate of at least 1000 bit/s, not %d\n",
                s.bitRate);
    return nullptr;
  }
  if (entry.family == Family::X264 && s.level > 0 && !x264KnowsLevel(s.level)) {
    slogger_log(log, SLOG_ERROR, "Unknown H.264 level %d\n", s.level);
    return nullptr;
  }
  CodecContextPtr cc(avcodec_alloc_context3(codec));
  if (!cc) {
    slogger_log(log, SLOG_ERROR, "Can not allocate a codec context for %s\n", entry.encoder);
    return nullptr;
  }

  cc->width = width;
  cc->height = height;
  cc->pix_fmt = entry.family == Family::Png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
  cc->framerate = frameRate(s, codec);
  cc->time_base = av_inv_q(cc->framerate);
  cc->max_b_frames = 0;
  cc->thread_count = 1;
  if (s.gopSize > 0) cc->gop_size = s.gopSize;

  int qLow = 0, qHigh = 0;
  quantiserRange(entry.family, &qLow, &qHigh);
  int qMin = s.qMin > 0 ? std::clamp(s.qMin, qLow, qHigh) : 0;
  int qMax = s.qMax > 0 ? std::clamp(s.qMax, qLow, qHigh) : 0;
  if (qMin > 0 && qMax > 0 && qMin > qMax) std::swap(qMin, qMax);

  AVDictionary* options = nullptr;
  std::unique_ptr<AVDictionary*, DictionarySlotDeleter> optionsOwner(&options);
  AVDictionary** opts = optionsOwner.get();

  switch (entry.family) {
    case Family::X264: {
      av_dict_set(opts, "preset", "veryfast", 0);
      av_dict_set(opts, "tune", "zerolatency", 0);
      setInt(opts, "rc-lookahead", 0);
      av_dict_set(opts, "x264-params", "sync-lookahead=0:bframes=0", 0);
      // A requested I picture becomes an IDR, so a receiver can start there.
      av_dict_set(opts, "forced-idr", "1", 0);
      if (s.bitRate > 0) {
        cc->bit_rate = s.bitRate;
        cc->rc_max_rate = s.bitRate;
        cc->rc_buffer_size = s.bitRate;
      }
      if (s.crf > 0) setInt(opts, "crf", std::min(s.crf, 51));
      if (const char* profile = x264Profile(s.profile)) {
        av_dict_set(opts, "profile", profile, 0);
      } else if (s.profile > 0) {
        slogger_log(log, SLOG_TRACE, "Unknown H.264 profile %d, using the default\n", s.profile);
      }
      if (s.level > 0) cc->level = s.level;
      if (s.sliceCount > 0) cc->slices = s.sliceCount;
      if (s.sliceSize > 0) setInt(opts, "slice-max-size", s.sliceSize);
      if (s.threshold > 0) setInt(opts, "sc_threshold", s.threshold);
      if (s.trellis > 0) cc->trellis = std::min(s.trellis, 2);
      break;
    }
    case Family::Vpx: {
      av_dict_set(opts, "deadline", "realtime", 0);
      setInt(opts, "cpu-used", 8);
      setInt(opts, "lag-in-frames", 0);
      setInt(opts, "auto-alt-ref", 0);
      if (s.bitRate > 0) cc->bit_rate = s.bitRate;
      if (s.crf > 0) setInt(opts, "crf", std::min(s.crf, 63));
      if (s.profile > 0 && s.profile <= 3) cc->profile = s.profile;
      break;
    }
    case Family::MpegVideo: {
      if (s.bitRate > 0) {
        cc->bit_rate = s.bitRate;
      } else if (s.crf > 0) {
        cc->flags |= AV_CODEC_FLAG_QSCALE;
        cc->global_quality = FF_QP2LAMBDA * std::clamp(s.crf, 1, 31);
      }
      // RTP mode: a new GOB / slice starts before a packet grows past this.
      if (s.sliceSize > 0) setInt(opts, "ps", s.sliceSize);
      if (s.threshold > 0) setInt(opts, "sc_threshold", s.threshold);
      if (s.trellis > 0) cc->trellis = 1;
      if (codec->id == AV_CODEC_ID_MPEG1VIDEO) {
        // Without B-frames output order is input order, but the MPEG-1
        // encoder still holds one picture back unless told low delay, which
        // FFmpeg grants MPEG-1 only at "unofficial" compliance.
        cc->flags |= AV_CODEC_FLAG_LOW_DELAY;
        cc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
      }
      break;
    }
    case Family::Png:
      break;
  }
  if (entry.family != Family::Png) {
    if (qMin > 0) cc->qmin = qMin;
    if (qMax > 0) cc->qmax = qMax;
  }

  const int ret = avcodec_open2(cc.get(), codec, opts);
  if (ret < 0) {
    slogger_log(log, SLOG_ERROR, "Can not open %s at %dx%d: %s\n", entry.encoder, width, height,
                errorText(ret).c_str());
    return nullptr;
  }
  slogger_log(log, SLOG_TRACE, "Opened %s at %dx%d, %d/%d fps, gop %d, bit rate %lld\n",
              entry.encoder, width, height, cc->framerate.num, cc->framerate.den, cc->gop_size,
              static_cast<long long>(cc->bit_rate));
  return cc;
}

}  // namespace

// Back-end state behind AvEncoderContext::priv. Used by one thread at a time
// (the codec's contract); reopening is additionally serialised by ctx->mutex.
struct AvEncoderPrivate {
  const CodecEntry* entry = nullptr;
  Settings settings;
  CodecContextPtr codecContext;  // published as ctx->codecContext
  FramePtr frame;                // published as ctx->frame; planes belong to the caller
  FramePtr converted;            // scaled or pixel-format-converted picture, on demand
  SwsPtr sws;
  int64_t nextPts = 0;           // the encoder's own frame clock
  // Encoder clock -> caller's time stamp for pictures not yet returned.
  std::deque<std::pair<int64_t, int64_t>> pending;

  bool scalesToConfigured() const { return settings.resample && !settings.resampleFmtOnly; }
};

namespace {

// Replaces the codec context by one opened at width x height. On failure the
// old one stays in place and false is returned.
bool reopen(AvEncoderContext* ctx, int width, int height) {
  AvEncoderPrivate& p = *ctx->priv;
  LockScope guard(static_cast<pthread_mutex_t*>(ctx->mutex));
  CodecContextPtr fresh = openCodec(*p.entry, p.settings, width, height, &ctx->log);
  if (!fresh) return false;
  p.codecContext = std::move(fresh);
  p.settings.width = width;
  p.settings.height = height;
  p.pending.clear();
  ctx->codecContext = p.codecContext.get();
  ctx->codec = p.codecContext->codec;
  slogger_log(&ctx->log, SLOG_TRACE, "Encoder reconfigured to %dx%d\n", width, height);
  return true;
}

// The free callback of a buffer that lends memory someone else owns.
void releaseNothing(void*, uint8_t*) {}

// Converts `in` (YUV 4:2:0 of any size) into p.converted at the encoder's size
// and pixel format. Returns the frame to send, or null on failure.
AVFrame* convert(AvEncoderContext* ctx, const AVFrame* in) {
  AvEncoderPrivate& p = *ctx->priv;
  AVCodecContext* cc = p.codecContext.get();
  if (!p.converted || p.converted->width != cc->width || p.converted->height != cc->height ||
      p.converted->format != cc->pix_fmt) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->width = cc->width;
    frame->height = cc->height;
    frame->format = cc->pix_fmt;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    p.converted = std::move(frame);
  }
  // The encoder may still hold a reference to the previous picture.
  if (av_frame_make_writable(p.converted.get()) < 0) return nullptr;

  SwsContext* sws = sws_getCachedContext(p.sws.release(), in->width, in->height,
                                         AV_PIX_FMT_YUV420P, cc->width, cc->height, cc->pix_fmt,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
  p.sws.reset(sws);
  if (sws == nullptr) return nullptr;
  const int rows = sws_scale(sws, in->data, in->linesize, 0, in->height, p.converted->data,
                             p.converted->linesize);
  if (rows <= 0) return nullptr;
  return p.converted.get();
}

}  // namespace

extern "C" AvEncoderContext* init_encoder(EncodeOpenStruct open) {
  SLogSlot log{};
  slogger_init_slot(&log, "avenc", open.debug ? 1 : 0);

  const CodecEntry* entry = findEntry(open.codec);
  if (entry == nullptr) {
    slogger_log(&log, SLOG_ERROR, "Unknown codec %s\n", open.codec ? open.codec : "(null)");
    return nullptr;
  }

  auto priv = std::make_unique<AvEncoderPrivate>();
  priv->entry = entry;
  Settings& s = priv->settings;
  s.nominator = open.nominator;
  s.denominator = open.denominator;
  s.mpi = open.mpi;
  s.width = open.width;
  s.height = open.height;
  s.bitRate = open.bitRate;
  s.crf = open.crf;
  s.profile = open.profile;
  s.level = open.level;
  s.sliceSize = open.sliceSize;
  s.sliceCount = open.sliceCount;
  s.qMin = open.qMin;
  s.qMax = open.qMax;
  s.threshold = open.threshold;
  s.trellis = open.trellis;
  s.gopSize = open.gopSize;
  s.resample = open.resample;
  s.resampleFmtOnly = open.resampleFmtOnly;

  priv->codecContext = openCodec(*entry, s, s.width, s.height, &log);
  if (!priv->codecContext) return nullptr;
  priv->frame.reset(av_frame_alloc());
  if (!priv->frame) return nullptr;

  auto ctx = std::make_unique<AvEncoderContext>();
  ctx->codec = priv->codecContext->codec;
  ctx->codecContext = priv->codecContext.get();
  ctx->frame = priv->frame.get();
  ctx->log = log;
  ctx->mutex = nullptr;
  // The piece size FFmpegEncoder cuts VP8 frames into (libvpx has no such
  // setting of its own).
  ctx->rtpPayloadSize = std::max(open.sliceSize, 0);
  ctx->priv = priv.release();
  return ctx.release();
}

extern "C" int encode_internal(AvEncoderContext* ctx, AVPacket* packet, int* gotPacket) {
  if (ctx == nullptr || ctx->priv == nullptr || packet == nullptr || gotPacket == nullptr) {
    return -1;
  }
  *gotPacket = 0;
  AvEncoderPrivate& p = *ctx->priv;
  AVFrame* in = ctx->frame;
  if (in == nullptr || in->data[0] == nullptr || in->format != AV_PIX_FMT_YUV420P ||
      !validSize(in->width, in->height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "No valid YUV 4:2:0 picture to encode\n");
    return -1;
  }

  AVCodecContext* cc = p.codecContext.get();
  const bool sizeDiffers = in->width != cc->width || in->height != cc->height;
  if (sizeDiffers && !p.scalesToConfigured()) {
    if (!reopen(ctx, in->width, in->height)) return -1;
    cc = p.codecContext.get();
  }

  AVFrame* send = in;
  if (sizeDiffers && p.scalesToConfigured()) {
    slogger_log(&ctx->log, SLOG_TRACE, "Scaling %dx%d to %dx%d\n", in->width, in->height,
                cc->width, cc->height);
  }
  if ((sizeDiffers && p.scalesToConfigured()) || cc->pix_fmt != AV_PIX_FMT_YUV420P) {
    send = convert(ctx, in);
    if (send == nullptr) {
      slogger_log(&ctx->log, SLOG_ERROR, "Can not convert the picture for %s\n", p.entry->encoder);
      return -1;
    }
  }

  const int64_t callerPts = in->pts;
  const AVPictureType callerType = in->pict_type;
  send->pts = p.nextPts++;
  // Only a key-frame request means something to a stream without B-frames;
  // other forced types could only confuse the encoder.
  send->pict_type = callerType == AV_PICTURE_TYPE_I ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (cc->flags & AV_CODEC_FLAG_QSCALE) send->quality = cc->global_quality;
  p.pending.emplace_back(send->pts, callerPts);
  if (p.pending.size() > 64) p.pending.pop_front();

  // libavcodec copies a frame that owns no buffer into a fresh one of its
  // own before the encoder sees it: a whole-picture allocation and copy per
  // picture. libx264 copies each picture into its own frames within the
  // encode call and keeps no reference to the caller's, and libavcodec drops
  // its reference once that call is made (below, before this returns), so
  // the caller's picture is lent to it instead, by a reference that frees
  // nothing.
  BufferRefPtr lent;
  if (send == in && in->buf[0] == nullptr && p.entry->family == Family::X264) {
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, in->width, in->height, 1);
    if (size > 0) {
      lent.reset(av_buffer_create(in->data[0], static_cast<size_t>(size), releaseNothing, nullptr,
                                  AV_BUFFER_FLAG_READONLY));
    }
    in->buf[0] = lent.get();  // null (libavcodec copies) when it could not be made
  }
  int ret = avcodec_send_frame(cc, send);
  // The caller's frame is left as the caller filled it.
  if (lent) in->buf[0] = nullptr;
  in->pts = callerPts;
  in->pict_type = callerType;
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Encoder refused the picture: %s\n", errorText(ret).c_str());
    return -1;
  }
  if (ret == AVERROR(EAGAIN)) {
    // Cannot happen without look-ahead; the picture is lost, the stream goes on.
    slogger_log(&ctx->log, SLOG_ERROR, "Encoder is full, picture dropped\n");
  }

  ret = avcodec_receive_packet(cc, packet);
  if (ret == AVERROR(EAGAIN)) return 0;
  if (ret < 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "Encoding failed: %s\n", errorText(ret).c_str());
    return -1;
  }
  int64_t outPts = callerPts;
  while (!p.pending.empty()) {
    const auto entry = p.pending.front();
    if (entry.first > packet->pts) break;
    p.pending.pop_front();
    if (entry.first == packet->pts) {
      outPts = entry.second;
      break;
    }
  }
  packet->pts = outPts;
  packet->dts = outPts;
  *gotPacket = 1;
  slogger_log(&ctx->log, SLOG_TRACE, "Packet of %d bytes%s\n", packet->size,
              (packet->flags & AV_PKT_FLAG_KEY) ? " (key)" : "");
  return 0;
}

extern "C" void setVideoResolutions(AvEncoderContext* ctx, int width, int height) {
  if (ctx == nullptr || ctx->priv == nullptr) return;
  if (!validSize(width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Invalid resolution %dx%d ignored\n", width, height);
    return;
  }
  const AVCodecContext* cc = ctx->priv->codecContext.get();
  if (cc->width == width && cc->height == height) return;
  if (!reopen(ctx, width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Can not change resolution to %dx%d, keeping %dx%d\n",
                width, height, cc->width, cc->height);
  }
}

extern "C" void close_encoder(AvEncoderContext* ctx) {
  if (ctx == nullptr) return;
  delete ctx->priv;  // frees codec context, frames, scaler
  delete ctx;
}
