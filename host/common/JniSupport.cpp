/*
 * Implements the shared JNI helpers: clearing a pending exception, one-line refusals of handles,
 * views that hold a Java string's characters or a byte array's elements for one native, and the
 * load-time look-up of cached references, which stops at the first missing class, constructor or
 * field. A JNI call here that fails with an exception pending has that exception cleared and is
 * reported on standard error.
 */
#include "JniSupport.h"

namespace hostjni {

bool clearPendingException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

void reportUnknownHandle(const char* native, jlong handle) {
  std::fprintf(stderr, "%s: unknown handle 0x%llx refused\n", native,
               static_cast<unsigned long long>(handle));
}

void reportClosedHandle(const char* native, jlong handle) {
  std::fprintf(stderr, "%s: handle 0x%llx was closed during the call; refused\n", native,
               static_cast<unsigned long long>(handle));
}

JavaString::JavaString(JNIEnv* env, jstring text) : env_(env), text_(text) {
  if (text_ != nullptr) {
    chars_ = env_->GetStringUTFChars(text_, nullptr);
    // On failure chars_ stays null, so c_str() gives null just as for a null string, and the
    // destructor releases nothing.
    if (chars_ == nullptr) clearPendingException(env_);
  }
}

JavaString::~JavaString() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
}

JavaBytes::JavaBytes(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
  if (array_ == nullptr) return;
  const jsize length = env_->GetArrayLength(array_);
  // An empty array keeps bytes_ null and size_ 0, so nothing is held and nothing is released;
  // size_ is set only once the elements were obtained.
  if (length <= 0) return;
  bytes_ = env_->GetByteArrayElements(array_, nullptr);
  if (bytes_ == nullptr) {
    clearPendingException(env_);
    return;
  }
  size_ = length;
}

JavaBytes::~JavaBytes() {
  // JNI_ABORT frees the elements without copying anything back into the Java array.
  if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
}

jclass ReferenceLookup::globalClass(const char* name) {
  // After one failure every later look-up returns null without calling JNI, so only the first
  // missing member is reported.
  if (!ok_) return nullptr;
  jclass local = env_->FindClass(name);
  if (local == nullptr) {
    missing("class", name, nullptr, nullptr);
    return nullptr;
  }
  auto global = static_cast<jclass>(env_->NewGlobalRef(local));
  // The local reference is dropped as soon as the global one exists, so look-ups at load time do
  // not pile up local references.
  env_->DeleteLocalRef(local);
  if (global == nullptr) missing("global reference to class", name, nullptr, nullptr);
  return global;
}

jmethodID ReferenceLookup::constructor(jclass cls, const char* className, const char* signature) {
  // A null class comes from a failed globalClass that was already reported, so this returns null
  // with no second line.
  if (!ok_ || cls == nullptr) return nullptr;
  jmethodID id = env_->GetMethodID(cls, "<init>", signature);
  if (id == nullptr) missing("constructor", className, "<init>", signature);
  return id;
}

jfieldID ReferenceLookup::field(jclass cls, const char* className, const char* name,
                                const char* signature) {
  if (!ok_ || cls == nullptr) return nullptr;
  jfieldID id = env_->GetFieldID(cls, name, signature);
  if (id == nullptr) missing("field", className, name, signature);
  return id;
}

void ReferenceLookup::missing(const char* what, const char* className, const char* name,
                              const char* signature) {
  // Clears the exception the failed look-up left pending, so the JNI calls that follow run without
  // one.
  clearPendingException(env_);
  ok_ = false;
  if (name == nullptr) {
    std::fprintf(stderr, "%s: missing Java %s %s; library not loaded\n", library_, what,
                 className);
  } else {
    std::fprintf(stderr, "%s: missing Java %s %s.%s %s; library not loaded\n", library_, what,
                 className, name, signature);
  }
}

void releaseGlobalClass(JNIEnv* env, jclass* cls) {
  // Nulling the slot makes a second release of the same reference delete nothing.
  if (*cls != nullptr) env->DeleteGlobalRef(*cls);
  *cls = nullptr;
}

void setFrameworkField(JNIEnv* env, jobject receiver, const char* native, jint family) {
  // The class is looked up on each call because the receivers' classes are not cached; its local
  // reference is deleted on both paths.
  jclass receiverClass = env->GetObjectClass(receiver);
  jfieldID field = env->GetFieldID(receiverClass, "framework", "I");
  if (field != nullptr) {
    env->SetIntField(receiver, field, family);
  } else {
    clearPendingException(env);
    std::fprintf(stderr, "%s: the receiver has no int field \"framework\"\n", native);
  }
  env->DeleteLocalRef(receiverClass);
}

}  // namespace hostjni
