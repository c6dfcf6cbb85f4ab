/*
 * Loads the x264 back end at run time and drives it for one encoder per X264Encoder. The first
 * loadX264Library call opens the library, looks up every entry point into a local table and
 * publishes it through `available`; every later use of `api` assumes that flag reads 1. init opens
 * a back-end context under the family lock, hands it to `handle` with closeContext as its closer,
 * and sizes the scaling picture. encode checks the picture, then feeds it to the back end
 * directly, scaled, or after a reconfiguration, and finally collects the fragments the back end
 * produced.
 */
#include "X264Encoder.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "EncoderInput.h"
#include "LockScope.h"
#include "MutexProvider.h"
#include "OpenH264Encoder.h"
#include "slogger.h"

namespace {

// dlopen with RTLD_NOW resolves the library's undefined symbols before returning, so a missing
// dependency fails the load here rather than at a later call.
constexpr const char* kLibraryName = "libx264enc_layer.so";

// The back end's functions, looked up once by loadX264Library().
struct X264Api {
  X264InitEncoderFn initEncoder = nullptr;
  X264EncodeInternalFn encodeInternal = nullptr;
  X264FillResultFn fillResult = nullptr;
  X264SetVideoResolutionsFn setVideoResolutions = nullptr;
  X264CloseEncoderFn closeEncoder = nullptr;
  X264GetLogContextFn getLogContext = nullptr;
  X264GetConfigResolutionFn getConfigResolution = nullptr;
  X264FillBufferFn fillBuffer = nullptr;
  X264RequestIFrameFn requestIFrame = nullptr;
  X264GetEncodedPtsFn getEncodedPts = nullptr;
};

// Written once inside the call_once below, read only after `available` says 1.
X264Api api;

// Closes a context through the loaded back end (the codec's handle calls it
// under the family lock).
void closeContext(X264LayerContext* context) { api.closeEncoder(context); }

std::once_flag loadOnce;
std::atomic<int> available{0};

// Stores the lookup in *slot and keeps only the first missing name in *missing, so the message
// names one symbol; the return value goes unused by loadOnceBody.
template <class Fn>
bool resolve(void* library, const char* symbol, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(dlsym(library, symbol));
  if (*slot == nullptr && missing->empty()) *missing = symbol;
  return *slot != nullptr;
}

void loadOnceBody() {
  void* library = dlopen(kLibraryName, RTLD_NOW);
  if (library == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "Can not load library %s\n", why != nullptr ? why : kLibraryName);
    return;
  }
  // Filling a local table means the global `api` is never half set: it changes in one assignment,
  // and only once all ten lookups succeed.
  X264Api found;
  std::string missing;
  resolve(library, "_x264_init_encoder", &found.initEncoder, &missing);
  resolve(library, "_x264_encode_internal", &found.encodeInternal, &missing);
  resolve(library, "_x264_fillResult", &found.fillResult, &missing);
  resolve(library, "_x264_setVideoResolutions", &found.setVideoResolutions, &missing);
  resolve(library, "_x264_close_encoder", &found.closeEncoder, &missing);
  resolve(library, "_x264_getLogContext", &found.getLogContext, &missing);
  resolve(library, "_x264_getConfigResolution", &found.getConfigResolution, &missing);
  resolve(library, "_x264_fillBuffer", &found.fillBuffer, &missing);
  resolve(library, "_x264_requestIFrame", &found.requestIFrame, &missing);
  resolve(library, "_x264_getEncodedPts", &found.getEncodedPts, &missing);
  if (!missing.empty()) {
    // Calling through a null pointer later would kill the process; a library
    // without every function counts as not loaded.
    std::fprintf(stderr, "Can not load library %s: no symbol %s\n", kLibraryName,
                 missing.c_str());
    dlclose(library);
    return;
  }
  // The library stays loaded for the life of the process.
  api = found;
  // The release store pairs with the acquire load in isAvailable, so any thread that reads 1 also
  // sees every pointer copied into `api` just before.
  available.store(1, std::memory_order_release);
}

}  // namespace

int X264Encoder::loadX264Library() {
  // Concurrent first callers wait for the single run of loadOnceBody; since the body returns
  // normally even on failure, the outcome is never retried.
  std::call_once(loadOnce, loadOnceBody);
  return isAvailable();
}

int X264Encoder::isAvailable() { return available.load(std::memory_order_acquire); }

// The struct is value-initialised when allocated, so a picture whose buffer was never set carries
// a null data, which free ignores.
void X264Encoder::ScalePictureDeleter::operator()(ScalePicture* picture) const {
  free(picture->data);
  delete picture;
}

X264Encoder::X264Encoder(std::string name, CodecArea area)
    : AbstractEncoder(std::move(name), kFamilyFFmpeg, MUTEX_X264, std::move(area)) {}

X264Encoder::~X264Encoder() { X264Encoder::destroy(); }

void X264Encoder::init(EncodeOpenStruct* open) {
  if (open == nullptr) return;
  lastError_.clear();
  // The debug flag and GOP size are stored before the availability check, so they keep the
  // record's values even when init refuses.
  debugEnabled = open->debug;
  gopSize = open->gopSize;
  if (!isAvailable()) {
    lastError_ = "The x264 back end is not loaded";
    return;
  }
  X264LayerContext* ctx = nullptr;
  {
    // The back end receives the family's underlying mutex; opening, adopting the handle and
    // renewing the scaling picture all happen inside this one lock scope.
    LockScope scope(lock);
    ctx = api.initEncoder(lock->getUnderlyingMutex(), *open);
    if (ctx != nullptr) {
      // From here `handle` owns ctx and closes it through closeContext when reset.
      handle = adoptBackEnd<X264LayerContext, closeContext>(ctx, lock);
      // A second init may configure another size than the first.
      checkAndFreeScalingBuffer();
      checkAndAllocateScalingBuffer();
    }
  }
  if (ctx == nullptr) {
    lastError_ = "The x264 back end refused to open";
    return;
  }
  slogger_log(api.getLogContext(ctx), SLOG_TRACE, "Encoder initialized, pointer %lu\n",
              reinterpret_cast<unsigned long>(ctx));
}

void X264Encoder::destroy() {
  if (!handle) return;
  // Logged through the back end while it still exists, so a debug session
  // shows it.
  slogger_log(api.getLogContext(backEnd<X264LayerContext>(handle)), SLOG_TRACE, "Encoder closed, pointer %lu\n",
              reinterpret_cast<unsigned long>(backEnd<X264LayerContext>(handle)));
  LockScope scope(lock);
  checkAndFreeScalingBuffer();
  handle.reset();  // the closer takes the (recursive) lock again
}

int X264Encoder::checkAndAllocateScalingBuffer() {
  int width = 0, height = 0, scale = 0;
  // A failed query or a zero scale factor leaves no scaling picture; callers free the old one
  // first, so none survives a switch to non-scaling.
  if (api.getConfigResolution(backEnd<X264LayerContext>(handle), &width, &height, &scale) != X264_LAYER_OK ||
      scale == 0) {
    return 0;
  }
  // Keeps an existing picture; setResolution and init free it first, so a new one is made for the
  // new size.
  if (scaleBuffer) return 1;
  void* log = api.getLogContext(backEnd<X264LayerContext>(handle));
  std::unique_ptr<ScalePicture, ScalePictureDeleter> picture(new (std::nothrow) ScalePicture{});
  if (!picture) {
    slogger_log(log, SLOG_ERROR, "Failed to allocate YUV struct\n");
    return -1;
  }
  picture->width = width;
  picture->height = height;
  const int size = scale_allocate_buffer(picture.get());
  if (size < 0) {
    slogger_log(log, SLOG_ERROR, "Failed to allocate YUV buffer %dx%d\n", width, height);
    return -1;
  }
  slogger_log(log, SLOG_TRACE, "Allocated buffer for scaling, size %d\n", size);
  scaleBuffer = std::move(picture);
  return 1;
}

int X264Encoder::checkAndFreeScalingBuffer() {
  scaleBuffer.reset();
  return 1;
}

void X264Encoder::setResolution(int width, int height) {
  if (!handle) return;
  X264LayerContext* ctx = backEnd<X264LayerContext>(handle);
  // The context is fetched and logged before the lock; the reconfiguration and buffer renewal then
  // happen under it.
  slogger_log(api.getLogContext(ctx), SLOG_TRACE, "Change resolution %dx%d\n", width, height);
  LockScope scope(lock);
  api.setVideoResolutions(ctx, width, height);
  checkAndFreeScalingBuffer();
  checkAndAllocateScalingBuffer();
}

void X264Encoder::encode(unsigned char* data, int offset, int size, long pts, int width,
                         int height, int picType, EncodeResult* result, void* /*extra*/) {
  lastError_.clear();
  if (result == nullptr) return;
  if (!handle) {
    lastError_ = "The encoder is not open";
    return;
  }
  X264LayerContext* ctx = backEnd<X264LayerContext>(handle);
  void* log = api.getLogContext(ctx);

  // An empty string means checkPicture accepted the picture; any other text is both logged and
  // kept as the reason.
  const std::string refusal = checkPicture(shmArea, getShmAreaSize(), data, offset, size, width, height);
  if (!refusal.empty()) {
    slogger_log(log, SLOG_ERROR, "%s\n", refusal.c_str());
    lastError_ = refusal;
    return;
  }

  int cw = 0, ch = 0, scale = 0;
  api.getConfigResolution(ctx, &cw, &ch, &scale);
  int taken = X264_LAYER_OK;
  // The configured size picks the path: configured 640x480 and input 640x480 feeds the bytes at
  // offset; input 320x240 with non-zero scale goes through the 640x480 scaling picture from its
  // offset 0; with scale 0 the encoder is reset to 320x240 first.
  if (width == cw && height == ch) {
    taken = api.fillBuffer(ctx, data, offset, width, height, pts);
  } else if (scale != 0) {
    if (!scaleBuffer) {
      slogger_log(log, SLOG_ERROR, "No picture to scale %dx%d into, picture dropped\n", width,
                  height);
      lastError_ = "No scaling picture for " + std::to_string(width) + "x" +
                   std::to_string(height) + " input";
      return;
    }
    // The source view starts at the picture's offset inside the caller's buffer; size is the
    // picture's full byte count.
    const ScalePicture source{data + offset, size, width, height};
    if (scale_yuv_frame(&source, scaleBuffer.get()) < 0) {
      slogger_log(log, SLOG_ERROR, "Failed to scale picture from %dx%d to %dx%d\n", width, height,
                  cw, ch);
      lastError_ = "Failed to scale picture";
      return;
    }
    slogger_log(log, SLOG_TRACE, "Scaled picture from %d x %d to %d x %d\n", width, height, cw,
                ch);
    taken = api.fillBuffer(ctx, scaleBuffer->data, 0, scaleBuffer->width, scaleBuffer->height,
                           pts);
  } else {
    slogger_log(log, SLOG_TRACE, "Change video resolution to %d x %d\n", width, height);
    setResolution(width, height);
    // A size the back end could not take makes it refuse the picture below.
    taken = api.fillBuffer(ctx, data, offset, width, height, pts);
  }
  if (taken != X264_LAYER_OK) {
    lastError_ = "The encoder refused a " + std::to_string(width) + "x" +
                 std::to_string(height) + " picture";
    return;
  }

  // The key-frame request follows a successful fill, so a refused picture never triggers one.
  if (picType == 1) api.requestIFrame(ctx);

  slogger_log(log, SLOG_TRACE, "Encoding started with data size %d\n", size);
  int gotOutput = -1;
  if (api.encodeInternal(ctx, &gotOutput) < 0) {
    slogger_log(log, SLOG_ERROR, "encode result -1\n");
    lastError_ = "The encoder failed";
    return;
  }
  // Zero output means the back end kept the picture; the result stays untouched and lastError_
  // stays empty.
  if (gotOutput == 0) return;

  EncoderResultFragments fragments{0, nullptr};
  if (api.fillResult(ctx, &fragments) != X264_LAYER_OK) {
    lastError_ = "Can not allocate the fragment list";
    return;
  }
  // Counts only encodes that delivered fragments.
  frameCount += 1;
  result->fragments = fragments;
  result->flags = 0;
  result->syncTime = 0;
  result->timestamp = api.getEncodedPts(ctx);
  // When the list is empty, release is left as the caller set it.
  if (fragments.entries != nullptr) result->release = freeX264Result;
}

void freeX264Result(EncodeResult* result) {
  if (result == nullptr) return;
  EncoderResultFragments& list = result->fragments;
  // Resetting entries and count makes a second call harmless, since free(nullptr) does nothing.
  free(list.entries);
  list.entries = nullptr;
  list.count = 0;
}

PlainH264EncoderMaker hostPlainH264EncoderMaker() {
  return [](const std::string& name) -> std::unique_ptr<AbstractEncoder> {
    // Availability is read each time a codec is made, not when the maker is built, so a load
    // finished later still selects X264Encoder.
    if (X264Encoder::isAvailable() != 0) return std::make_unique<X264Encoder>(name, nullptr);
    return std::make_unique<OpenH264Encoder>(name, nullptr);
  };
}
