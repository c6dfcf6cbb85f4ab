// A "libx264enc_layer.so" that encodes nothing and records every call, so
// tests can see exactly what X264Encoder hands its back end.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "recording.h"
#include "slogger.h"
#include "x264enc_layer.h"

// Per-open state: the mutex passed to the open, the configured size and scale, two knobs taken
// from the host parameters, the pts of the last fill, and a log slot.
struct X264LayerContext {
  void* mutex = nullptr;
  int width = 0, height = 0, scale = 0;
  bool zeroConfiguredSize = false;
  bool failEncode = false;
  int64_t lastPts = 0;
  SLogSlot log{};
};

namespace {

// Shared by every context, in call order; emptied only by x264_standin_reset.
std::vector<X264StandinCall> calls;

// Whether some thread holds `mutex`: a recursive mutex held by the calling
// thread would let this thread in again, so another thread asks.
int heldElsewhere(void* mutex) {
  if (mutex == nullptr) return 0;
  int busy = 0;
  // A fresh thread tries the lock: EBUSY means another thread, the caller included, holds it;
  // otherwise the lock was free and is released at once.
  std::thread probe([&] {
    auto* m = static_cast<pthread_mutex_t*>(mutex);
    if (pthread_mutex_trylock(m) == EBUSY) {
      busy = 1;
    } else {
      pthread_mutex_unlock(m);
    }
  });
  probe.join();
  return busy;
}

// Returns the stored entry so the caller can add its own fields; the reference stays valid only
// until the next push_back.
X264StandinCall& record(const char* name, void* mutex) {
  X264StandinCall call{};
  // The entry is zero-initialised, so copying at most 39 bytes keeps the name terminated; longer
  // names are cut short.
  std::strncpy(call.name, name, sizeof(call.name) - 1);
  call.lockHeld = heldElsewhere(mutex);
  calls.push_back(call);
  return calls.back();
}

// Static, so the fragment data pointer stays valid after the call; the caller frees only the
// entries array.
const unsigned char kSlice[] = {0x65, 0x88, 0x84, 0x00};

}  // namespace

// The pointer points into the call list and is valid until the next recorded call or reset.
extern "C" const X264StandinCall* x264_standin_calls(int* count) {
  *count = static_cast<int>(calls.size());
  return calls.data();
}

extern "C" void x264_standin_reset() { calls.clear(); }

// The open is recorded even when it is refused; only non-positive sizes are refused here.
extern "C" X264LayerContext* _x264_init_encoder(void* mutex, EncodeOpenStruct open) {
  record("_x264_init_encoder", mutex);
  if (open.width <= 0 || open.height <= 0) return nullptr;
  auto* ctx = new X264LayerContext;
  ctx->mutex = mutex;
  ctx->width = open.width;
  ctx->height = open.height;
  ctx->scale = open.resample && !open.resampleFmtOnly ? 1 : 0;
  ctx->zeroConfiguredSize = open.hostParam1 == 1;
  ctx->failEncode = open.hostParam2 == 1;
  slogger_init_slot(&ctx->log, "x264standin", 0);
  return ctx;
}

// Reports one output on every call that does not fail, whether or not a picture was filled.
extern "C" int _x264_encode_internal(X264LayerContext* ctx, int* gotOutput) {
  record("_x264_encode_internal", ctx->mutex);
  if (ctx->failEncode) return X264_LAYER_FAILED;
  *gotOutput = 1;
  return X264_LAYER_OK;
}

// Records lockHeld 0 because no mutex is passed; the entries come from malloc, so the caller frees
// them with free().
extern "C" int _x264_fillResult(X264LayerContext*, EncoderResultFragments* fragments) {
  record("_x264_fillResult", nullptr);
  fragments->entries = static_cast<FragmentEntry*>(malloc(sizeof(FragmentEntry)));
  fragments->entries[0].size = sizeof(kSlice);
  fragments->entries[0].data = const_cast<unsigned char*>(kSlice);
  fragments->count = 1;
  return X264_LAYER_OK;
}

// The requested size is recorded and adopted as given.
extern "C" int _x264_setVideoResolutions(X264LayerContext* ctx, int width, int height) {
  X264StandinCall& call = record("_x264_setVideoResolutions", ctx->mutex);
  call.width = width;
  call.height = height;
  ctx->width = width;
  ctx->height = height;
  return X264_LAYER_OK;
}

extern "C" int _x264_close_encoder(X264LayerContext* ctx) {
  record("_x264_close_encoder", ctx->mutex);
  delete ctx;
  return X264_LAYER_OK;
}

extern "C" void* _x264_getLogContext(X264LayerContext* ctx) { return &ctx->log; }

// With zeroConfiguredSize set the reported size is 0x0, while the context keeps its real size.
extern "C" int _x264_getConfigResolution(X264LayerContext* ctx, int* width, int* height,
                                         int* scale) {
  *width = ctx->zeroConfiguredSize ? 0 : ctx->width;
  *height = ctx->zeroConfiguredSize ? 0 : ctx->height;
  *scale = ctx->scale;
  return X264_LAYER_OK;
}

extern "C" int _x264_fillBuffer(X264LayerContext* ctx, unsigned char* data, int offset, int width,
                                int height, int64_t pts) {
  // The picture pointer is recorded as it is, so a test can compare it with the buffer it passed
  // in.
  X264StandinCall& call = record("_x264_fillBuffer", ctx->mutex);
  call.data = data;
  call.offset = offset;
  call.width = width;
  call.height = height;
  call.pts = pts;
  ctx->lastPts = pts;
  return X264_LAYER_OK;
}

extern "C" int _x264_requestIFrame(X264LayerContext*) {
  record("_x264_requestIFrame", nullptr);
  return X264_LAYER_OK;
}

// For example, a fill with pts 777 gives 1777.
extern "C" int64_t _x264_getEncodedPts(X264LayerContext* ctx) {
  return ctx->lastPts + kX264StandinPtsShift;
}
