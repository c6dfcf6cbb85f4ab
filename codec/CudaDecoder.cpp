/*
 * Decodes compressed video through the CUDA decoding layer behind the AbstractDecoder interface.
 * init() probes the library, opens a context under the family lock and hands it to `handle`, which
 * destroy() resets. decode() and drain() need that open handle and pass every picture through
 * deliver(). deliver() either leaves the picture on the GPU and gives the caller its HwFrame, or
 * downloads it as NV12, converts it to planar YUV 4:2:0 in the caller's buffer and lets go of the
 * GPU frame before returning. Each call starts with lastError_ cleared, and refusals write their
 * reason there.
 */
#include "CudaDecoder.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cstdlib>
#include <vector>

#include "DecodeGuards.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "gpudec_layer.h"
#include "media_limits.h"
#include "slogger.h"
#include "util.h"

namespace {

// A GPU picture this codec holds only for the length of one call.
struct HwFrameReleaser {
  // The frame's own release callback runs first, when it has one, then the struct itself goes to
  // std::free, so an HwFrame handed to this deleter must come from malloc-family memory.
  void operator()(HwFrame* frame) const {
    if (frame->release != nullptr) frame->release(frame);
    std::free(frame);
  }
};
using HwFramePtr = std::unique_ptr<HwFrame, HwFrameReleaser>;

}  // namespace

CudaDecoder::CudaDecoder(std::string name, CodecArea area)
    : AbstractDecoder(std::move(name), kFamilyCuda, MUTEX_CUDA, std::move(area)) {}

void CudaDecoder::init(DecodeOpenStruct* open) {
  // The library probe is not a back-end call on a context: no lock.
  if (cuda_decode_layer_init() == 0) throw DecoderException("Can not init GPU");
  if (open == nullptr) throw DecoderException("Can not init GPU");
  debugEnabled = open->debug != 0;
  void* ctx = nullptr;
  {
    LockScope held(lock);
    ctx = cuda_decode_layer_open(open->nominator, open->denominator, open->debug, open->width,
                                 open->height, open->codec);
  }
  if (ctx == nullptr) throw DecoderException("Can not init GPU");
  // From here `handle` owns the context together with its destroy function and the lock, so
  // destroy() is where the context is torn down.
  handle = adoptBackEnd<void, cuda_decode_layer_destroy>(ctx, lock);
}

void CudaDecoder::destroy() { handle.reset(); }

// The three trailing ints are ignored here. The input is bounds-checked against the shared-memory
// area before the back end sees it; the back end then writes the picture's description straight
// into `result`.
int CudaDecoder::decode(void* data, int offset, int size, long pts, DecodeResultStruct* result,
                        void** output, int, int, int) {
  lastError_.clear();
  void* ctx = handle.get();
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  lastError_ = decodeguard::checkInput(shmArea, getShmAreaSize(), data, offset, size);
  if (!lastError_.empty()) {
    slogger_log(nullptr, SLOG_ERROR, "%s\n", lastError_.c_str());
    return -1;
  }
  bool refusedWhileDraining = false;
  const int rc = deliver(result, output, [&](void** picture) {
    const int decoded = cuda_decode_layer_decodeBuffer(
        ctx, offset, size, pts, data, &result->timestamp, &result->height, &result->width,
        &result->size, &result->picType, picture);
    // AVERROR_EOF from the back end means draining has started; the refusal message is set after
    // deliver() so that it replaces any message deliver() left.
    refusedWhileDraining = decoded == AVERROR_EOF;
    return decoded;
  });
  if (refusedWhileDraining) lastError_ = decodeguard::kDrainingRefusal;
  return rc;
}

int CudaDecoder::drain(DecodeResultStruct* result, void** output) {
  lastError_.clear();
  void* ctx = handle.get();
  if (ctx == nullptr || result == nullptr || output == nullptr) {
    lastError_ = "Decoder is not open";
    return -1;
  }
  bool failed = false;
  const int rc = deliver(result, output, [&](void** picture) {
    const int drained = cuda_decode_layer_drain(ctx, &result->timestamp, &result->height,
                                                &result->width, &result->size, &result->picType,
                                                picture);
    // Only a negative back-end code counts as failure; a drain that simply has no picture left
    // leaves lastError_ empty.
    failed = drained < 0;
    return drained;
  });
  // A more specific reason already set by deliver(), such as a picture that does not fit, is kept.
  if (failed && lastError_.empty()) lastError_ = "The GPU decoder failed at the end of the stream";
  return rc;
}

// The mode follows *output: null keeps the picture on the GPU, a buffer asks for host bytes. The
// return value of `produce` is not looked at; result->size of 0 alone means no picture.
int CudaDecoder::deliver(DecodeResultStruct* result, void** output,
                         const std::function<int(void**)>& produce) {
  if (*output == nullptr) {
    // Host form: the picture stays in GPU memory.
    produce(output);
    if (result->size == 0) return -1;
    result->valid = true;
    result->hwFrame = *output;
    return 0;
  }

  // The caller gave a buffer (the worker gives byte 0 of the area): the
  // picture must end up there, so bring it to the host and let go of the GPU
  // copy at once rather than leave it unreferenced on the device.
  void* gpu = nullptr;
  produce(&gpu);
  // Owning the frame here means every return below releases the GPU picture, including the
  // refusals.
  HwFramePtr frame(static_cast<HwFrame*>(gpu));
  // Clearing the whole result keeps a caller from reading the back end's half-filled description
  // as a picture.
  if (result->size == 0 || !frame) {
    *result = DecodeResultStruct{};
    return -1;
  }
  const int w = frame->width;
  const int h = frame->height;
  // NV12 and planar 4:2:0 take the same bytes for the even sizes a GPU gives.
  const int64_t bytes = media::yuv420Size(w, h);
  lastError_ = decodeguard::checkOutput(shmArea, getShmAreaSize(), *output, bytes, w, h);
  // Checked after the bounds check, so for a bad size this message replaces the bounds message;
  // either way the picture is refused before anything is written.
  if (!media::validPictureSize(w, h) || (w % 2) != 0 || (h % 2) != 0 ||
      frame->download == nullptr) {
    lastError_ = "GPU picture " + std::to_string(w) + "x" + std::to_string(h) +
                 " can not be brought to the host";
  }
  if (!lastError_.empty()) {
    slogger_log(nullptr, SLOG_ERROR, "%s\n", lastError_.c_str());
    *result = DecodeResultStruct{};
    return -1;
  }
  // NV12 interleaves chroma, so the download lands in a staging block and is then split into
  // separate planes in the caller's buffer.
  std::vector<unsigned char> nv12(static_cast<size_t>(bytes));
  frame->download(frame.get(), nv12.data());
  util::NV12_YUV420P(nv12.data(), static_cast<unsigned char*>(*output), w, h);
  result->size = static_cast<int32_t>(bytes);
  result->width = w;
  result->height = h;
  result->valid = true;
  // Null because the GPU frame is released when `frame` goes out of scope.
  result->hwFrame = nullptr;
  return 0;
}

void CudaDecoder::setResolution(int width, int height) {
  void* ctx = handle.get();
  if (ctx == nullptr) return;
  LockScope held(lock);
  cuda_decode_layer_setResolution(ctx, width, height);
}

// Returns 0x0 while no context is open.
std::pair<int, int> CudaDecoder::getVideoResolution() {
  int width = 0;
  int height = 0;
  if (void* ctx = handle.get()) cuda_decode_layer_getVideoResolution(ctx, &width, &height);
  return {width, height};
}

void CudaDecoder::setExtraDataBuffer(void* data, int size) {
  void* ctx = handle.get();
  if (ctx == nullptr) return;
  LockScope held(lock);
  cuda_decode_layer_setExtraDataBuffer(ctx, data, size);
}
