/*
 * Encodes raw YUV 4:2:0 pictures through the CUDA encoding layer behind the AbstractEncoder
 * interface. init() probes the library, opens a context under the family lock with every field of
 * the open struct and gives it to `handle`; destroy() resets it. encode() checks the picture
 * against the shared-memory area before the back end reads it, then hands the back end's fragments
 * to the result.
 */
#include "CudaEncoder.h"

#include "EncoderInput.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "NalSend.h"
#include "gpuenc_layer.h"

CudaEncoder::CudaEncoder(std::string name, CodecArea area)
    : AbstractEncoder(std::move(name), kFamilyCuda, MUTEX_CUDA, std::move(area)) {}

void CudaEncoder::init(EncodeOpenStruct* open) {
  // The library probe is not serialised: it only asks whether a device opens.
  if (cuda_encode_layer_init_lib() == 0) throw EncoderException("Can not init GPU");
  if (open == nullptr) throw EncoderException("Can not init GPU");
  debugEnabled = open->debug;
  void* ctx = nullptr;
  {
    LockScope scope(lock);
    ctx = cuda_encode_layer_init(open->nominator, open->denominator, open->mpi, open->width,
                                 open->height, open->bitRate, open->crf, open->profile,
                                 open->level, open->sliceSize, open->sliceCount, open->qMin,
                                 open->qMax, open->threshold, open->trellis, open->gopSize,
                                 open->codec, open->resample, open->resampleFmtOnly, open->debug);
  }
  if (ctx == nullptr) throw EncoderException("Can not init GPU");
  handle = adoptBackEnd<void, cuda_encode_layer_destroy>(ctx, lock);
}

void CudaEncoder::destroy() { handle.reset(); }

void CudaEncoder::setResolution(int width, int height) {
  if (handle == nullptr) return;
  LockScope scope(lock);
  cuda_encode_layer_setResolution(handle.get(), width, height);
}

void CudaEncoder::encode(unsigned char* data, int offset, int size, long pts, int width,
                         int height, int picType, EncodeResult* result, void* extra) {
  lastError_.clear();
  // With no result there is nowhere to report to, so the call returns without setting lastError_.
  if (result == nullptr) return;
  if (handle == nullptr) {
    lastError_ = "The encoder is not open";
    return;
  }
  const std::string refusal = checkPicture(shmArea, getShmAreaSize(), data, offset, size, width, height);
  if (!refusal.empty()) {
    lastError_ = refusal;
    return;
  }
  EncoderResultFragments fragments{0, nullptr};
  if (cuda_encode_layer_encode(offset, size, pts, width, height, picType, handle.get(), data,
                               &fragments, result, extra) < 0) {
    lastError_ = "The GPU encoder refused the picture";
  }
  // Set even after the back end refused the picture, so the result always carries this call's time
  // stamp and whatever fragments came back.
  result->timestamp = pts;
  result->fragments = fragments;
  // release and packet are set only when at least one fragment exists; the first fragment's data
  // is then the start of the block freeData frees.
  if (fragments.count >= 1) {
    result->release = freeData;
    result->packet = fragments.entries[0].data;
  }
}
