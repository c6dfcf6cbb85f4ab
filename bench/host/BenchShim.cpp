// The in-process side of the host decode benchmark: decodes the same access
// units with the same decoder choice and pool setting as the JVM natives, but
// in one C++ loop without crossing into Java, and times it.
#include <jni.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "AbstractDecoder.h"
#include "BufferProvider.h"
#include "CodecSelect.h"

extern "C" JNIEXPORT jlongArray JNICALL
Java_com_quorvant_media_transcoder_hostbench_InProcess_decodeAll(JNIEnv* env, jclass,
                                                                 jobjectArray units,
                                                                 jbyteArray extra,
                                                                 jboolean pool) {
  // Copied out of Java before the clock starts.
  std::vector<std::vector<unsigned char>> copies;
  for (jsize i = 0; i < env->GetArrayLength(units); ++i) {
    auto unit = static_cast<jbyteArray>(env->GetObjectArrayElement(units, i));
    std::vector<unsigned char> bytes(static_cast<size_t>(env->GetArrayLength(unit)));
    env->GetByteArrayRegion(unit, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
    copies.push_back(std::move(bytes));
    env->DeleteLocalRef(unit);
  }
  std::vector<unsigned char> config(static_cast<size_t>(env->GetArrayLength(extra)));
  env->GetByteArrayRegion(extra, 0, static_cast<jsize>(config.size()),
                          reinterpret_cast<jbyte*>(config.data()));

  AbstractDecoder::usingBufferPool = pool == JNI_TRUE;
  DecodeOpenStruct record{};
  record.codec = "H264";
  record.nominator = 25;
  record.denominator = 1;
  std::unique_ptr<AbstractDecoder> decoder =
      openDecoder(splitFrameworks("FFMPEG"), &record, "inprocess", nullptr);
  if (!config.empty()) decoder->setExtraDataBuffer(config.data(), static_cast<int>(config.size()));

  jlong pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < copies.size(); ++i) {
    DecodeResultStruct result{};
    result.valid = true;
    void* output = nullptr;
    const int rc = decoder->decode(copies[i].data(), 0, static_cast<int>(copies[i].size()),
                                   static_cast<long>(i), &result, &output, 0, 0, 0);
    if (rc < 0) continue;
    ++pictures;
    if (result.poolBuffer != nullptr) BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
    std::free(output);
  }
  const jlong nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  decoder->destroy();

  const jlong figures[2] = {nanos, pictures};
  jlongArray out = env->NewLongArray(2);
  env->SetLongArrayRegion(out, 0, 2, figures);
  return out;
}
