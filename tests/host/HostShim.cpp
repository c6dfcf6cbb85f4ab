// Test-only JNI library for the JVM tests of libhostdec (class
// com.quorvant.media.transcoder.hosttest.HostShim):
// - pictures "in GPU memory" without a GPU: HwFrame records whose picture is
//   a host block, with download/clone/release written here and counted, so
//   the bridge's handling of GPU results runs for real;
// - calls of libhostdec's exported socket-address helpers, which only native
//   code can reach.
#include <jni.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gpudec_layer.h"

extern "C" void* sockaddr_inet_j2n(JNIEnv* env, jobject address, int* length);
extern "C" jobject sockaddr_inet_n2j(JNIEnv* env, jclass cls, const sockaddr* sa);

#define SHIM(name) Java_com_quorvant_media_transcoder_hosttest_HostShim_##name

namespace {

std::atomic<int> releases{0};
std::atomic<int> clones{0};

// The host block of a test picture: NV12, width * height * 3 / 2 bytes.
struct HostPicture {
  size_t size;
  unsigned char bytes[1];
};

HostPicture* newPicture(const void* bytes, size_t size) {
  auto* p = static_cast<HostPicture*>(std::malloc(sizeof(HostPicture) + size));
  p->size = size;
  std::memcpy(p->bytes, bytes, size);
  return p;
}

void releasePicture(HwFrame* frame) {
  std::free(frame->priv);
  frame->priv = nullptr;
  ++releases;
}

void downloadPicture(HwFrame* frame, void* destination) {
  const auto* p = static_cast<HostPicture*>(frame->priv);
  std::memcpy(destination, p->bytes, p->size);
}

void clonePicture(HwFrame* frame, HwFrame* copy) {
  const auto* p = static_cast<HostPicture*>(frame->priv);
  *copy = *frame;
  copy->priv = newPicture(p->bytes, p->size);
  ++clones;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL SHIM(makeHwFrame)(JNIEnv* env, jclass, jint width, jint height,
                                          jbyteArray nv12) {
  const jsize size = env->GetArrayLength(nv12);
  if (static_cast<int64_t>(size) != int64_t{width} * height * 3 / 2) return 0;
  auto* frame = static_cast<HwFrame*>(std::calloc(1, sizeof(HwFrame)));
  jbyte* bytes = env->GetByteArrayElements(nv12, nullptr);
  frame->width = width;
  frame->height = height;
  frame->release = releasePicture;
  frame->download = downloadPicture;
  frame->clone = clonePicture;
  frame->priv = newPicture(bytes, static_cast<size_t>(size));
  env->ReleaseByteArrayElements(nv12, bytes, JNI_ABORT);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(frame));
}

JNIEXPORT jint JNICALL SHIM(hwFrameReleases)(JNIEnv*, jclass) { return releases.load(); }

JNIEXPORT jint JNICALL SHIM(hwFrameClones)(JNIEnv*, jclass) { return clones.load(); }

// The socket address libhostdec makes of `address`, as bytes; null when it
// makes none. With `withLength` false the length pointer passed is null.
JNIEXPORT jbyteArray JNICALL SHIM(socketAddressToNative)(JNIEnv* env, jclass, jobject address,
                                                         jboolean withLength) {
  int length = -1;
  void* block = sockaddr_inet_j2n(env, address, withLength ? &length : nullptr);
  if (block == nullptr) return nullptr;
  jbyteArray bytes = env->NewByteArray(length);
  env->SetByteArrayRegion(bytes, 0, length, static_cast<const jbyte*>(block));
  std::free(block);
  return bytes;
}

// The InetSocketAddress libhostdec makes of a socket address given as bytes
// (null bytes: a null pointer); `passClass` hands it the class reference.
JNIEXPORT jobject JNICALL SHIM(socketAddressFromNative)(JNIEnv* env, jclass, jbyteArray block,
                                                        jboolean passClass) {
  jclass cls = passClass ? env->FindClass("java/net/InetSocketAddress") : nullptr;
  jobject address = nullptr;
  if (block == nullptr) {
    address = sockaddr_inet_n2j(env, cls, nullptr);
  } else {
    sockaddr_storage storage{};
    const jsize n = env->GetArrayLength(block);
    if (static_cast<size_t>(n) > sizeof storage) return nullptr;
    env->GetByteArrayRegion(block, 0, n, reinterpret_cast<jbyte*>(&storage));
    address = sockaddr_inet_n2j(env, cls, reinterpret_cast<const sockaddr*>(&storage));
  }
  if (cls != nullptr) env->DeleteLocalRef(cls);
  return address;
}

}  // extern "C"
