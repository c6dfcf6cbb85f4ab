/*
 * Builds the Java result of one encode from its native fragment table: the table is checked first,
 * each fragment is copied into its own byte array inside a byte[][], and that array and the
 * timestamp are set on a new result object. The class, constructor and field identifiers come from
 * TranscoderResultRefs, which load fills once and release drops; newTranscoderResult relies on
 * load having succeeded.
 */
#include "TranscoderResults.h"

#include <cstdio>

namespace hostenc {

namespace {

constexpr const char* kResultClass = "com/quorvant/media/transcoder/TranscoderResult";

// Runs before any allocation, so a negative count never reaches NewObjectArray and no entry is
// read through a null table; an entry of size zero may have null data.
bool fragmentsHoldTogether(const EncoderResultFragments& fragments) {
  if (fragments.count < 0) return false;
  if (fragments.count > 0 && fragments.entries == nullptr) return false;
  for (int i = 0; i < fragments.count; ++i) {
    const FragmentEntry& e = fragments.entries[i];
    if (e.size < 0 || (e.size > 0 && e.data == nullptr)) return false;
  }
  return true;
}

// The byte[][] of the fragments, or null when the JVM is out of memory.
jobjectArray fragmentArrays(JNIEnv* env, jclass byteArrayClass,
                            const EncoderResultFragments& fragments) {
  jobjectArray array = env->NewObjectArray(fragments.count, byteArrayClass, nullptr);
  if (array == nullptr) return nullptr;
  for (jsize i = 0; i < fragments.count; ++i) {
    const FragmentEntry& e = fragments.entries[i];
    // A zero size gives an empty array, so a fragment of size 0 still keeps its place in the
    // order.
    jbyteArray bytes = env->NewByteArray(e.size);
    if (bytes == nullptr) {
      env->DeleteLocalRef(array);
      return nullptr;
    }
    if (e.size > 0) {
      env->SetByteArrayRegion(bytes, 0, e.size, reinterpret_cast<const jbyte*>(e.data));
    }
    env->SetObjectArrayElement(array, i, bytes);
    // Dropped on each pass, so a table of many fragments does not fill the native frame's local
    // references.
    env->DeleteLocalRef(bytes);
  }
  return array;
}

}  // namespace

void TranscoderResultRefs::load(hostjni::ReferenceLookup* lookup) {
  byte_arr_cls = lookup->globalClass("[B");
  result_cls = lookup->globalClass(kResultClass);
  result_init = lookup->constructor(result_cls, kResultClass, "()V");
  data_field_id = lookup->field(result_cls, kResultClass, "data", "[[B");
  ts_field_id = lookup->field(result_cls, kResultClass, "timestamp", "J");
}

void TranscoderResultRefs::release(JNIEnv* env) {
  hostjni::releaseGlobalClass(env, &byte_arr_cls);
  hostjni::releaseGlobalClass(env, &result_cls);
}

jobject newTranscoderResult(JNIEnv* env, const TranscoderResultRefs& refs,
                            const EncodeResult& result) {
  EncoderResultFragments fragments = result.fragments;
  if (!fragmentsHoldTogether(fragments)) {
    std::fprintf(stderr, "encode: inconsistent fragment table (%d fragments) dropped\n",
                 fragments.count);
    // An empty table, so the caller still gets a result object with zero fragments rather than
    // null.
    fragments = EncoderResultFragments{};
  }
  jobjectArray data = fragmentArrays(env, refs.byte_arr_cls, fragments);
  if (data == nullptr) {
    hostjni::clearPendingException(env);
    std::fprintf(stderr, "encode: out of Java memory for %d fragments\n", fragments.count);
    return nullptr;
  }
  jobject object = env->NewObject(refs.result_cls, refs.result_init);
  if (object == nullptr) {
    hostjni::clearPendingException(env);
    env->DeleteLocalRef(data);
    return nullptr;
  }
  env->SetObjectField(object, refs.data_field_id, data);
  env->DeleteLocalRef(data);
  env->SetLongField(object, refs.ts_field_id, result.timestamp);
  return object;
}

}  // namespace hostenc
