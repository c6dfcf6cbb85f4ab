// The Java classes, constructors and fields the decoder natives use, looked
// up once when libhostdec loads.
#ifndef HOST_DECODER_DECODER_REFS_H
#define HOST_DECODER_DECODER_REFS_H

#include <jni.h>

#include "JniSupport.h"

namespace hostdec {

// Written once by JNI_OnLoad before any native runs, read without a lock
// afterwards, dropped by JNI_OnUnload.
struct DecoderRefs {
  struct {
    jclass cls = nullptr;  // com/quorvant/media/transcoder/DecoderVideoResolution
    jmethodID init = nullptr;
    jfieldID width = nullptr;
    jfieldID height = nullptr;
  } resolution;
  struct {
    jclass cls = nullptr;  // com/quorvant/media/transcoder/DecoderResult
    jmethodID init = nullptr;
    jfieldID data = nullptr;  // ByteBuffer
    jfieldID timecode = nullptr;
    jfieldID hwFormat = nullptr;
    jfieldID poolBufferReference = nullptr;
    jfieldID syncTime = nullptr;
    jfieldID picType = nullptr;  // "pic_type"
    jfieldID width = nullptr;
    jfieldID height = nullptr;
  } result;
  struct {
    jclass cls = nullptr;  // com/quorvant/media/transcoder/buffer/BufferProviderStats
    jmethodID init = nullptr;
    jfieldID stats = nullptr;  // YUVPoolStats[]
  } bufferStats;
  struct {
    jclass cls = nullptr;  // com/quorvant/media/transcoder/buffer/YUVPoolStats
    jmethodID init = nullptr;
    jfieldID width = nullptr;
    jfieldID height = nullptr;
    jfieldID pixFmt = nullptr;
    jfieldID allocated = nullptr;
    jfieldID leased = nullptr;
  } poolStats;

  // Looks every reference up; a missing one makes lookup->ok() false.
  void load(hostjni::ReferenceLookup* lookup);
  // Drops the global class references.
  void release(JNIEnv* env);
};

}  // namespace hostdec

#endif
