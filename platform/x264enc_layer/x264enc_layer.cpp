// libx264enc_layer: real-time H.264 encoding with libx264 (see the header for
// the settings and every refusal).
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <utility>

extern "C" {
#include <x264.h>
}

#include "media_limits.h"
#include "slogger.h"
#include "x264enc_layer.h"

namespace {

// Closes the encoder through x264_encoder_close when an EncoderPtr is reset, replaced or
// destroyed, so a reopen or a context delete closes the old encoder exactly once.
struct EncoderCloser {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using EncoderPtr = std::unique_ptr<x264_t, EncoderCloser>;

// Locks the family mutex the codec handed over, when there is one.
class MutexGuard {
 public:
  // The pointer is read as a pthread_mutex_t, so a caller must hand over a real pthread mutex such
  // as the one FMutex::getUnderlyingMutex returns; a null pointer makes the guard do nothing.
  explicit MutexGuard(void* mutex) : mutex_(static_cast<pthread_mutex_t*>(mutex)) {
    if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
  }
  ~MutexGuard() {
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// x264 needs even 4:2:0 sizes.
bool validSize(int width, int height) {
  return media::validPictureSize(width, height) && width % 2 == 0 && height % 2 == 0;
}

// Maps an H.264 profile_idc to the name x264_param_apply_profile takes; any other value gives
// null, which fillParams traces and then ignores.
const char* profileName(int profileIdc) {
  switch (profileIdc) {
    case 66: return "baseline";
    case 77: return "main";
    case 100: return "high";
    default: return nullptr;
  }
}

// Picks the frame rate in order: an explicit fraction when both parts are positive, else
// 30000/1001 divided by mpi (capped at 1000), else 30/1. Example: nominator 0, mpi 2 gives
// 30000/2002, about 14.99 fps.
void frameRate(const EncodeOpenStruct& open, uint32_t* num, uint32_t* den) {
  if (open.nominator > 0 && open.denominator > 0) {
    *num = static_cast<uint32_t>(open.nominator);
    *den = static_cast<uint32_t>(open.denominator);
  } else if (open.mpi > 0) {
    *num = 30000;
    *den = 1001u * static_cast<uint32_t>(std::min(open.mpi, 1000));
  } else {
    *num = 30;
    *den = 1;
  }
}

// x264's own messages go through the context's logging slot.
void logFromX264(void* slot, int level, const char* format, va_list args) {
  // Messages longer than the buffer are cut. Levels up to X264_LOG_ERROR become SLOG_ERROR; the
  // rest become trace lines, which slogger drops unless the slot has debug on.
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  slogger_log(slot, level <= X264_LOG_ERROR ? SLOG_ERROR : SLOG_TRACE, "x264: %s", line);
}

}  // namespace

// Built only by openContext and freed only by _x264_close_encoder; x264 keeps a pointer to `log`
// for its logging, so the context must stay at one address while the encoder lives.
struct X264LayerContext {
  // Constant after open.
  SLogSlot log{};
  void* mutex = nullptr;   // family lock, taken around open, reopen and close
  bool scale = false;      // input of another size is scaled by the caller

  // Replaced together by a reopen (under `mutex`).
  x264_param_t params{};   // as last opened; i_width/i_height are the configured size
  EncoderPtr encoder;

  // Used by the one thread that drives the encoder.
  x264_picture_t input{};  // planes point into the caller's memory while pending
  bool pending = false;    // a picture was taken and not yet encoded
  int64_t pendingPts = 0;  // the caller's pts of that picture
  bool forceIdr = false;
  // Starts at 0 and rises by one per encoded picture, and a reopen does not reset it; with the
  // timebase set to the inverse of the frame rate, one tick is one frame.
  int64_t nextPts = 0;     // the encoder's own frame clock
  // Encoder clock -> caller's pts, for pictures not yet returned.
  std::deque<std::pair<int64_t, int64_t>> inFlight;
  // Valid only until the next encode, reopen or close, which is why dropOutput clears it first.
  x264_nal_t* nals = nullptr;  // last output, owned by `encoder`
  int nalCount = 0;
  int64_t encodedPts = 0;
};

namespace {

bool fillParams(X264LayerContext* ctx, const EncodeOpenStruct& open) {
  x264_param_t& p = ctx->params;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return false;
  // One thread, no B-frames and no lookahead, so a picture is not held back waiting for later
  // pictures.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  // Repeats SPS and PPS with each keyframe, so a receiver can start decoding at any IDR.
  p.b_repeat_headers = 1;
  p.b_annexb = 0;  // 4-byte length prefixes, which are easier to strip than start codes
  p.i_csp = X264_CSP_I420;
  p.i_width = open.width;
  p.i_height = open.height;
  frameRate(open, &p.i_fps_num, &p.i_fps_den);
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  p.b_vfr_input = 0;
  if (open.gopSize > 0) p.i_keyint_max = open.gopSize;
  if (open.threshold > 0) p.i_scenecut_threshold = open.threshold;
  // Bits per second become kbit/s with a floor of 1: 2,500,000 gives 2500 and 500 gives 1. Setting
  // the VBV cap and buffer to the same rate limits bursts above it.
  if (open.bitRate > 0) {
    const int kbit = std::max(1, open.bitRate / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbit;
    p.rc.i_vbv_max_bitrate = kbit;
    p.rc.i_vbv_buffer_size = kbit;
  }
  // Runs after the bitrate block, so a positive crf replaces ABR with constant quality.
  if (open.crf > 0) {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(std::min(open.crf, 51));
  }
  // Values of 0 or less keep the preset bounds; crossed bounds are swapped, so qMin 40 with qMax
  // 20 becomes 20 and 40.
  int qMin = open.qMin > 0 ? std::clamp(open.qMin, 0, 51) : p.rc.i_qp_min;
  int qMax = open.qMax > 0 ? std::clamp(open.qMax, 0, 51) : p.rc.i_qp_max;
  if (qMin > qMax) std::swap(qMin, qMax);
  p.rc.i_qp_min = qMin;
  p.rc.i_qp_max = qMax;
  if (open.level > 0) p.i_level_idc = open.level;
  if (open.sliceSize > 0) p.i_slice_max_size = open.sliceSize;
  if (open.sliceCount > 0) p.i_slice_count = std::min(open.sliceCount, 32);
  if (open.trellis > 0) p.analyse.i_trellis = std::min(open.trellis, 2);
  p.i_log_level = open.debug ? X264_LOG_INFO : X264_LOG_ERROR;
  p.pf_log = logFromX264;
  p.p_log_private = &ctx->log;
  // The profile is applied last, so it can restrict the settings above; if x264 refuses the
  // combination, the open fails.
  if (const char* profile = profileName(open.profile)) {
    if (x264_param_apply_profile(&p, profile) < 0) return false;
  } else if (open.profile > 0) {
    slogger_log(&ctx->log, SLOG_TRACE, "Unknown H.264 profile %d, using the default\n",
                open.profile);
  }
  return true;
}

EncoderPtr openEncoder(x264_param_t* params) { return EncoderPtr(x264_encoder_open(params)); }

// Forgets the pending picture: its planes point into the caller's memory,
// which is only lent until the next encode returns.
void dropInput(X264LayerContext* ctx) {
  ctx->pending = false;
  // Clears the plane pointers as well as the flag, so no pointer into the caller's buffer outlives
  // the loan.
  ctx->input.img.plane[0] = ctx->input.img.plane[1] = ctx->input.img.plane[2] = nullptr;
}

// Forgets the last output (its bytes belong to the encoder).
void dropOutput(X264LayerContext* ctx) {
  ctx->nals = nullptr;
  ctx->nalCount = 0;
}

// Returns null on every refusal; the unique_ptr frees the half-built context then. All checks and
// the parameter setup run before the family lock is taken, so only x264_encoder_open is
// serialised.
X264LayerContext* openContext(void* mutex, const EncodeOpenStruct& open) {
  auto ctx = std::make_unique<X264LayerContext>();
  slogger_init_slot(&ctx->log, "x264enc", open.debug ? 1 : 0);
  ctx->mutex = mutex;
  if (open.codec != nullptr && strcasecmp(open.codec, "H264") != 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "Codec %s is not H.264\n", open.codec);
    return nullptr;
  }
  if (!validSize(open.width, open.height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Invalid picture size %dx%d (H.264 needs an even size)\n",
                open.width, open.height);
    return nullptr;
  }
  // Only a full resample counts as scaling; resampleFmtOnly turns it off.
  ctx->scale = open.resample && !open.resampleFmtOnly;
  if (!fillParams(ctx.get(), open)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Settings refused by x264\n");
    return nullptr;
  }

  MutexGuard guard(mutex);
  ctx->encoder = openEncoder(&ctx->params);
  if (!ctx->encoder) {
    slogger_log(&ctx->log, SLOG_ERROR, "Can not open x264 at %dx%d\n", open.width, open.height);
    return nullptr;
  }
  x264_picture_init(&ctx->input);
  slogger_log(&ctx->log, SLOG_TRACE, "x264 opened at %dx%d, %u/%u fps, %d kbit/s, keyint %d\n",
              open.width, open.height, ctx->params.i_fps_num, ctx->params.i_fps_den,
              ctx->params.rc.i_bitrate, ctx->params.i_keyint_max);
  return ctx.release();
}

// Needs a picture from _x264_fillBuffer. The picture is stamped with the encoder's own clock, and
// the pair of clock tick and caller pts is queued so the caller's pts can be found again when x264
// returns that frame.
int encodePicture(X264LayerContext* ctx, int* gotOutput) {
  if (!ctx->pending) {
    slogger_log(&ctx->log, SLOG_ERROR, "No picture to encode\n");
    return X264_LAYER_NO_PICTURE;
  }
  x264_picture_t& in = ctx->input;
  in.i_pts = ctx->nextPts++;
  in.i_type = ctx->forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  ctx->inFlight.emplace_back(in.i_pts, ctx->pendingPts);
  // Keeps at most 64 pairs by dropping the oldest; an output whose pair was dropped is given the
  // pts of the newest picture.
  if (ctx->inFlight.size() > 64) ctx->inFlight.pop_front();
  ctx->forceIdr = false;

  x264_picture_t out;
  x264_picture_init(&out);
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  // The input is released right after the call whatever its result, so the caller's buffer is free
  // once this returns.
  const int bytes = x264_encoder_encode(ctx->encoder.get(), &nals, &nalCount, &in, &out);
  dropInput(ctx);
  dropOutput(ctx);
  if (bytes < 0) {
    slogger_log(&ctx->log, SLOG_ERROR, "x264 failed to encode the picture\n");
    return X264_LAYER_FAILED;
  }
  // A zero result means x264 produced nothing for this call; that is reported as success with no
  // output.
  if (bytes == 0 || nalCount <= 0) {
    *gotOutput = 0;
    return X264_LAYER_OK;
  }
  int64_t callerPts = ctx->inFlight.empty() ? 0 : ctx->inFlight.back().second;
  // Entries at or before the returned tick are discarded, and the entry matching it supplies the
  // pts. Example: ticks 0 and 1 queued with pts 1000 and 1033; an output with i_pts 0 gives 1000
  // and leaves tick 1 queued.
  while (!ctx->inFlight.empty() && ctx->inFlight.front().first <= out.i_pts) {
    const auto entry = ctx->inFlight.front();
    ctx->inFlight.pop_front();
    if (entry.first == out.i_pts) callerPts = entry.second;
  }
  ctx->nals = nals;
  ctx->nalCount = nalCount;
  ctx->encodedPts = callerPts;
  *gotOutput = 1;
  slogger_log(&ctx->log, SLOG_TRACE, "Access unit of %d bytes in %d NAL units%s\n", bytes,
              nalCount, out.b_keyframe ? " (IDR)" : "");
  return X264_LAYER_OK;
}

// With b_annexb off, each NAL begins with a 4-byte length, which is skipped. Example: a 10-byte
// payload gives a 6-byte fragment starting at offset 4. The malloc'd array goes to the caller, but
// the bytes stay owned by the encoder.
int fillFragments(X264LayerContext* ctx, EncoderResultFragments* list) {
  if (ctx->nalCount == 0) return X264_LAYER_OK;
  auto* entries = static_cast<FragmentEntry*>(malloc(sizeof(FragmentEntry) * ctx->nalCount));
  if (entries == nullptr) {
    slogger_log(&ctx->log, SLOG_ERROR, "Can not allocate memory for EncoderResultFragments\n");
    return X264_LAYER_NO_MEMORY;
  }
  int count = 0;
  for (int i = 0; i < ctx->nalCount; ++i) {
    const x264_nal_t& nal = ctx->nals[i];
    constexpr int kPrefix = 4;  // big-endian length in place of the start code
    // A payload of 4 bytes or fewer has nothing after its prefix and is skipped.
    if (nal.i_payload <= kPrefix) continue;
    entries[count].size = nal.i_payload - kPrefix;
    entries[count].data = nal.p_payload + kPrefix;
    ++count;
  }
  // If every NAL was skipped, the list stays empty and no array is handed over.
  if (count == 0) {
    free(entries);
    return X264_LAYER_OK;
  }
  list->entries = entries;
  list->count = count;
  return X264_LAYER_OK;
}

// The replacement encoder is opened before the old one is dropped, so if the open fails, the old
// encoder and its size stay in use.
int reopen(X264LayerContext* ctx, int width, int height) {
  if (!validSize(width, height)) {
    slogger_log(&ctx->log, SLOG_ERROR, "Invalid resolution %dx%d ignored\n", width, height);
    return X264_LAYER_BAD_ARGUMENT;
  }
  // The same size returns at once without taking the lock or touching pending state.
  if (width == ctx->params.i_width && height == ctx->params.i_height) return X264_LAYER_OK;
  MutexGuard guard(ctx->mutex);
  x264_param_t params = ctx->params;
  params.i_width = width;
  params.i_height = height;
  EncoderPtr fresh = openEncoder(&params);
  if (!fresh) {
    slogger_log(&ctx->log, SLOG_ERROR, "Can not change resolution to %dx%d, keeping %dx%d\n",
                width, height, ctx->params.i_width, ctx->params.i_height);
    return X264_LAYER_FAILED;
  }
  // The pending picture, the last output and the queued pts pairs belong to the old encoder and
  // are discarded with it.
  dropInput(ctx);
  dropOutput(ctx);
  ctx->inFlight.clear();
  ctx->encoder = std::move(fresh);
  ctx->params = params;
  slogger_log(&ctx->log, SLOG_TRACE, "Encoder reconfigured to %dx%d\n", width, height);
  return X264_LAYER_OK;
}

// One catch point per entry point: nothing escapes into the caller.
template <class Body>
int guarded(Body&& body) {
  // Turns std::bad_alloc (for example from the deque) into X264_LAYER_NO_MEMORY and any other
  // exception into X264_LAYER_INTERNAL, so no exception crosses the C boundary.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return X264_LAYER_NO_MEMORY;
  } catch (...) {
    return X264_LAYER_INTERNAL;
  }
}

}  // namespace

extern "C" X264LayerContext* _x264_init_encoder(void* mutex, EncodeOpenStruct open) {
  try {
    return openContext(mutex, open);
  } catch (...) {
    return nullptr;
  }
}

extern "C" int _x264_encode_internal(X264LayerContext* ctx, int* gotOutput) {
  if (ctx == nullptr || gotOutput == nullptr) return X264_LAYER_BAD_ARGUMENT;
  return guarded([&] { return encodePicture(ctx, gotOutput); });
}

// Requires an empty list (count 0, entries null), so a list not yet handed back is never
// overwritten.
extern "C" int _x264_fillResult(X264LayerContext* ctx, EncoderResultFragments* fragments) {
  if (ctx == nullptr || fragments == nullptr || fragments->count != 0 ||
      fragments->entries != nullptr) {
    return X264_LAYER_BAD_ARGUMENT;
  }
  return guarded([&] { return fillFragments(ctx, fragments); });
}

extern "C" int _x264_setVideoResolutions(X264LayerContext* ctx, int width, int height) {
  if (ctx == nullptr) return X264_LAYER_BAD_ARGUMENT;
  return guarded([&] { return reopen(ctx, width, height); });
}

extern "C" int _x264_close_encoder(X264LayerContext* ctx) {
  if (ctx == nullptr) return X264_LAYER_BAD_ARGUMENT;
  // The guard keeps its own copy of the mutex pointer, so it can still unlock after `delete ctx`
  // has closed the encoder under the family lock.
  return guarded([&] {
    MutexGuard guard(ctx->mutex);
    delete ctx;
    return X264_LAYER_OK;
  });
}

extern "C" void* _x264_getLogContext(X264LayerContext* ctx) {
  return ctx == nullptr ? nullptr : &ctx->log;
}

extern "C" int _x264_getConfigResolution(X264LayerContext* ctx, int* width, int* height,
                                         int* scale) {
  if (ctx == nullptr || width == nullptr || height == nullptr || scale == nullptr) {
    return X264_LAYER_BAD_ARGUMENT;
  }
  *width = ctx->params.i_width;
  *height = ctx->params.i_height;
  *scale = ctx->scale ? 1 : 0;
  return X264_LAYER_OK;
}

// Only lends the buffer: the planes point into `data`, which must stay valid until the next encode
// returns. Only the configured size is accepted; scaling is done by the caller.
extern "C" int _x264_fillBuffer(X264LayerContext* ctx, unsigned char* data, int offset, int width,
                                int height, int64_t pts) {
  if (ctx == nullptr) return X264_LAYER_BAD_ARGUMENT;
  // Clears any earlier picture first, so a refused call leaves nothing pending.
  dropInput(ctx);
  if (data == nullptr || offset < 0 || width != ctx->params.i_width ||
      height != ctx->params.i_height) {
    slogger_log(&ctx->log, SLOG_ERROR,
                "Picture refused: %dx%d at offset %d (the encoder takes %dx%d)\n", width, height,
                offset, ctx->params.i_width, ctx->params.i_height);
    return X264_LAYER_BAD_ARGUMENT;
  }
  // Configured sizes are even, so the chroma planes are exactly a quarter each.
  const int lumaBytes = width * height;
  x264_picture_t& in = ctx->input;
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = data + offset;
  in.img.plane[1] = in.img.plane[0] + lumaBytes;
  in.img.plane[2] = in.img.plane[1] + lumaBytes / 4;
  in.img.i_stride[0] = width;
  in.img.i_stride[1] = width / 2;
  in.img.i_stride[2] = width / 2;
  ctx->pendingPts = pts;
  ctx->pending = true;
  return X264_LAYER_OK;
}

// Only sets a flag; the next encodePicture asks x264 for an IDR and then clears it.
extern "C" int _x264_requestIFrame(X264LayerContext* ctx) {
  if (ctx == nullptr) return X264_LAYER_BAD_ARGUMENT;
  ctx->forceIdr = true;
  return X264_LAYER_OK;
}

// Returns the caller's pts of the last access unit from encodePicture, or 0 before the first one.
extern "C" int64_t _x264_getEncodedPts(X264LayerContext* ctx) {
  return ctx == nullptr ? 0 : ctx->encodedPts;
}
