/*
 * Fills DecoderRefs through one ReferenceLookup, class by class: each class's global reference
 * first, then its no-argument constructor, then its fields with their JNI type signatures. Since
 * the lookup skips everything after the first missing member, a wrong name further down is not
 * reported until the earlier ones resolve, and none of these values may be used while lookup->ok()
 * is false.
 */
#include "DecoderRefs.h"

namespace hostdec {

void DecoderRefs::load(hostjni::ReferenceLookup* lookup) {
  const char* name = "com/quorvant/media/transcoder/DecoderVideoResolution";
  // When the class is missing, cls stays null and the constructor and field look-ups for it return
  // null without another report.
  resolution.cls = lookup->globalClass(name);
  resolution.init = lookup->constructor(resolution.cls, name, "()V");
  resolution.width = lookup->field(resolution.cls, name, "width", "I");
  resolution.height = lookup->field(resolution.cls, name, "height", "I");

  name = "com/quorvant/media/transcoder/DecoderResult";
  result.cls = lookup->globalClass(name);
  result.init = lookup->constructor(result.cls, name, "()V");
  result.data = lookup->field(result.cls, name, "data", "Ljava/nio/ByteBuffer;");
  result.timecode = lookup->field(result.cls, name, "timecode", "J");
  result.hwFormat = lookup->field(result.cls, name, "hwFormat", "J");
  result.poolBufferReference = lookup->field(result.cls, name, "poolBufferReference", "J");
  result.syncTime = lookup->field(result.cls, name, "syncTime", "J");
  // The Java field is named "pic_type"; only the C++ member is camel-cased, so this string must
  // match the Java class.
  result.picType = lookup->field(result.cls, name, "pic_type", "I");
  result.width = lookup->field(result.cls, name, "width", "I");
  result.height = lookup->field(result.cls, name, "height", "I");

  name = "com/quorvant/media/transcoder/buffer/BufferProviderStats";
  bufferStats.cls = lookup->globalClass(name);
  bufferStats.init = lookup->constructor(bufferStats.cls, name, "()V");
  // The signature is an array of YUVPoolStats, the class looked up next.
  bufferStats.stats = lookup->field(bufferStats.cls, name, "stats",
                                    "[Lcom/quorvant/media/transcoder/buffer/YUVPoolStats;");

  name = "com/quorvant/media/transcoder/buffer/YUVPoolStats";
  poolStats.cls = lookup->globalClass(name);
  poolStats.init = lookup->constructor(poolStats.cls, name, "()V");
  poolStats.width = lookup->field(poolStats.cls, name, "width", "I");
  poolStats.height = lookup->field(poolStats.cls, name, "height", "I");
  poolStats.pixFmt = lookup->field(poolStats.cls, name, "pixFmt", "I");
  poolStats.allocated = lookup->field(poolStats.cls, name, "allocated", "I");
  poolStats.leased = lookup->field(poolStats.cls, name, "leased", "I");
}

void DecoderRefs::release(JNIEnv* env) {
  // Only the classes are global references needing release; method and field IDs are not
  // references and are left as they are.
  hostjni::releaseGlobalClass(env, &resolution.cls);
  hostjni::releaseGlobalClass(env, &result.cls);
  hostjni::releaseGlobalClass(env, &bufferStats.cls);
  hostjni::releaseGlobalClass(env, &poolStats.cls);
}

}  // namespace hostdec
