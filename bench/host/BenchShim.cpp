// The in-process side of the host decode benchmark: the same access units,
// decoder choice and pool setting as the JVM natives, decoded by C++ calls
// into FFmpegDecoder and timed inside C++, one unit per call so that the
// benchmark can pair every JVM decode with an in-process one of the same unit
// under the same machine load.
#include <jni.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AbstractDecoder.h"
#include "BufferProvider.h"
#include "CodecSelect.h"

namespace {

struct Session {
  std::vector<std::vector<unsigned char>> units;  // copied out of Java once
  std::unique_ptr<AbstractDecoder> decoder;
};

}  // namespace

#define BENCH(name) Java_com_quorvant_media_transcoder_hostbench_InProcess_##name

extern "C" {

JNIEXPORT jlong JNICALL BENCH(open)(JNIEnv* env, jclass, jobjectArray units, jbyteArray extra,
                                    jboolean pool) {
  auto session = std::make_unique<Session>();
  for (jsize i = 0; i < env->GetArrayLength(units); ++i) {
    auto unit = static_cast<jbyteArray>(env->GetObjectArrayElement(units, i));
    std::vector<unsigned char> bytes(static_cast<size_t>(env->GetArrayLength(unit)));
    env->GetByteArrayRegion(unit, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
    session->units.push_back(std::move(bytes));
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
  session->decoder = openDecoder(splitFrameworks("FFMPEG"), &record, "inprocess", nullptr);
  if (!config.empty()) {
    session->decoder->setExtraDataBuffer(config.data(), static_cast<int>(config.size()));
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(session.release()));
}

// Decodes unit `index` and gives its picture back; returns the nanoseconds
// taken times two, plus one when a picture came out.
JNIEXPORT jlong JNICALL BENCH(decodeTimed)(JNIEnv*, jclass, jlong handle, jint index) {
  auto* session = reinterpret_cast<Session*>(static_cast<intptr_t>(handle));
  std::vector<unsigned char>& unit = session->units[static_cast<size_t>(index)];
  const auto start = std::chrono::steady_clock::now();
  DecodeResultStruct result{};
  result.valid = true;
  void* output = nullptr;
  const int rc = session->decoder->decode(unit.data(), 0, static_cast<int>(unit.size()), index,
                                          &result, &output, 0, 0, 0);
  if (rc >= 0) {
    if (result.poolBuffer != nullptr) {
      BufferProvider::getInstance()->returnYUVBuffer(result.poolBuffer);
    }
    std::free(output);
  }
  const jlong nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  return nanos * 2 + (rc >= 0 ? 1 : 0);
}

JNIEXPORT void JNICALL BENCH(close)(JNIEnv*, jclass, jlong handle) {
  std::unique_ptr<Session> session(reinterpret_cast<Session*>(static_cast<intptr_t>(handle)));
  session->decoder->destroy();
}

}  // extern "C"
