// The in-process side of the host encode benchmark: the same encoder choice
// as libhostenc's open (plain H.264, so X264Encoder where the x264 layer is
// found), driven and timed from C++ over the same direct buffers the JVM side
// hands to the natives, so the two can be paired picture by picture under the
// same machine load. Each encode's fragments are copied out once before the
// release, as any caller must.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AbstractEncoder.h"
#include "CodecSelect.h"
#include "X264Encoder.h"

namespace {

struct Session {
  std::unique_ptr<AbstractEncoder> encoder;
  std::vector<unsigned char> copied;  // the fragments of the last encode, back to back
};

}  // namespace

#define BENCH(name) Java_com_quorvant_media_transcoder_hostencbench_InProcessEncoder_##name

extern "C" {

// Opens the encoder; returns a session (0 when it does not open) and its
// family in family[0].
JNIEXPORT jlong JNICALL BENCH(open)(JNIEnv* env, jclass, jint width, jint height, jint bitRate,
                                    jintArray family) {
  X264Encoder::loadX264Library();
  EncodeOpenStruct record{};
  record.codec = "H264";
  record.nominator = 30;
  record.denominator = 1;
  record.width = width;
  record.height = height;
  record.bitRate = bitRate;
  record.gopSize = 60;
  auto session = std::make_unique<Session>();
  try {
    session->encoder = openEncoder(splitFrameworks(""), &record, "inprocess", nullptr,
                                   hostPlainH264EncoderMaker());
  } catch (const std::exception&) {
    return 0;
  }
  const jint type = session->encoder->getType();
  env->SetIntArrayRegion(family, 0, 1, &type);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(session.release()));
}

// Encodes the picture in `frame` (direct): nanoseconds taken * 1024 plus the
// fragment count (below 1024).
JNIEXPORT jlong JNICALL BENCH(encodeTimed)(JNIEnv* env, jclass, jlong handle, jobject frame,
                                           jlong pts, jint width, jint height, jint picType) {
  auto* session = reinterpret_cast<Session*>(static_cast<intptr_t>(handle));
  auto* data = static_cast<unsigned char*>(env->GetDirectBufferAddress(frame));
  const int size = static_cast<int>(env->GetDirectBufferCapacity(frame));
  const auto start = std::chrono::steady_clock::now();
  EncodeResult result{};
  session->encoder->encode(data, 0, size, static_cast<long>(pts), width, height, picType, &result,
                           nullptr);
  session->copied.clear();
  for (int i = 0; i < result.fragments.count; ++i) {
    const FragmentEntry& e = result.fragments.entries[i];
    session->copied.insert(session->copied.end(), e.data, e.data + e.size);
  }
  const int count = result.fragments.count;
  if (result.release != nullptr) result.release(&result);
  const jlong nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  return nanos * 1024 + (count & 1023);
}

JNIEXPORT void JNICALL BENCH(close)(JNIEnv*, jclass, jlong handle) {
  std::unique_ptr<Session> session(reinterpret_cast<Session*>(static_cast<intptr_t>(handle)));
  session->encoder->destroy();
}

}  // extern "C"
