// libhostdec: the native methods of the Java class
// com.quorvant.media.transcoder.ffmpeg.FFDecoderNative over the decoders of
// the codec library.
//
// A decoded picture reaches Java without a copy, as a direct ByteBuffer over
// one of three kinds of native memory (NativePicture), told apart by the
// result's fields:
//   poolBufferReference != 0  a libframepool block (YUVFrameBuffer*), given
//                             back to the pool by freeResult;
//   hwFormat != 0             an HwFrame record of a picture in GPU memory
//                             (data null until transferResultFromDeviceToHost
//                             gives it a heap copy); released by freeResult;
//   neither                   a malloc'd block the decoder handed over, freed
//                             by freeResult.
// Java owns that memory from decode/cloneResult until it passes the result's
// three fields to freeResult, and must not use the buffer afterwards. Every
// piece Java holds is recorded (OutstandingPictures), so fields that do not
// name one (forged, or freed before) are refused rather than trusted.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AbstractDecoder.h"
#include "BufferProvider.h"
#include "CodecSelect.h"
#include "DecoderRefs.h"
#include "JniSupport.h"
#include "NativePicture.h"
#include "gpudec_layer.h"
#include "util.h"

#define HOSTDEC_NATIVE(name) Java_com_quorvant_media_transcoder_ffmpeg_FFDecoderNative_##name

namespace {

constexpr const char* kLibrary = "libhostdec";

hostdec::DecoderRefs refs;

// The bridge's own pool switch, next to AbstractDecoder::usingBufferPool;
// configure() sets both. Read by cloneResult and shrinkBufferPool.
bool usingBufferPool = false;

// Never destroyed: decoders Java leaves open at exit must not be torn down
// by static destructors while JVM threads may still call in.
hostjni::HandleRegistry<AbstractDecoder>& decoders() {
  static auto* registry = new hostjni::HandleRegistry<AbstractDecoder>;
  return *registry;
}

// The pieces of results Java holds; never destroyed, as above.
OutstandingPictures& pictures() {
  static auto* held = new OutstandingPictures;
  return *held;
}

jlong addressOf(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }
uintptr_t keyOf(jlong value) { return static_cast<uintptr_t>(value); }

// What one result holds before Java sees it; released on any early return.
struct ResultPieces {
  std::unique_ptr<NativePicture> host;
  std::unique_ptr<NativePicture> device;
};

// Adopts whatever one decode call handed out. A picture in GPU memory is
// handed on as such; otherwise the pool block or the output block, with the
// picture's size, when it fits.
ResultPieces adoptDecoded(const DecodeResultStruct& result, void* output) {
  ResultPieces pieces;
  // Everything the decoder handed out is owned here first, so that what
  // does not go to Java is released.
  std::unique_ptr<NativePicture> block;
  std::unique_ptr<NativePicture> heap;
  if (result.poolBuffer != nullptr) {
    block = NativePicture::adoptPoolBlock(result.poolBuffer, static_cast<size_t>(result.size));
  }
  // The GPU decoder hands its record out through `output` too.
  if (output != nullptr && output != result.hwFrame) {
    heap = NativePicture::adoptHeap(output, static_cast<size_t>(result.size));
  }
  if (result.hwFrame != nullptr) {
    pieces.device = NativePicture::adoptDevice(static_cast<HwFrame*>(result.hwFrame));
    return pieces;
  }
  std::unique_ptr<NativePicture>& host = block ? block : heap;
  if (!host) return pieces;
  const bool fits = result.poolBuffer == nullptr || result.size <= result.poolBuffer->size;
  if (host->bytes() == nullptr || result.size <= 0 || !fits) {
    // A picture said to be larger than its block, or no bytes at all.
    if (host->bytes() != nullptr) {
      std::fprintf(stderr, "decode: picture of %d bytes refused\n", result.size);
    }
    return pieces;
  }
  pieces.host = std::move(host);
  return pieces;
}

// A direct buffer over `size` bytes at `data`, or null (nothing pending).
jobject directBuffer(JNIEnv* env, void* data, size_t size) {
  jobject buffer = env->NewDirectByteBuffer(data, static_cast<jlong>(size));
  if (buffer == nullptr) hostjni::clearPendingException(env);
  return buffer;
}

// Hands `pieces` to the Java result `object`: `data` and
// `poolBufferReference` for the host picture, `hwFormat` for the device
// frame, each recorded as held by Java. False (pieces kept, and released by
// the caller) when the JVM has no memory for the buffer.
bool handOver(JNIEnv* env, jobject object, ResultPieces* pieces) {
  jobject buffer = nullptr;
  if (pieces->host) {
    buffer = directBuffer(env, pieces->host->bytes(), pieces->host->capacity());
    if (buffer == nullptr) return false;
    env->SetObjectField(object, refs.result.data, buffer);
    env->DeleteLocalRef(buffer);
    env->SetLongField(object, refs.result.poolBufferReference,
                      addressOf(pieces->host->poolBlock()));
    pictures().add(std::move(pieces->host));
  }
  if (pieces->device) {
    env->SetLongField(object, refs.result.hwFormat, addressOf(pieces->device->device()));
    pictures().add(std::move(pieces->device));
  }
  return true;
}

jobject newResult(JNIEnv* env) {
  jobject result = env->NewObject(refs.result.cls, refs.result.init);
  if (result == nullptr) hostjni::clearPendingException(env);
  return result;
}

// The host picture behind a result's `data`: none (true, *held null) when
// `data` is null; false (one line) when Java holds no such picture.
bool hostPictureOf(JNIEnv* env, const char* native, jobject result,
                   OutstandingPictures::Shared* held) {
  jobject data = env->GetObjectField(result, refs.result.data);
  void* bytes = data != nullptr ? env->GetDirectBufferAddress(data) : nullptr;
  if (data != nullptr) env->DeleteLocalRef(data);
  if (bytes == nullptr) return true;
  *held = pictures().findHost(native, reinterpret_cast<uintptr_t>(bytes),
                              keyOf(env->GetLongField(result, refs.result.poolBufferReference)));
  return *held != nullptr;
}

// The device frame behind a result's `hwFormat`, as above.
bool devicePictureOf(JNIEnv* env, const char* native, jobject result,
                     OutstandingPictures::Shared* held) {
  const jlong record = env->GetLongField(result, refs.result.hwFormat);
  if (record == 0) return true;
  *held = pictures().findDevice(native, keyOf(record));
  return *held != nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return hostjni::guarded("JNI_OnLoad", JNI_ERR, [&]() -> jint {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return JNI_ERR;
    hostjni::ReferenceLookup lookup(env, kLibrary);
    refs.load(&lookup);
    if (!lookup.ok()) {
      // The JVM refuses a library whose load hook fails, with an
      // UnsatisfiedLinkError: better than natives over null identifiers.
      refs.release(env);
      return JNI_ERR;
    }
    return JNI_VERSION_1_8;
  });
}

// Runs only if the JVM unloads the library, which it does when the class
// loader that loaded it is collected: the global class references above keep
// that loader alive when the classes are its own, so in practice never.
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  hostjni::guardedVoid("JNI_OnUnload", [&] {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return;
    refs.release(env);
  });
}

JNIEXPORT jlong JNICALL HOSTDEC_NATIVE(open)(JNIEnv* env, jobject self, jstring codec, jint debug,
                                             jint denominator, jint nominator, jint height,
                                             jint width, jboolean hostFlag, jstring framework,
                                             jint hostParam1, jint hostParam2) {
  return hostjni::guarded("open", jlong{0}, [&]() -> jlong {
    hostjni::JavaString codecName(env, codec);
    if (codecName.c_str() == nullptr) {
      std::fprintf(stderr, "open: no codec name; no decoder opened\n");
      return 0;
    }
    hostjni::JavaString frameworks(env, framework);
    DecodeOpenStruct record{};
    record.nominator = nominator;
    record.denominator = denominator;
    record.debug = debug;
    record.width = width;
    record.height = height;
    record.codec = codecName.c_str();
    record.hostParam1 = hostParam1;
    record.hostParam2 = hostParam2;
    record.hostFlag = hostFlag == 1;

    std::unique_ptr<AbstractDecoder> decoder =
        openDecoder(splitFrameworks(frameworks.c_str() != nullptr ? frameworks.c_str() : ""),
                    &record, util::random_string(10), nullptr);
    const jint family = decoder->getType();
    const jlong handle = decoders().add(std::move(decoder));

    hostjni::setFrameworkField(env, self, "open", family);
    return handle;
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(setExtraData)(JNIEnv* env, jobject, jlong handle,
                                                    jbyteArray data) {
  hostjni::guardedVoid("setExtraData", [&] {
    auto decoder = decoders().pin("setExtraData", handle);
    if (!decoder) return;
    hostjni::JavaBytes bytes(env, data);
    if (bytes.data() == nullptr) return;
    decoder->setExtraDataBuffer(bytes.data(), bytes.size());
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(close)(JNIEnv*, jobject, jlong handle) {
  hostjni::guardedVoid("close", [&] {
    if (handle != 0 && !decoders().close(handle)) hostjni::reportUnknownHandle("close", handle);
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(decode)(JNIEnv* env, jobject, jlong handle,
                                                 jbyteArray data, jlong timecode, jint extra1,
                                                 jint extra2, jint extra3) {
  return hostjni::guarded("decode", jobject{nullptr}, [&]() -> jobject {
    auto decoder = decoders().pin("decode", handle);
    if (!decoder) return nullptr;

    DecodeResultStruct result{};
    result.valid = true;
    void* output = nullptr;
    int rc = -1;
    {
      hostjni::JavaBytes bytes(env, data);
      if (bytes.data() == nullptr) return nullptr;  // an empty access unit decodes to nothing
      rc = decoder->decode(bytes.data(), 0, bytes.size(), timecode, &result, &output, extra1,
                           extra2, extra3);
    }
    ResultPieces pieces = adoptDecoded(result, output);
    if (!result.valid) return nullptr;
    if (rc < 0) {
      std::printf("Decoding did not produce any frames\n");
      return nullptr;
    }
    if (!pieces.host && !pieces.device) return nullptr;

    jobject object = newResult(env);
    if (object == nullptr) return nullptr;
    if (!handOver(env, object, &pieces)) {
      env->DeleteLocalRef(object);
      return nullptr;
    }
    env->SetLongField(object, refs.result.timecode, timecode);
    env->SetIntField(object, refs.result.picType, result.picType);
    env->SetIntField(object, refs.result.width, result.width);
    env->SetIntField(object, refs.result.height, result.height);
    return object;
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(cloneResult)(JNIEnv* env, jobject, jobject source) {
  return hostjni::guarded("cloneResult", jobject{nullptr}, [&]() -> jobject {
    if (source == nullptr) return nullptr;
    OutstandingPictures::Shared host;
    OutstandingPictures::Shared device;
    if (!hostPictureOf(env, "cloneResult", source, &host) ||
        !devicePictureOf(env, "cloneResult", source, &device)) {
      return nullptr;
    }
    ResultPieces copies;
    bool ok = true;
    if (host) ok = (copies.host = host->copy(usingBufferPool)) != nullptr;
    // A device frame whose back end cannot clone is left out of the copy.
    if (ok && device && device->device()->clone != nullptr) {
      ok = (copies.device = device->copy(false)) != nullptr;
    }
    jobject copy = ok ? newResult(env) : nullptr;
    if (copy != nullptr && !handOver(env, copy, &copies)) {
      env->DeleteLocalRef(copy);
      copy = nullptr;
    }
    if (copy == nullptr) {
      std::fprintf(stderr, "cloneResult: out of memory; no copy made\n");
      return nullptr;
    }
    env->SetLongField(copy, refs.result.timecode, env->GetLongField(source, refs.result.timecode));
    env->SetLongField(copy, refs.result.syncTime, env->GetLongField(source, refs.result.syncTime));
    env->SetIntField(copy, refs.result.picType, env->GetIntField(source, refs.result.picType));
    env->SetIntField(copy, refs.result.width, env->GetIntField(source, refs.result.width));
    env->SetIntField(copy, refs.result.height, env->GetIntField(source, refs.result.height));
    return copy;
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(transferResultFromDeviceToHost)(JNIEnv* env, jobject,
                                                                      jobject result) {
  hostjni::guardedVoid("transferResultFromDeviceToHost", [&] {
    if (result == nullptr) return;
    jobject data = env->GetObjectField(result, refs.result.data);
    if (data != nullptr) {
      env->DeleteLocalRef(data);
      return;
    }
    OutstandingPictures::Shared device;
    if (!devicePictureOf(env, "transferResultFromDeviceToHost", result, &device) || !device) {
      return;
    }
    ResultPieces pieces;
    pieces.host = device->download("transferResultFromDeviceToHost");
    if (pieces.host) handOver(env, result, &pieces);
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(setVideoResolution)(JNIEnv*, jobject, jlong handle,
                                                          jint width, jint height) {
  hostjni::guardedVoid("setVideoResolution", [&] {
    auto decoder = decoders().pin("setVideoResolution", handle);
    if (decoder) decoder->setResolution(width, height);
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(freeResult)(JNIEnv* env, jobject, jobject data,
                                                  jlong hwFormat, jlong poolBufferReference) {
  hostjni::guardedVoid("freeResult", [&] {
    void* bytes = data != nullptr ? env->GetDirectBufferAddress(data) : nullptr;
    OutstandingPictures::Taken taken;
    if (!pictures().take("freeResult", reinterpret_cast<uintptr_t>(bytes),
                         keyOf(poolBufferReference), keyOf(hwFormat), &taken)) {
      return;
    }
    if (taken.device && taken.device->device()->release != nullptr) {
      std::printf("calling free for hw frame\n");
    }
    // Both pieces are released here, or by a cloneResult still reading them.
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(initialize)(JNIEnv*, jobject) {}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(destroy)(JNIEnv*, jobject) {}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(getVideoResolution)(JNIEnv* env, jobject, jlong handle) {
  return hostjni::guarded("getVideoResolution", jobject{nullptr}, [&]() -> jobject {
    std::pair<int, int> size;
    {
      auto decoder = decoders().pin("getVideoResolution", handle);
      if (!decoder) return nullptr;
      size = decoder->getVideoResolution();
    }
    jobject resolution = env->NewObject(refs.resolution.cls, refs.resolution.init);
    if (resolution == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    env->SetIntField(resolution, refs.resolution.width, size.first);
    env->SetIntField(resolution, refs.resolution.height, size.second);
    return resolution;
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(getBufferStats)(JNIEnv* env, jobject) {
  return hostjni::guarded("getBufferStats", jobject{nullptr}, [&]() -> jobject {
    const BufferProviderStats snapshot = BufferProvider::getInstance()->getStats();
    const std::vector<YUVPoolStats>& pools = snapshot.getYUVPoolStats();
    if (pools.empty()) return nullptr;
    jobjectArray array =
        env->NewObjectArray(static_cast<jsize>(pools.size()), refs.poolStats.cls, nullptr);
    if (array == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    for (size_t i = 0; i < pools.size(); ++i) {
      jobject entry = env->NewObject(refs.poolStats.cls, refs.poolStats.init);
      if (entry == nullptr) {
        hostjni::clearPendingException(env);
        return nullptr;
      }
      env->SetIntField(entry, refs.poolStats.width, pools[i].getWidth());
      env->SetIntField(entry, refs.poolStats.height, pools[i].getHeight());
      env->SetIntField(entry, refs.poolStats.pixFmt, pools[i].getPixFmt());
      env->SetIntField(entry, refs.poolStats.allocated, pools[i].getAllocated());
      env->SetIntField(entry, refs.poolStats.leased, pools[i].getLeased());
      env->SetObjectArrayElement(array, static_cast<jsize>(i), entry);
      env->DeleteLocalRef(entry);
    }
    jobject stats = env->NewObject(refs.bufferStats.cls, refs.bufferStats.init);
    if (stats == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    env->SetObjectField(stats, refs.bufferStats.stats, array);
    env->DeleteLocalRef(array);
    return stats;
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(configure)(JNIEnv*, jobject, jboolean usePool) {
  AbstractDecoder::usingBufferPool = usePool == JNI_TRUE;
  usingBufferPool = usePool == JNI_TRUE;
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(shrinkBufferPool)(JNIEnv*, jobject) {
  hostjni::guardedVoid("shrinkBufferPool", [&] {
    if (usingBufferPool) BufferProvider::getInstance()->shrink();
  });
}

}  // extern "C"
