// Turning one EncodeResult into the Java object the encoder natives return:
// a com.quorvant.media.transcoder.TranscoderResult whose `data` holds one
// byte[] per fragment (a copy of exactly `size` bytes, in fragment order) and
// whose `timestamp` is the result's. `flags` and `syncTime` stay native.
#ifndef HOST_ENCODER_TRANSCODER_RESULTS_H
#define HOST_ENCODER_TRANSCODER_RESULTS_H

#include <jni.h>

#include "CodecRecords.h"
#include "JniSupport.h"

namespace hostenc {

// The Java references a TranscoderResult is built with. Written once when
// the library loads (before any native runs), read without a lock after.
struct TranscoderResultRefs {
  jclass byte_arr_cls = nullptr;  // "[B", element class of `data`
  jclass result_cls = nullptr;    // TranscoderResult
  jmethodID result_init = nullptr;
  jfieldID data_field_id = nullptr;  // "[[B"
  jfieldID ts_field_id = nullptr;    // "J"

  // Looks every reference up; a missing one makes lookup->ok() false.
  void load(hostjni::ReferenceLookup* lookup);
  // Drops the global class references.
  void release(JNIEnv* env);
};

// Builds the TranscoderResult of `result`, whose fragments stay owned by the
// caller (who calls the result's release afterwards, whatever this returns).
// A result whose fragment table does not hold together (a negative count or
// size, no entries for a positive count, no bytes for a positive size) is
// reported in one line on standard error and gives an empty `data`, as does
// an encode that produced nothing. Null only when the JVM cannot allocate
// (the pending OutOfMemoryError is cleared).
jobject newTranscoderResult(JNIEnv* env, const TranscoderResultRefs& refs,
                            const EncodeResult& result);

}  // namespace hostenc

#endif
