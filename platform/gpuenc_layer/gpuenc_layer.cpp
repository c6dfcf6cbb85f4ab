// libgpuenc_layer: H.264 on the GPU through FFmpeg's NVENC encoder.
//
// Deliberately small: one CUDA device per encoder, software YUV 4:2:0 frames
// that NVENC uploads itself, low-latency settings (no B-frames, no look-ahead),
// one packet per picture. Only the codec name "H264" is served.
//
// Output: the NAL units of one packet, start codes removed, copied back to
// back into one malloc'd block that begins with the first fragment; the
// fragment entry array lies at the end of the same block, so freeing the
// block (the caller's freeData) frees everything.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "annexb.h"
#include "ffmpeg_ptr.h"
#include "gpuenc_layer.h"
#include "slogger.h"

namespace {

using ffmpeg::BufferRefPtr;
using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;


constexpr const char* kEncoderName = "h264_nvenc";

// Creates a CUDA device context on the default device and returns null if that fails; the caller
// owns the only reference.
BufferRefPtr openDevice() {
  AVBufferRef* device = nullptr;
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0) {
    return nullptr;
  }
  return BufferRefPtr(device);
}

// Holds the values from cuda_encode_layer_init so that openCodec can rebuild the codec at another
// size. A value of zero or less leaves the encoder's default in place.
struct Settings {
  int nominator, denominator, width, height, bitRate, profile, level, qMin, qMax, gopSize;
};

// The opaque context returned by cuda_encode_layer_init, passed back by the caller on every call,
// and freed by cuda_encode_layer_destroy.
struct GpuEncoder {
  Settings settings{};
  BufferRefPtr device;
  CodecContextPtr codec;
  FramePtr frame;
  PacketPtr packet;
  SLogSlot log{};
  // Counts the frames sent to the codec and supplies each frame's pts, whatever pts the caller
  // passes in.
  int64_t nextPts = 0;
};

// Builds and opens a new codec context from e.settings at the given size, and returns null on any
// failure.
CodecContextPtr openCodec(GpuEncoder& e, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name(kEncoderName);
  if (codec == nullptr) return nullptr;
  CodecContextPtr cc(avcodec_alloc_context3(codec));
  if (!cc) return nullptr;
  const Settings& s = e.settings;
  cc->width = width;
  cc->height = height;
  cc->pix_fmt = AV_PIX_FMT_YUV420P;
  // Defaults to 30/1 unless both parts are positive; for example, 30000/1001 is kept as it is.
  cc->framerate = (s.nominator > 0 && s.denominator > 0) ? AVRational{s.nominator, s.denominator}
                                                         : AVRational{30, 1};
  // The time base is the inverse of the frame rate, so 30000/1001 gives 1001/30000 and each pts
  // step is one frame.
  cc->time_base = av_inv_q(cc->framerate);
  cc->max_b_frames = 0;
  if (s.gopSize > 0) cc->gop_size = s.gopSize;
  if (s.bitRate > 0) cc->bit_rate = s.bitRate;
  if (s.profile > 0) cc->profile = s.profile;
  if (s.level > 0) cc->level = s.level;
  // Both bounds are capped at 51, the highest QP H.264 allows.
  if (s.qMin > 0) cc->qmin = std::min(s.qMin, 51);
  if (s.qMax > 0) cc->qmax = std::min(s.qMax, 51);
  // Each codec context takes its own reference to the shared device, so replacing the codec keeps
  // the device open.
  cc->hw_device_ctx = av_buffer_ref(e.device.get());
  if (cc->hw_device_ctx == nullptr) return nullptr;
  av_opt_set(cc->priv_data, "preset", "p1", 0);
  av_opt_set(cc->priv_data, "tune", "ull", 0);
  av_opt_set_int(cc->priv_data, "zerolatency", 1, 0);
  av_opt_set_int(cc->priv_data, "delay", 0, 0);
  av_opt_set_int(cc->priv_data, "forced-idr", 1, 0);
  if (avcodec_open2(cc.get(), codec, nullptr) < 0) {
    slogger_log(&e.log, SLOG_ERROR, "Can not open %s at %dx%d\n", kEncoderName, width, height);
    return nullptr;
  }
  return cc;
}

// Copies the NAL units of [data, data + size) into one block (see top).
bool collectNals(const uint8_t* data, int size, EncoderResultFragments* out) {
  struct Span {
    const uint8_t* begin;
    int length;
  };
  std::vector<Span> spans;
  int total = 0;
  annexb::forEachUnit(data, static_cast<size_t>(size), [&](const uint8_t* unit, size_t n) {
    spans.push_back(Span{unit, static_cast<int>(n)});
    total += static_cast<int>(n);
    return true;
  });
  const int count = static_cast<int>(spans.size());
  if (count == 0) return true;

  // Rounds the payload size up to the entry alignment. For example, with total 13 and an alignment
  // of 8, (13+7)/8*8 gives 16, so the entries start at block + 16.
  const size_t entriesAt = (static_cast<size_t>(total) + alignof(FragmentEntry) - 1) /
                           alignof(FragmentEntry) * alignof(FragmentEntry);
  auto* block = static_cast<uint8_t*>(malloc(entriesAt + sizeof(FragmentEntry) * count));
  if (block == nullptr) return false;
  auto* entries = reinterpret_cast<FragmentEntry*>(block + entriesAt);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(block + at, spans[i].begin, static_cast<size_t>(spans[i].length));
    entries[i].size = spans[i].length;
    entries[i].data = block + at;
    at += static_cast<size_t>(spans[i].length);
  }
  out->entries = entries;
  out->count = count;
  return true;
}

}  // namespace

// Reports 1 only if the encoder is present and a CUDA device can be created. The device made for
// this check is not kept.
extern "C" int cuda_encode_layer_init_lib(void) {
  if (avcodec_find_encoder_by_name(kEncoderName) == nullptr) return 0;
  return openDevice() ? 1 : 0;
}

extern "C" void* cuda_encode_layer_init(int nominator, int denominator, int /*mpi*/, int width,
                                        int height, int bitRate, int /*crf*/, int profile,
                                        int level, int /*sliceSize*/, int /*sliceCount*/,
                                        int qMin, int qMax, int /*threshold*/, int /*trellis*/,
                                        int gopSize, const char* codec, bool /*resample*/,
                                        bool /*resampleFmtOnly*/, bool debug) {
  // Owned by a unique_ptr until the end, so every early return frees the encoder.
  auto e = std::make_unique<GpuEncoder>();
  slogger_init_slot(&e->log, "gpuenc", debug ? 1 : 0);
  if (codec == nullptr || strcasecmp(codec, "H264") != 0) {
    slogger_log(&e->log, SLOG_ERROR, "The GPU encoder serves H264 only, not %s\n",
                codec ? codec : "(null)");
    return nullptr;
  }
  if (width <= 0 || height <= 0) return nullptr;
  e->settings = Settings{nominator, denominator, width, height, bitRate,
                         profile,   level,       qMin,  qMax,   gopSize};
  // Opened once per encoder and shared by every codec context built later.
  e->device = openDevice();
  if (!e->device) {
    slogger_log(&e->log, SLOG_ERROR, "No CUDA device\n");
    return nullptr;
  }
  e->codec = openCodec(*e, width, height);
  e->frame.reset(av_frame_alloc());
  e->packet.reset(av_packet_alloc());
  if (!e->codec || !e->frame || !e->packet) return nullptr;
  return e.release();
}

// Returns -1 on bad input or failure, and 0 otherwise, including when no packet is ready yet.
extern "C" int cuda_encode_layer_encode(int offset, int size, int64_t pts, int width, int height,
                                        int picType, void* ctx, unsigned char* data,
                                        EncoderResultFragments* fragments, EncodeResult* result,
                                        void* /*extra*/) {
  auto* e = static_cast<GpuEncoder*>(ctx);
  if (e == nullptr || data == nullptr || fragments == nullptr || offset < 0) return -1;
  const int needed = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
  // For 640x480, needed is 640*480*3/2 = 460800 bytes.
  if (needed <= 0 || size < needed) return -1;
  // A frame at a new size rebuilds the codec. The old codec is kept if the rebuild fails.
  if (width != e->codec->width || height != e->codec->height) {
    CodecContextPtr fresh = openCodec(*e, width, height);
    if (!fresh) return -1;
    e->codec = std::move(fresh);
  }

  AVFrame* frame = e->frame.get();
  av_image_fill_arrays(frame->data, frame->linesize, data + offset, AV_PIX_FMT_YUV420P, width,
                       height, 1);
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->pts = e->nextPts++;
  frame->pict_type = picType == AV_PICTURE_TYPE_I ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int ret = avcodec_send_frame(e->codec.get(), frame);
  // The frame's planes point into the caller's buffer, so they are cleared once the frame has been
  // sent.
  for (auto& plane : frame->data) plane = nullptr;
  if (ret < 0) return -1;

  av_packet_unref(e->packet.get());
  ret = avcodec_receive_packet(e->codec.get(), e->packet.get());
  // With no packet ready yet, the call returns 0 and leaves fragments untouched.
  if (ret == AVERROR(EAGAIN)) return 0;
  if (ret < 0) return -1;
  // collectNals copies the bytes, so the packet can be released right after.
  const bool ok = collectNals(e->packet->data, e->packet->size, fragments);
  av_packet_unref(e->packet.get());
  if (!ok) return -1;
  // syncTime reports the caller's pts, not the frame's internal pts.
  if (result != nullptr) result->syncTime = pts;
  return 0;
}

extern "C" void cuda_encode_layer_setResolution(void* ctx, int width, int height) {
  auto* e = static_cast<GpuEncoder*>(ctx);
  if (e == nullptr || width <= 0 || height <= 0) return;
  // The codec is replaced only if the new one opens; otherwise the old size stays in use.
  if (CodecContextPtr fresh = openCodec(*e, width, height)) e->codec = std::move(fresh);
}

extern "C" void cuda_encode_layer_destroy(void* ctx) { delete static_cast<GpuEncoder*>(ctx); }
