// libgpudec_layer: GPU decoding through FFmpeg's CUDA hardware path, for
// CudaDecoder.
//
// Decoded pictures stay in GPU memory. Each one is handed out as an HwFrame
// record (malloc'd here, freed by its holder after release()) that keeps a
// reference to the CUDA frame; download() copies it to the host as NV12.
// On a machine without a usable CUDA device cuda_decode_layer_init returns 0
// and nothing else is tried. Requested output sizes are recorded and reported
// back, but pictures are not scaled on the GPU.
#include "gpudec_layer.h"
#include "ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>

#include "slogger.h"

namespace {

using ffmpeg::BufferRefPtr;
using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::SwsPtr;


struct GpuDecoder {
  SLogSlot log;
  // Constant after open.
  BufferRefPtr device;
  CodecContextPtr avctx;
  PacketPtr packet;
  FramePtr frame;
  // Last picture's size, or the opener's until the first picture.
  int width = 0;
  int height = 0;
  int targetWidth = 0;
  int targetHeight = 0;
  bool draining = false;  // the end of the stream was signalled; access units are refused
};

AVCodecID codecId(const char* name) {
  struct Entry {
    const char* name;
    AVCodecID id;
  };
  static constexpr Entry kNames[] = {
      {"H264", AV_CODEC_ID_H264},  {"H265", AV_CODEC_ID_HEVC},          {"HEVC", AV_CODEC_ID_HEVC},
      {"VP8", AV_CODEC_ID_VP8},    {"VP9", AV_CODEC_ID_VP9},            {"MPEG1", AV_CODEC_ID_MPEG1VIDEO},
      {"MPEG2", AV_CODEC_ID_MPEG2VIDEO}, {"MPEG4", AV_CODEC_ID_MPEG4},  {"MJPEG", AV_CODEC_ID_MJPEG},
  };
  if (name == nullptr) return AV_CODEC_ID_NONE;
  for (const Entry& e : kNames) {
    if (std::strcmp(e.name, name) == 0) return e.id;
  }
  return AV_CODEC_ID_NONE;
}

bool supportsCuda(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (config == nullptr) return false;
    if (config->device_type == AV_HWDEVICE_TYPE_CUDA &&
        (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
      return true;
    }
  }
}

// Only CUDA surfaces are accepted: a silent fall-back to software frames would
// hand out records whose pictures are not on the GPU.
AVPixelFormat pickCuda(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_CUDA) return *f;
  }
  return AV_PIX_FMT_NONE;
}

AVFrame* frameOf(HwFrame* record) { return static_cast<AVFrame*>(record->priv); }

void releaseFrame(HwFrame* record) {
  if (record == nullptr) return;
  AVFrame* frame = frameOf(record);
  av_frame_free(&frame);
  record->priv = nullptr;
}

// Copies the picture to `destination` as NV12: media::yuv420Size(width, height)
// bytes, the pictures being of even size.
void downloadFrame(HwFrame* record, void* destination) {
  if (record == nullptr || record->priv == nullptr || destination == nullptr) return;
  FramePtr host(av_frame_alloc());
  if (!host || av_hwframe_transfer_data(host.get(), frameOf(record), 0) < 0) {
    slogger_log(nullptr, SLOG_ERROR, "GPU picture download failed\n");
    return;
  }
  auto* dst = static_cast<uint8_t*>(destination);
  const int size = av_image_get_buffer_size(AV_PIX_FMT_NV12, host->width, host->height, 1);
  if (host->format == AV_PIX_FMT_NV12) {
    av_image_copy_to_buffer(dst, size, host->data, host->linesize, AV_PIX_FMT_NV12, host->width,
                            host->height, 1);
    return;
  }
  // Deeper surfaces (P010, P016) come down as 16-bit: narrow them to NV12.
  SwsPtr sws(sws_getContext(host->width, host->height, static_cast<AVPixelFormat>(host->format),
                            host->width, host->height, AV_PIX_FMT_NV12, SWS_POINT, nullptr,
                            nullptr, nullptr));
  uint8_t* planes[4] = {nullptr};
  int strides[4] = {0};
  if (!sws || av_image_fill_arrays(planes, strides, dst, AV_PIX_FMT_NV12, host->width,
                                   host->height, 1) < 0) {
    slogger_log(nullptr, SLOG_ERROR, "GPU picture format %d not convertible\n", host->format);
    return;
  }
  sws_scale(sws.get(), host->data, host->linesize, 0, host->height, planes, strides);
}

void cloneFrame(HwFrame* record, HwFrame* copy) {
  if (record == nullptr || copy == nullptr) return;
  *copy = *record;
  copy->priv = record->priv != nullptr ? av_frame_clone(frameOf(record)) : nullptr;
}

// Hands out the decoder's next picture as a new HwFrame record in *output,
// with its description. Returns 1 when a picture came out, 0 when none is
// ready, AVERROR_EOF once a draining decoder has given its last, -1 when out
// of memory; the outputs are set only with a picture.
int takePicture(GpuDecoder* dec, int64_t fallbackPts, int64_t* timestamp, int32_t* height,
                int32_t* width, int32_t* outSize, int32_t* picType, void** output) {
  av_frame_unref(dec->frame.get());
  const int rc = avcodec_receive_frame(dec->avctx.get(), dec->frame.get());
  if (rc == AVERROR_EOF) return rc;
  if (rc < 0) return 0;

  auto* record = static_cast<HwFrame*>(std::calloc(1, sizeof(HwFrame)));
  if (record == nullptr) return -1;
  AVFrame* picture = av_frame_alloc();
  if (picture == nullptr) {
    std::free(record);
    return -1;
  }
  av_frame_move_ref(picture, dec->frame.get());
  record->width = picture->width;
  record->height = picture->height;
  record->release = releaseFrame;
  record->download = downloadFrame;
  record->clone = cloneFrame;
  record->priv = picture;

  dec->width = picture->width;
  dec->height = picture->height;
  if (timestamp != nullptr) *timestamp = picture->pts != AV_NOPTS_VALUE ? picture->pts : fallbackPts;
  if (width != nullptr) *width = picture->width;
  if (height != nullptr) *height = picture->height;
  if (picType != nullptr) *picType = picture->pict_type;
  *outSize = av_image_get_buffer_size(AV_PIX_FMT_NV12, picture->width, picture->height, 1);
  *output = record;
  return 1;
}

}  // namespace

extern "C" int cuda_decode_layer_init(void) {
  AVBufferRef* raw = nullptr;
  const int rc = av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0);
  BufferRefPtr device(raw);
  return rc == 0 && device ? 1 : 0;
}

extern "C" void* cuda_decode_layer_open(int nominator, int denominator, int debug, int width,
                                        int height, const char* codec) {
  try {
    auto dec = std::make_unique<GpuDecoder>();
    slogger_init_slot(&dec->log, "gpudec", debug);
    const AVCodec* decoder = avcodec_find_decoder(codecId(codec));
    if (decoder == nullptr || !supportsCuda(decoder)) {
      slogger_log(&dec->log, SLOG_ERROR, "no CUDA decoder for \"%s\"\n", codec ? codec : "(null)");
      return nullptr;
    }
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0) {
      return nullptr;
    }
    dec->device.reset(device);
    dec->avctx.reset(avcodec_alloc_context3(decoder));
    dec->packet.reset(av_packet_alloc());
    dec->frame.reset(av_frame_alloc());
    if (!dec->avctx || !dec->packet || !dec->frame) return nullptr;
    dec->avctx->hw_device_ctx = av_buffer_ref(dec->device.get());
    dec->avctx->get_format = pickCuda;
    if (nominator > 0 && denominator > 0) dec->avctx->framerate = AVRational{nominator, denominator};
    if (avcodec_open2(dec->avctx.get(), decoder, nullptr) < 0) return nullptr;
    dec->width = width;
    dec->height = height;
    return dec.release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" int cuda_decode_layer_decodeBuffer(void* ctx, int offset, int size, int64_t pts,
                                              void* data, int64_t* timestamp, int32_t* height,
                                              int32_t* width, int32_t* outSize, int32_t* picType,
                                              void** output) {
  auto* dec = static_cast<GpuDecoder*>(ctx);
  if (dec == nullptr || data == nullptr || offset < 0 || size <= 0 || outSize == nullptr ||
      output == nullptr) {
    return -1;
  }
  if (dec->draining) return AVERROR_EOF;
  AVPacket* pkt = dec->packet.get();
  av_packet_unref(pkt);
  pkt->data = static_cast<uint8_t*>(data) + offset;
  pkt->size = size;
  pkt->pts = pts;
  const int sent = avcodec_send_packet(dec->avctx.get(), pkt);
  pkt->data = nullptr;
  pkt->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
  const int rc = takePicture(dec, pts, timestamp, height, width, outSize, picType, output);
  return rc == -1 ? -1 : 0;
}

extern "C" int cuda_decode_layer_drain(void* ctx, int64_t* timestamp, int32_t* height,
                                       int32_t* width, int32_t* outSize, int32_t* picType,
                                       void** output) {
  auto* dec = static_cast<GpuDecoder*>(ctx);
  if (dec == nullptr || outSize == nullptr || output == nullptr) return -1;
  int rc = 0;
  if (!dec->draining) {
    // A null packet tells the decoder that nothing more comes.
    rc = avcodec_send_packet(dec->avctx.get(), nullptr);
    dec->draining = rc >= 0 || rc == AVERROR_EOF;
  }
  if (dec->draining) rc = takePicture(dec, 0, timestamp, height, width, outSize, picType, output);
  if (rc == 1) return 0;
  // Nothing left, or an error: the drain ends and the decoder takes a new stream.
  avcodec_flush_buffers(dec->avctx.get());
  dec->draining = false;
  return rc == 0 || rc == AVERROR_EOF ? 0 : -1;
}

extern "C" void cuda_decode_layer_getVideoResolution(void* ctx, int* width, int* height) {
  auto* dec = static_cast<GpuDecoder*>(ctx);
  if (dec == nullptr) return;
  if (width != nullptr) *width = dec->targetWidth > 0 ? dec->targetWidth : dec->width;
  if (height != nullptr) *height = dec->targetHeight > 0 ? dec->targetHeight : dec->height;
}

extern "C" void cuda_decode_layer_setExtraDataBuffer(void* ctx, void* data, int size) {
  auto* dec = static_cast<GpuDecoder*>(ctx);
  if (dec == nullptr || data == nullptr || size <= 0) return;
  // Parameter sets travel in-band; the decoder keeps them.
  AVPacket* pkt = dec->packet.get();
  av_packet_unref(pkt);
  pkt->data = static_cast<uint8_t*>(data);
  pkt->size = size;
  avcodec_send_packet(dec->avctx.get(), pkt);
  pkt->data = nullptr;
  pkt->size = 0;
}

extern "C" void cuda_decode_layer_setResolution(void* ctx, int width, int height) {
  auto* dec = static_cast<GpuDecoder*>(ctx);
  if (dec == nullptr) return;
  dec->targetWidth = width > 0 && height > 0 ? width : 0;
  dec->targetHeight = width > 0 && height > 0 ? height : 0;
}

extern "C" void cuda_decode_layer_destroy(void* ctx) { delete static_cast<GpuDecoder*>(ctx); }
