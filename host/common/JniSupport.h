// What every JVM bridge library of the transcoder shares: the one catch
// point per native call, the registry of live native handles, owning views
// of Java strings and byte arrays, and the look-up of cached Java references
// at load time.
//
// Rules the natives follow with these helpers:
// - Nothing unwinds into the JVM: each native body runs inside guarded(),
//   which turns any C++ exception into one line on standard error and the
//   native's neutral result (null, 0, nothing).
// - A handle is usable only while the registry holds it: from the open that
//   made it to the close that ends it. Anything else is refused with one line.
// - No native raises a Java exception; a JNI call that left one pending (out
//   of memory) is cleared and reported as a failure.
#ifndef HOST_COMMON_JNI_SUPPORT_H
#define HOST_COMMON_JNI_SUPPORT_H

#include <jni.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace hostjni {

// Runs `body` and returns what it returns. An exception thrown out of it is
// reported as "<native>: <what>" on standard error and `onFailure` is
// returned instead. The only catch point of a native call.
template <class R, class Body>
R guarded(const char* native, R onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", native, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", native);
  }
  return onFailure;
}

// The same for natives without a result.
template <class Body>
void guardedVoid(const char* native, Body&& body) noexcept {
  guarded(native, 0, [&] {
    body();
    return 0;
  });
}

// True (and the exception cleared) when the last JNI call left one pending.
bool clearPendingException(JNIEnv* env);

// The live codec objects of one bridge library, keyed by the handle Java
// holds. Guarded by its own mutex, so natives on different threads may open,
// look up and close different handles at once. A handle is used by one Java
// thread at a time: find() hands out a plain pointer that stays valid until
// the same handle is closed.
template <class Codec>
class HandleRegistry {
 public:
  // Takes ownership; returns the handle for Java (never 0).
  jlong add(std::unique_ptr<Codec> codec) {
    const jlong handle = static_cast<jlong>(reinterpret_cast<intptr_t>(codec.get()));
    std::lock_guard<std::mutex> held(mutex_);
    live_.emplace(handle, std::move(codec));
    return handle;
  }

  // The codec of a live handle, null for any other value.
  Codec* find(jlong handle) const {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = live_.find(handle);
    return it == live_.end() ? nullptr : it->second.get();
  }

  // Removes a live handle and hands its codec to the caller; null for any
  // other value (a second close of the same handle included).
  std::unique_ptr<Codec> take(jlong handle) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = live_.find(handle);
    if (it == live_.end()) return nullptr;
    std::unique_ptr<Codec> codec = std::move(it->second);
    live_.erase(it);
    return codec;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<jlong, std::unique_ptr<Codec>> live_;  // guarded by mutex_
};

// One line on standard error for a handle the registry does not hold.
void reportUnknownHandle(const char* native, jlong handle);

// A Java string's modified UTF-8 characters for the duration of a native.
// A null string gives a null c_str().
class JavaString {
 public:
  JavaString(JNIEnv* env, jstring text);
  ~JavaString();
  JavaString(const JavaString&) = delete;
  JavaString& operator=(const JavaString&) = delete;
  const char* c_str() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
};

// A Java byte array's elements for the duration of a native, released with
// JNI_ABORT (nothing is copied back). A null array has no bytes.
class JavaBytes {
 public:
  JavaBytes(JNIEnv* env, jbyteArray array);
  ~JavaBytes();
  JavaBytes(const JavaBytes&) = delete;
  JavaBytes& operator=(const JavaBytes&) = delete;
  void* data() const { return bytes_; }
  int size() const { return size_; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_ = nullptr;
  int size_ = 0;
};

// Looks up the Java references a library caches when it is loaded. The first
// member that is missing is reported in one line on standard error, its
// pending exception is cleared, and every later look-up is skipped: ok()
// then stays false and the library refuses to load.
class ReferenceLookup {
 public:
  ReferenceLookup(JNIEnv* env, const char* library) : env_(env), library_(library) {}

  // A global reference to the class, or null.
  jclass globalClass(const char* name);
  jmethodID constructor(jclass cls, const char* className, const char* signature);
  jfieldID field(jclass cls, const char* className, const char* name, const char* signature);

  bool ok() const { return ok_; }

 private:
  void missing(const char* what, const char* className, const char* name,
               const char* signature);

  JNIEnv* env_;
  const char* library_;
  bool ok_ = true;
};

// Deletes a global class reference taken by ReferenceLookup and nulls it.
void releaseGlobalClass(JNIEnv* env, jclass* cls);

// Writes the codec family of a successful open into the receiver's instance
// field "int framework", looked up on the receiver's class at each call (the
// natives' classes are the core's, not cached). A receiver without that
// field is reported by `native` in one line and left alone.
void setFrameworkField(JNIEnv* env, jobject receiver, const char* native, jint family);

}  // namespace hostjni

#endif
