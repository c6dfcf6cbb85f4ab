// Test-only JNI library for the JVM tests of libhostenc (class
// com.quorvant.media.transcoder.hostenctest.HostEncShim):
// - TranscoderResults built from crafted EncodeResults (fragment tables no
//   real encoder produces on demand: empty fragments, broken tables), with
//   the same code libhostenc links, and the release call counted;
// - a native caller of libhostenc's set_resolution_with_java_lock, bound by
//   its exported C++ name as the back ends bind to it;
// - capture of what native code writes to standard error.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "JniSupport.h"
#include "TranscoderResults.h"

#define SHIM(name) Java_com_quorvant_media_transcoder_hostenctest_HostEncShim_##name

namespace {

hostenc::TranscoderResultRefs refs;
std::atomic<int> releases{0};

void countRelease(EncodeResult*) { ++releases; }

int savedStderr = -1;
FILE* capture = nullptr;  // unlinked temporary file while capturing

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return JNI_ERR;
  hostjni::ReferenceLookup lookup(env, "hostenc_testshim");
  refs.load(&lookup);
  return lookup.ok() ? JNI_VERSION_1_8 : JNI_ERR;
}

// A result whose fragment i has sizes[i] bytes of value i + 1; a negative
// size is passed on as it is, and a size of -1000 gives a null data pointer
// with size 1 (a table that does not hold together).
JNIEXPORT jobject JNICALL SHIM(craftedResult)(JNIEnv* env, jclass, jintArray sizes,
                                              jlong timestamp) {
  const jsize count = env->GetArrayLength(sizes);
  std::vector<jint> n(static_cast<size_t>(count));
  env->GetIntArrayRegion(sizes, 0, count, n.data());
  std::vector<std::vector<unsigned char>> bytes;
  std::vector<FragmentEntry> entries(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    const bool nullData = n[i] == -1000;
    bytes.emplace_back(n[i] > 0 ? static_cast<size_t>(n[i]) : 0, static_cast<unsigned char>(i + 1));
    entries[i].size = nullData ? 1 : n[i];
    entries[i].data = nullData || bytes.back().empty() ? nullptr : bytes.back().data();
  }
  EncodeResult result{};
  result.timestamp = timestamp;
  result.flags = 7;
  result.syncTime = 99;
  result.fragments.count = count;
  result.fragments.entries = entries.data();
  result.release = countRelease;
  jobject object = hostenc::newTranscoderResult(env, refs, result);
  result.release(&result);
  return object;
}

JNIEXPORT jint JNICALL SHIM(releases)(JNIEnv*, jclass) { return releases.load(); }

// Calls set_resolution_with_java_lock of the already loaded library at
// `library`; false when that library or the symbol is not there.
JNIEXPORT jboolean JNICALL SHIM(callSetResolutionWithJavaLock)(JNIEnv* env, jclass,
                                                               jstring library, jobject target,
                                                               jint width, jint height) {
  hostjni::JavaString path(env, library);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return JNI_FALSE;
  using SetResolution = void (*)(void*, void*, int, int);
  auto call = reinterpret_cast<SetResolution>(dlsym(handle, "_Z29set_resolution_with_java_lockPvS_ii"));
  if (call != nullptr) call(env, target, width, height);
  dlclose(handle);
  return call != nullptr ? JNI_TRUE : JNI_FALSE;
}

// Sends file descriptor 2 into a temporary file until endStderrCapture.
JNIEXPORT jboolean JNICALL SHIM(beginStderrCapture)(JNIEnv*, jclass) {
  if (savedStderr >= 0) return JNI_FALSE;
  capture = std::tmpfile();
  if (capture == nullptr) return JNI_FALSE;
  std::fflush(stderr);
  savedStderr = dup(2);
  dup2(fileno(capture), 2);
  return JNI_TRUE;
}

// Restores standard error and returns what was written meanwhile.
JNIEXPORT jstring JNICALL SHIM(endStderrCapture)(JNIEnv* env, jclass) {
  if (savedStderr < 0) return env->NewStringUTF("");
  std::fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  savedStderr = -1;
  std::string text;
  std::rewind(capture);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) text.append(buffer, n);
  std::fclose(capture);
  capture = nullptr;
  return env->NewStringUTF(text.c_str());
}

}  // extern "C"
