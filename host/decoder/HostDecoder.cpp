// libhostdec: the native methods of the Java class
// com.quorvant.media.transcoder.ffmpeg.FFDecoderNative over the decoders of
// the codec library.
//
// A decoded picture reaches Java without a copy, as a direct ByteBuffer over
// one of three kinds of native memory, told apart by the result's fields:
//   poolBufferReference != 0  a libframepool block (YUVFrameBuffer*), given
//                             back to the pool by freeResult;
//   hwFormat != 0             an HwFrame record of a picture in GPU memory
//                             (data null until transferResultFromDeviceToHost
//                             gives it a heap copy); released by freeResult;
//   neither                   a malloc'd block the decoder handed over, freed
//                             by freeResult.
// Java owns that memory from decode/cloneResult until it passes the result's
// three fields to freeResult, and must not use the buffer afterwards.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AbstractDecoder.h"
#include "BufferProvider.h"
#include "CodecSelect.h"
#include "JniSupport.h"
#include "gpudec_layer.h"
#include "media_limits.h"
#include "util.h"

#define HOSTDEC_NATIVE(name) Java_com_quorvant_media_transcoder_ffmpeg_FFDecoderNative_##name

namespace {

constexpr const char* kLibrary = "libhostdec";

// Cached Java references: written once by JNI_OnLoad before any native runs,
// read without a lock afterwards, dropped by JNI_OnUnload.
jclass resolution_cls = nullptr;
jmethodID resolution_init = nullptr;
jfieldID resolution_width_field_id = nullptr;
jfieldID resolution_height_field_id = nullptr;
jclass result_cls = nullptr;
jmethodID result_init = nullptr;
jfieldID data_field_id = nullptr;
jfieldID ts_field_id = nullptr;
jfieldID hw_format_field_id = nullptr;
jfieldID pool_buffer_reference_field_id = nullptr;
jfieldID sync_field_id = nullptr;
jfieldID pict_type_field_id = nullptr;
jfieldID width_field_id = nullptr;
jfieldID height_field_id = nullptr;
jclass buffer_stats_cls = nullptr;
jmethodID buffer_stats_init = nullptr;
jfieldID buffer_stats_array_field_id = nullptr;
jclass buffer_yuv_stats_cls = nullptr;
jmethodID buffer_yuv_stats_init = nullptr;
jfieldID buffer_yuv_stats_width_field_id = nullptr;
jfieldID buffer_yuv_stats_height_field_id = nullptr;
jfieldID buffer_yuv_stats_pix_fmt_field_id = nullptr;
jfieldID buffer_yuv_stats_allocated_field_id = nullptr;
jfieldID buffer_yuv_stats_leased_field_id = nullptr;

// The bridge's own pool switch, next to AbstractDecoder::usingBufferPool;
// configure() sets both. Read by cloneResult and shrinkBufferPool.
bool usingBufferPool = false;

// Never destroyed: decoders Java leaves open at exit must not be torn down
// by static destructors while JVM threads may still call in.
hostjni::HandleRegistry<AbstractDecoder>& decoders() {
  static auto* registry = new hostjni::HandleRegistry<AbstractDecoder>;
  return *registry;
}

AbstractDecoder* findDecoder(const char* native, jlong handle) {
  AbstractDecoder* decoder = decoders().find(handle);
  if (decoder == nullptr) hostjni::reportUnknownHandle(native, handle);
  return decoder;
}

HwFrame* hwFrameOf(jlong hwFormat) {
  return reinterpret_cast<HwFrame*>(static_cast<intptr_t>(hwFormat));
}

YUVFrameBuffer* poolBlockOf(jlong reference) {
  return reinterpret_cast<YUVFrameBuffer*>(static_cast<intptr_t>(reference));
}

jlong addressOf(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

// Gives back whatever one decode call handed out, for results that never
// reach Java.
void releaseDecoded(const DecodeResultStruct& result, void* output) {
  if (result.poolBuffer != nullptr) BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
  std::free(output);
  if (result.hwFrame != nullptr) {
    auto* frame = static_cast<HwFrame*>(result.hwFrame);
    if (frame->release != nullptr) frame->release(frame);
    std::free(frame);
  }
}

// A direct buffer over `size` bytes at `data`, or null (nothing pending).
jobject directBuffer(JNIEnv* env, void* data, int64_t size) {
  jobject buffer = env->NewDirectByteBuffer(data, size);
  if (buffer == nullptr) hostjni::clearPendingException(env);
  return buffer;
}

jobject newResult(JNIEnv* env) {
  jobject result = env->NewObject(result_cls, result_init);
  if (result == nullptr) hostjni::clearPendingException(env);
  return result;
}

// Host bytes of a result (pool block, handed-over block or a transferred GPU
// picture) copied into memory the copy owns: a pool block of the source
// block's own shape while the pool is on and the source is a pool block,
// else a heap block. Returns false when no memory could be had.
bool copyHostBytes(JNIEnv* env, jobject source, jobject copy) {
  jobject data = env->GetObjectField(source, data_field_id);
  if (data == nullptr) return true;
  void* bytes = env->GetDirectBufferAddress(data);
  const jlong capacity = env->GetDirectBufferCapacity(data);
  env->DeleteLocalRef(data);
  if (bytes == nullptr || capacity <= 0) return true;

  YUVFrameBuffer* sourceBlock = poolBlockOf(env->GetLongField(source, pool_buffer_reference_field_id));
  if (usingBufferPool && sourceBlock != nullptr) {
    // The source block's own (width, height, pixFmt) gives a block of the
    // same size, which holds the capacity bytes whatever the picture's size.
    YUVFrameBuffer* block = BufferProvider::getInstance()->getYUVBufferWithPixFmt(
        sourceBlock->width, sourceBlock->height, sourceBlock->pixFmt);
    if (block != nullptr && block->data != nullptr && capacity <= block->size) {
      std::memcpy(block->data, bytes, static_cast<size_t>(capacity));
      jobject buffer = directBuffer(env, block->data, capacity);
      if (buffer == nullptr) {
        BufferProvider::getInstance()->returnYUVBuffer(block);
        return false;
      }
      env->SetObjectField(copy, data_field_id, buffer);
      env->SetLongField(copy, pool_buffer_reference_field_id, addressOf(block));
      env->DeleteLocalRef(buffer);
      return true;
    }
    if (block != nullptr) BufferProvider::getInstance()->returnYUVBuffer(block);
    // No pool block to be had: the copy lives on the heap instead.
  }
  void* heap = std::malloc(static_cast<size_t>(capacity));
  if (heap == nullptr) return false;
  std::memcpy(heap, bytes, static_cast<size_t>(capacity));
  jobject buffer = directBuffer(env, heap, capacity);
  if (buffer == nullptr) {
    std::free(heap);
    return false;
  }
  env->SetObjectField(copy, data_field_id, buffer);
  env->DeleteLocalRef(buffer);
  return true;
}

// Releases what a copy under construction already owns.
void releaseCopy(JNIEnv* env, jobject copy) {
  jobject data = env->GetObjectField(copy, data_field_id);
  void* bytes = data != nullptr ? env->GetDirectBufferAddress(data) : nullptr;
  const jlong block = env->GetLongField(copy, pool_buffer_reference_field_id);
  if (block != 0) {
    BufferProvider::getInstance()->returnYUVBuffer(poolBlockOf(block));
  } else {
    std::free(bytes);
  }
  HwFrame* frame = hwFrameOf(env->GetLongField(copy, hw_format_field_id));
  if (frame != nullptr) {
    if (frame->release != nullptr) frame->release(frame);
    std::free(frame);
  }
}

jint loadReferences(JNIEnv* env) {
  hostjni::ReferenceLookup lookup(env, kLibrary);
  const char* resolution = "com/quorvant/media/transcoder/DecoderVideoResolution";
  resolution_cls = lookup.globalClass(resolution);
  resolution_init = lookup.constructor(resolution_cls, resolution, "()V");
  resolution_width_field_id = lookup.field(resolution_cls, resolution, "width", "I");
  resolution_height_field_id = lookup.field(resolution_cls, resolution, "height", "I");

  const char* result = "com/quorvant/media/transcoder/DecoderResult";
  result_cls = lookup.globalClass(result);
  result_init = lookup.constructor(result_cls, result, "()V");
  data_field_id = lookup.field(result_cls, result, "data", "Ljava/nio/ByteBuffer;");
  ts_field_id = lookup.field(result_cls, result, "timecode", "J");
  hw_format_field_id = lookup.field(result_cls, result, "hwFormat", "J");
  pool_buffer_reference_field_id = lookup.field(result_cls, result, "poolBufferReference", "J");
  sync_field_id = lookup.field(result_cls, result, "syncTime", "J");
  pict_type_field_id = lookup.field(result_cls, result, "pic_type", "I");
  width_field_id = lookup.field(result_cls, result, "width", "I");
  height_field_id = lookup.field(result_cls, result, "height", "I");

  const char* stats = "com/quorvant/media/transcoder/buffer/BufferProviderStats";
  buffer_stats_cls = lookup.globalClass(stats);
  buffer_stats_init = lookup.constructor(buffer_stats_cls, stats, "()V");
  buffer_stats_array_field_id = lookup.field(
      buffer_stats_cls, stats, "stats", "[Lcom/quorvant/media/transcoder/buffer/YUVPoolStats;");

  const char* yuv = "com/quorvant/media/transcoder/buffer/YUVPoolStats";
  buffer_yuv_stats_cls = lookup.globalClass(yuv);
  buffer_yuv_stats_init = lookup.constructor(buffer_yuv_stats_cls, yuv, "()V");
  buffer_yuv_stats_width_field_id = lookup.field(buffer_yuv_stats_cls, yuv, "width", "I");
  buffer_yuv_stats_height_field_id = lookup.field(buffer_yuv_stats_cls, yuv, "height", "I");
  buffer_yuv_stats_pix_fmt_field_id = lookup.field(buffer_yuv_stats_cls, yuv, "pixFmt", "I");
  buffer_yuv_stats_allocated_field_id = lookup.field(buffer_yuv_stats_cls, yuv, "allocated", "I");
  buffer_yuv_stats_leased_field_id = lookup.field(buffer_yuv_stats_cls, yuv, "leased", "I");
  return lookup.ok() ? JNI_OK : JNI_ERR;
}

void releaseReferences(JNIEnv* env) {
  hostjni::releaseGlobalClass(env, &resolution_cls);
  hostjni::releaseGlobalClass(env, &result_cls);
  hostjni::releaseGlobalClass(env, &buffer_stats_cls);
  hostjni::releaseGlobalClass(env, &buffer_yuv_stats_cls);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return hostjni::guarded("JNI_OnLoad", JNI_ERR, [&]() -> jint {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return JNI_ERR;
    if (loadReferences(env) != JNI_OK) {
      // The JVM refuses a library whose load hook fails, with an
      // UnsatisfiedLinkError: better than natives over null identifiers.
      releaseReferences(env);
      return JNI_ERR;
    }
    return JNI_VERSION_1_8;
  });
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  hostjni::guardedVoid("JNI_OnUnload", [&] {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return;
    releaseReferences(env);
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
    AbstractDecoder* decoder = findDecoder("setExtraData", handle);
    if (decoder == nullptr) return;
    hostjni::JavaBytes bytes(env, data);
    if (bytes.data() == nullptr) return;
    decoder->setExtraDataBuffer(bytes.data(), bytes.size());
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(close)(JNIEnv*, jobject, jlong handle) {
  hostjni::guardedVoid("close", [&] {
    if (handle == 0) return;
    std::unique_ptr<AbstractDecoder> decoder = decoders().take(handle);
    if (!decoder) {
      hostjni::reportUnknownHandle("close", handle);
      return;
    }
    decoder->destroy();
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(decode)(JNIEnv* env, jobject, jlong handle,
                                                 jbyteArray data, jlong timecode, jint extra1,
                                                 jint extra2, jint extra3) {
  return hostjni::guarded("decode", jobject{nullptr}, [&]() -> jobject {
    AbstractDecoder* decoder = findDecoder("decode", handle);
    if (decoder == nullptr) return nullptr;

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
    if (!result.valid) {
      releaseDecoded(result, output);
      return nullptr;
    }
    if (rc < 0) {
      std::printf("Decoding did not produce any frames\n");
      releaseDecoded(result, output);
      return nullptr;
    }

    void* bytes = nullptr;
    if (result.hwFrame == nullptr) {
      bytes = result.poolBuffer != nullptr ? result.poolBuffer->data : output;
      const bool fits = result.poolBuffer == nullptr || result.size <= result.poolBuffer->size;
      if (bytes == nullptr || result.size <= 0 || !fits) {
        // Nothing to hand to Java, or a picture said to be larger than its block.
        if (bytes != nullptr) {
          std::fprintf(stderr, "decode: picture of %d bytes refused\n", result.size);
        }
        releaseDecoded(result, output);
        return nullptr;
      }
    }

    jobject object = newResult(env);
    jobject buffer = nullptr;
    if (object != nullptr && bytes != nullptr) {
      buffer = directBuffer(env, bytes, result.size);
      if (buffer == nullptr) {
        env->DeleteLocalRef(object);
        object = nullptr;
      }
    }
    if (object == nullptr) {
      releaseDecoded(result, output);
      return nullptr;
    }
    if (result.hwFrame != nullptr) {
      env->SetLongField(object, hw_format_field_id, addressOf(result.hwFrame));
    } else {
      env->SetObjectField(object, data_field_id, buffer);
      env->DeleteLocalRef(buffer);
      if (result.poolBuffer != nullptr) {
        env->SetLongField(object, pool_buffer_reference_field_id, addressOf(result.poolBuffer));
      }
    }
    env->SetLongField(object, ts_field_id, timecode);
    env->SetIntField(object, pict_type_field_id, result.picType);
    env->SetIntField(object, width_field_id, result.width);
    env->SetIntField(object, height_field_id, result.height);
    return object;
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(cloneResult)(JNIEnv* env, jobject, jobject source) {
  return hostjni::guarded("cloneResult", jobject{nullptr}, [&]() -> jobject {
    if (source == nullptr) return nullptr;
    jobject copy = newResult(env);
    if (copy == nullptr) return nullptr;

    bool ok = copyHostBytes(env, source, copy);
    HwFrame* frame = hwFrameOf(env->GetLongField(source, hw_format_field_id));
    if (ok && frame != nullptr && frame->clone != nullptr) {
      auto* twin = static_cast<HwFrame*>(std::calloc(1, sizeof(HwFrame)));
      if (twin != nullptr) {
        frame->clone(frame, twin);
        env->SetLongField(copy, hw_format_field_id, addressOf(twin));
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "cloneResult: out of memory; no copy made\n");
      releaseCopy(env, copy);
      env->DeleteLocalRef(copy);
      return nullptr;
    }
    env->SetLongField(copy, ts_field_id, env->GetLongField(source, ts_field_id));
    env->SetLongField(copy, sync_field_id, env->GetLongField(source, sync_field_id));
    env->SetIntField(copy, pict_type_field_id, env->GetIntField(source, pict_type_field_id));
    env->SetIntField(copy, width_field_id, env->GetIntField(source, width_field_id));
    env->SetIntField(copy, height_field_id, env->GetIntField(source, height_field_id));
    return copy;
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(transferResultFromDeviceToHost)(JNIEnv* env, jobject,
                                                                      jobject result) {
  hostjni::guardedVoid("transferResultFromDeviceToHost", [&] {
    if (result == nullptr) return;
    jobject data = env->GetObjectField(result, data_field_id);
    if (data != nullptr) {
      env->DeleteLocalRef(data);
      return;
    }
    HwFrame* frame = hwFrameOf(env->GetLongField(result, hw_format_field_id));
    if (frame == nullptr || frame->download == nullptr) return;
    if (!media::validPictureSize(frame->width, frame->height)) {
      std::fprintf(stderr, "transferResultFromDeviceToHost: picture %dx%d refused\n",
                   frame->width, frame->height);
      return;
    }
    const size_t n = static_cast<size_t>(frame->width) * frame->height * 3 / 2;
    std::unique_ptr<unsigned char, decltype(&std::free)> nv12(
        static_cast<unsigned char*>(std::malloc(n)), &std::free);
    auto* planar = static_cast<unsigned char*>(std::malloc(n));
    if (!nv12 || planar == nullptr) {
      std::free(planar);
      std::fprintf(stderr, "transferResultFromDeviceToHost: out of memory\n");
      return;
    }
    frame->download(frame, nv12.get());
    util::NV12_YUV420P(nv12.get(), planar, frame->width, frame->height);
    jobject buffer = directBuffer(env, planar, static_cast<int64_t>(n));
    if (buffer == nullptr) {
      std::free(planar);
      return;
    }
    env->SetObjectField(result, data_field_id, buffer);
    env->DeleteLocalRef(buffer);
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(setVideoResolution)(JNIEnv*, jobject, jlong handle,
                                                          jint width, jint height) {
  hostjni::guardedVoid("setVideoResolution", [&] {
    AbstractDecoder* decoder = findDecoder("setVideoResolution", handle);
    if (decoder != nullptr) decoder->setResolution(width, height);
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(freeResult)(JNIEnv* env, jobject, jobject data,
                                                  jlong hwFormat, jlong poolBufferReference) {
  hostjni::guardedVoid("freeResult", [&] {
    void* bytes = data != nullptr ? env->GetDirectBufferAddress(data) : nullptr;
    if (bytes != nullptr) {
      if (poolBufferReference != 0) {
        BufferProvider::getInstance()->returnYUVBuffer(poolBlockOf(poolBufferReference));
      } else {
        std::free(bytes);
      }
    }
    HwFrame* frame = hwFrameOf(hwFormat);
    if (frame != nullptr && frame->release != nullptr) {
      std::printf("calling free for hw frame\n");
      frame->release(frame);
      std::free(frame);
    }
  });
}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(initialize)(JNIEnv*, jobject) {}

JNIEXPORT void JNICALL HOSTDEC_NATIVE(destroy)(JNIEnv*, jobject) {}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(getVideoResolution)(JNIEnv* env, jobject, jlong handle) {
  return hostjni::guarded("getVideoResolution", jobject{nullptr}, [&]() -> jobject {
    AbstractDecoder* decoder = findDecoder("getVideoResolution", handle);
    if (decoder == nullptr) return nullptr;
    const std::pair<int, int> size = decoder->getVideoResolution();
    jobject resolution = env->NewObject(resolution_cls, resolution_init);
    if (resolution == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    env->SetIntField(resolution, resolution_width_field_id, size.first);
    env->SetIntField(resolution, resolution_height_field_id, size.second);
    return resolution;
  });
}

JNIEXPORT jobject JNICALL HOSTDEC_NATIVE(getBufferStats)(JNIEnv* env, jobject) {
  return hostjni::guarded("getBufferStats", jobject{nullptr}, [&]() -> jobject {
    const BufferProviderStats snapshot = BufferProvider::getInstance()->getStats();
    const std::vector<YUVPoolStats>& pools = snapshot.getYUVPoolStats();
    if (pools.empty()) return nullptr;
    jobjectArray array =
        env->NewObjectArray(static_cast<jsize>(pools.size()), buffer_yuv_stats_cls, nullptr);
    if (array == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    for (size_t i = 0; i < pools.size(); ++i) {
      jobject entry = env->NewObject(buffer_yuv_stats_cls, buffer_yuv_stats_init);
      if (entry == nullptr) {
        hostjni::clearPendingException(env);
        return nullptr;
      }
      env->SetIntField(entry, buffer_yuv_stats_width_field_id, pools[i].getWidth());
      env->SetIntField(entry, buffer_yuv_stats_height_field_id, pools[i].getHeight());
      env->SetIntField(entry, buffer_yuv_stats_pix_fmt_field_id, pools[i].getPixFmt());
      env->SetIntField(entry, buffer_yuv_stats_allocated_field_id, pools[i].getAllocated());
      env->SetIntField(entry, buffer_yuv_stats_leased_field_id, pools[i].getLeased());
      env->SetObjectArrayElement(array, static_cast<jsize>(i), entry);
      env->DeleteLocalRef(entry);
    }
    jobject stats = env->NewObject(buffer_stats_cls, buffer_stats_init);
    if (stats == nullptr) {
      hostjni::clearPendingException(env);
      return nullptr;
    }
    env->SetObjectField(stats, buffer_stats_array_field_id, array);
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
