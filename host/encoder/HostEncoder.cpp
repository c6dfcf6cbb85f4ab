// libhostenc: the native methods of the Java class
// com.quorvant.media.transcoder.ffmpeg.FFEncoderNative over the encoders of
// the codec library, and set_resolution_with_java_lock for back ends loaded
// into the same JVM.
//
// A raw picture reaches the encoder without a copy: the direct ByteBuffer's
// own memory is passed. Each encode's fragments are copied once into Java
// byte arrays and the encoder's buffers are released before the call
// returns, so Java owns everything it receives and gives nothing back.
#include <dlfcn.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "AbstractEncoder.h"
#include "CodecSelect.h"
#include "JniSupport.h"
#include "TranscoderResults.h"
#include "X264Encoder.h"
#include "util.h"

#define HOSTENC_NATIVE(name) Java_com_quorvant_media_transcoder_ffmpeg_FFEncoderNative_##name

namespace {

constexpr const char* kLibrary = "libhostenc";

// Written once by JNI_OnLoad before any native runs, read without a lock
// afterwards, dropped by JNI_OnUnload.
hostenc::TranscoderResultRefs refs;

// Never destroyed: encoders Java leaves open at exit must not be torn down by
// static destructors while JVM threads may still call in.
hostjni::HandleRegistry<AbstractEncoder>& encoders() {
  static auto* registry = new hostjni::HandleRegistry<AbstractEncoder>;
  return *registry;
}

// Calls the result's release once, however the native leaves.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(EncodeResult* result) : result_(result) {}
  ~ReleaseAtExit() {
    if (result_->release != nullptr) result_->release(result_);
  }
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

 private:
  EncodeResult* result_;
};

// Loads libx264enc_layer.so from this library's own directory, if it is
// there, so that X264Encoder's load by bare name finds it already loaded (by
// its soname). The run path "$ORIGIN" alone would do only while glibc sees
// this library as the caller of dlopen; a dlopen interposer (the sanitizer
// runtimes, profiling agents in the JVM) becomes the caller, and neither
// this library's RUNPATH nor an RPATH is searched then. The layer stays
// loaded for the life of the process, as X264Encoder keeps it anyway.
void loadX264LayerBesideThisLibrary() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&loadX264LayerBesideThisLibrary), &self) == 0 ||
      self.dli_fname == nullptr) {
    return;
  }
  std::string path = self.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  path.replace(slash + 1, std::string::npos, "libx264enc_layer.so");
  // Absent or unloadable: loadX264Library reports it and x264 stays off.
  dlopen(path.c_str(), RTLD_NOW);
}

}  // namespace

// Exported under its C++ (signature-encoding) name, which is what back ends
// bind to; see libhostenc.map.
__attribute__((visibility("default"))) void set_resolution_with_java_lock(void* env, void* object,
                                                                          int width, int height) {
  hostjni::guardedVoid("setVideoResolutionWithJavaLock", [&] {
    std::fprintf(stderr, "setVideoResolutionWithJavaLock; width - %d; height - %d\n", width,
                  height);
    auto* jni = static_cast<JNIEnv*>(env);
    auto target = static_cast<jobject>(object);
    jclass cls = target != nullptr ? jni->GetObjectClass(target) : nullptr;
    jmethodID method = cls != nullptr ? jni->GetMethodID(cls, "setVideoResolutions", "(II)V")
                                      : nullptr;
    if (cls != nullptr) jni->DeleteLocalRef(cls);
    if (method == nullptr) {
      hostjni::clearPendingException(jni);
      std::fprintf(stderr, "setVideoResolutionWithJavaLock; failed to get method ref\n");
      return;
    }
    jni->CallVoidMethod(target, method, width, height);
    // Whatever the Java method threw stays with the back end's thread no
    // longer: the caller is native code that does not expect a pending one.
    if (hostjni::clearPendingException(jni)) {
      std::fprintf(stderr, "setVideoResolutionWithJavaLock; setVideoResolutions threw\n");
    }
  });
}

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
    // Decides once for the process whether plain H.264 goes to x264.
    loadX264LayerBesideThisLibrary();
    X264Encoder::loadX264Library();
    return JNI_VERSION_1_8;
  });
}

// Runs only if the JVM unloads the library, which it does when the class
// loader that loaded it is collected: the global class references keep that
// loader alive when the classes are its own, so in practice never.
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  hostjni::guardedVoid("JNI_OnUnload", [&] {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return;
    refs.release(env);
  });
}

JNIEXPORT jlong JNICALL HOSTENC_NATIVE(open)(
    JNIEnv* env, jobject self, jstring codec, jint crf, jint debug, jint denominator,
    jint nominator, jint height, jint width, jint gopSize, jint level, jint mpi, jint profile,
    jint qMin, jint qMax, jint resample, jint resampleFmtOnly, jint sliceSize, jint sliceCount,
    jint bitRate, jint trellis, jint threshold, jstring framework, jstring hostText,
    jint hostParam1, jint hostParam2) {
  return hostjni::guarded("open", jlong{0}, [&]() -> jlong {
    hostjni::JavaString codecName(env, codec);
    if (codecName.c_str() == nullptr) {
      std::fprintf(stderr, "open: no codec name; no encoder opened\n");
      return 0;
    }
    hostjni::JavaString frameworks(env, framework);
    // The open record only borrows its texts for init, and no encoder keeps
    // hostText beyond it: this copy lives exactly as long as the open.
    std::unique_ptr<std::string> hostTextCopy;
    {
      hostjni::JavaString text(env, hostText);
      if (text.c_str() != nullptr) hostTextCopy = std::make_unique<std::string>(text.c_str());
    }

    EncodeOpenStruct record{};
    record.nominator = nominator;
    record.denominator = denominator;
    record.mpi = mpi;
    record.width = width;
    record.height = height;
    record.bitRate = bitRate;
    record.crf = crf;
    record.profile = profile;
    record.level = level;
    record.sliceSize = sliceSize;
    record.sliceCount = sliceCount;
    record.qMin = qMin;
    record.qMax = qMax;
    record.threshold = threshold;
    record.trellis = trellis;
    record.gopSize = gopSize;
    record.codec = codecName.c_str();
    record.hostText = hostTextCopy ? hostTextCopy->c_str() : nullptr;
    // One-byte fields: the low byte of the int, as the Java side passes them.
    record.resample = (resample & 0xff) != 0;
    record.resampleFmtOnly = (resampleFmtOnly & 0xff) != 0;
    record.debug = (debug & 0xff) != 0;
    record.hostParam1 = hostParam1;
    record.hostParam2 = hostParam2;

    // Throws EncoderException when the chosen encoder does not open; the
    // guard turns that into handle 0 and one line.
    std::unique_ptr<AbstractEncoder> encoder =
        openEncoder(splitFrameworks(frameworks.c_str() != nullptr ? frameworks.c_str() : ""),
                    &record, util::random_string(10), nullptr, hostPlainH264EncoderMaker());
    const jint family = encoder->getType();
    const jlong handle = encoders().add(std::move(encoder));
    hostjni::setFrameworkField(env, self, "open", family);
    return handle;
  });
}

JNIEXPORT void JNICALL HOSTENC_NATIVE(close)(JNIEnv*, jobject, jlong handle) {
  hostjni::guardedVoid("close", [&] {
    if (handle != 0 && !encoders().close(handle)) hostjni::reportUnknownHandle("close", handle);
  });
}

JNIEXPORT jobject JNICALL HOSTENC_NATIVE(encode)(JNIEnv* env, jobject, jlong handle,
                                                 jobject frame, jlong timestamp, jint width,
                                                 jint height, jint picType, jlong extra) {
  return hostjni::guarded("encode", jobject{nullptr}, [&]() -> jobject {
    // The pin outlives the result: fragments may point into the encoder's
    // own buffers until the result is released.
    auto encoder = encoders().pin("encode", handle);
    EncodeResult result{};
    ReleaseAtExit releaseResult(&result);
    if (!encoder) return hostenc::newTranscoderResult(env, refs, result);

    unsigned char* address = nullptr;
    jlong capacity = 0;
    if (frame != nullptr) {
      address = static_cast<unsigned char*>(env->GetDirectBufferAddress(frame));
      capacity = env->GetDirectBufferCapacity(frame);
      if (address == nullptr || capacity < 0 || capacity > std::numeric_limits<int>::max()) {
        // A heap buffer has no address to hand over; a buffer beyond 2 GiB
        // has no 32-bit size. Either way no picture reaches the encoder.
        std::fprintf(stderr, "encode: frame is not a direct buffer of at most 2 GiB; refused\n");
        return hostenc::newTranscoderResult(env, refs, result);
      }
    }
    encoder->encode(address, 0, static_cast<int>(capacity), static_cast<long>(timestamp), width,
                    height, picType, &result,
                    reinterpret_cast<void*>(static_cast<intptr_t>(extra)));
    return hostenc::newTranscoderResult(env, refs, result);
  });
}

JNIEXPORT void JNICALL HOSTENC_NATIVE(setVideoResolutions)(JNIEnv*, jobject, jlong handle,
                                                           jint width, jint height) {
  hostjni::guardedVoid("setVideoResolutions", [&] {
    auto encoder = encoders().pin("setVideoResolutions", handle);
    if (encoder) encoder->setResolution(width, height);
  });
}

JNIEXPORT void JNICALL HOSTENC_NATIVE(initialize)(JNIEnv*, jobject) {}

JNIEXPORT void JNICALL HOSTENC_NATIVE(destroy)(JNIEnv*, jobject) {}

}  // extern "C"
