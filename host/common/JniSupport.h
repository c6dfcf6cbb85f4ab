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

#include <atomic>
#include <cstdint>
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

// One line on standard error for a handle the registry does not hold.
void reportUnknownHandle(const char* native, jlong handle);
// One line on standard error for a call that waited on a handle being closed.
void reportClosedHandle(const char* native, jlong handle);

// The live codec objects of one bridge library, keyed by the handle Java
// holds (the codec's address, never 0).
//
// Java may be careless with handles: a session's teardown on a signalling
// thread closes a handle while its media thread is still inside a call, or
// two threads drive one handle. Neither may crash the JVM, so
// - the registry and every call share ownership of a codec: pin() keeps it
//   alive for the length of one call, and close() only removes the handle
//   (at once: later pins are refused); the codec is closed (destroy()) and
//   deleted when the last pin lets go, on that call's thread;
// - each handle has its own mutex, held by a pin for the whole call, so calls
//   on one handle never overlap (uncontended for a caller that keeps to one
//   thread per handle, as it should);
// - a pin that was waiting for that mutex while the handle was closed is
//   refused as an unknown handle would be.
// The registry's own mutex guards only the map; no codec work runs under it.
template <class Codec>
class HandleRegistry {
  struct Entry {
    explicit Entry(std::unique_ptr<Codec> c) : codec(std::move(c)) {}
    // The last owner closes the back end; nothing may leave a destructor.
    ~Entry() {
      try {
        codec->destroy();
      } catch (...) {
        std::fprintf(stderr, "close: the codec failed to close\n");
      }
    }
    std::mutex calls;              // held by the pin of the call in progress
    std::atomic<bool> closed{false};  // set once by close(), read under `calls`
    std::unique_ptr<Codec> codec;  // constant while the entry lives
  };

 public:
  // One call's hold on a codec: the codec stays alive and no other call on
  // the same handle runs until the pin is destroyed. Empty (false) when the
  // handle was refused. Not to be kept beyond the native call that made it.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&&) noexcept = default;
    // Lets go of this pin's mutex before its entry, which may be the last
    // owner of that mutex.
    Pin& operator=(Pin&& other) noexcept {
      if (this != &other) {
        if (held_.owns_lock()) held_.unlock();
        held_ = std::move(other.held_);
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    explicit operator bool() const { return entry_ != nullptr; }
    Codec* operator->() const { return entry_->codec.get(); }
    Codec& operator*() const { return *entry_->codec; }

   private:
    friend class HandleRegistry;
    explicit Pin(std::shared_ptr<Entry> entry)
        : entry_(std::move(entry)), held_(entry_->calls) {}
    // Declared in this order so the mutex is unlocked before the entry (and
    // with it, maybe, the codec) goes.
    std::shared_ptr<Entry> entry_;
    std::unique_lock<std::mutex> held_;
  };

  // Takes ownership; returns the handle for Java (never 0).
  jlong add(std::unique_ptr<Codec> codec) {
    const jlong handle = static_cast<jlong>(reinterpret_cast<intptr_t>(codec.get()));
    auto entry = std::make_shared<Entry>(std::move(codec));
    std::lock_guard<std::mutex> held(mutex_);
    live_.emplace(handle, std::move(entry));
    return handle;
  }

  // Pins the codec of a live handle for one call, waiting for a call on the
  // same handle to end first. A handle that is not live, or that was closed
  // while this call waited, gives an empty pin and one line naming `native`.
  Pin pin(const char* native, jlong handle) const {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> held(mutex_);
      auto it = live_.find(handle);
      if (it != live_.end()) entry = it->second;
    }
    if (entry == nullptr) {
      reportUnknownHandle(native, handle);
      return Pin();
    }
    Pin pinned(std::move(entry));
    if (pinned.entry_->closed.load(std::memory_order_relaxed)) {
      reportClosedHandle(native, handle);
      return Pin();
    }
    return pinned;
  }

  // Removes a live handle at once. Its codec is closed and deleted here when
  // no call holds it, else when the last call holding it returns. False for
  // any other value (a second close of the same handle included).
  bool close(jlong handle) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> held(mutex_);
      auto it = live_.find(handle);
      if (it == live_.end()) return false;
      entry = std::move(it->second);
      live_.erase(it);
    }
    entry->closed.store(true, std::memory_order_relaxed);
    return true;  // `entry` may be the last owner: the codec goes here
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<jlong, std::shared_ptr<Entry>> live_;  // guarded by mutex_
};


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
