// Test-only JNI library for the JVM tests of libhostdec (class
// com.quorvant.media.transcoder.hosttest.HostShim):
// - pictures "in GPU memory" without a GPU: HwFrame records whose picture is
//   a host block, with download/clone/release written here and counted, so
//   the bridge's handling of GPU results runs for real;
// - a GPU decode back end over such records: the cuda_decode_layer_* entry
//   points, which take the place of libgpudec_layer's when this library is
//   preloaded (LD_PRELOAD), so that CudaDecoder opens and decodes without a
//   GPU. Each access unit gives one 64x48 picture whose NV12 bytes are
//   fakePictureByte(first byte of the unit, i); a unit whose first byte is 0
//   gives no picture;
// - calls of libhostdec's exported socket-address helpers, which only native
//   code can reach.
#include <jni.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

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

constexpr int kFakeWidth = 64;
constexpr int kFakeHeight = 48;

unsigned char fakePictureByte(unsigned seed, size_t i) {
  return static_cast<unsigned char>(seed + i * 7 + (i >> 9));
}

HwFrame* newFrame(int width, int height, const void* nv12) {
  auto* frame = static_cast<HwFrame*>(std::calloc(1, sizeof(HwFrame)));
  frame->width = width;
  frame->height = height;
  frame->release = releasePicture;
  frame->download = downloadPicture;
  frame->clone = clonePicture;
  frame->priv = newPicture(nv12, static_cast<size_t>(width) * height * 3 / 2);
  return frame;
}

struct FakeGpuContext {
  int width = kFakeWidth;
  int height = kFakeHeight;
};

}  // namespace

extern "C" {

JNIEXPORT int cuda_decode_layer_init(void) { return 1; }

JNIEXPORT void* cuda_decode_layer_open(int, int, int, int, int, const char* codec) {
  if (codec == nullptr || std::strcmp(codec, "H264") != 0) return nullptr;
  return new FakeGpuContext;
}

JNIEXPORT int cuda_decode_layer_decodeBuffer(void* ctx, int offset, int size, int64_t pts,
                                             void* data, int64_t* timestamp, int32_t* height,
                                             int32_t* width, int32_t* outSize, int32_t* picType,
                                             void** output) {
  *outSize = 0;
  const auto* unit = static_cast<const unsigned char*>(data) + offset;
  if (ctx == nullptr || size <= 0 || unit[0] == 0) return -1;
  const auto* c = static_cast<FakeGpuContext*>(ctx);
  std::vector<unsigned char> nv12(static_cast<size_t>(c->width) * c->height * 3 / 2);
  for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = fakePictureByte(unit[0], i);
  *output = newFrame(c->width, c->height, nv12.data());
  *timestamp = pts;
  *width = c->width;
  *height = c->height;
  *outSize = static_cast<int32_t>(nv12.size());
  *picType = 1;
  return 0;
}

JNIEXPORT void cuda_decode_layer_getVideoResolution(void* ctx, int* width, int* height) {
  const auto* c = static_cast<FakeGpuContext*>(ctx);
  *width = c->width;
  *height = c->height;
}

JNIEXPORT void cuda_decode_layer_setExtraDataBuffer(void*, void*, int) {}

JNIEXPORT void cuda_decode_layer_setResolution(void* ctx, int width, int height) {
  auto* c = static_cast<FakeGpuContext*>(ctx);
  if (width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0) {
    c->width = width;
    c->height = height;
  }
}

JNIEXPORT void cuda_decode_layer_destroy(void* ctx) { delete static_cast<FakeGpuContext*>(ctx); }

JNIEXPORT jlong JNICALL SHIM(makeHwFrame)(JNIEnv* env, jclass, jint width, jint height,
                                          jbyteArray nv12) {
  const jsize size = env->GetArrayLength(nv12);
  if (static_cast<int64_t>(size) != int64_t{width} * height * 3 / 2) return 0;
  jbyte* bytes = env->GetByteArrayElements(nv12, nullptr);
  HwFrame* frame = newFrame(width, height, bytes);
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
