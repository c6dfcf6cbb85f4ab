// Root of the codec class tree.
//
// A worker codec is handed the session's shared-memory area (ShmArea, mapped
// once per session by the worker and shared by its decoder and encoder);
// inputs lie at the request's offset and outputs are written from byte 0. A
// host-bridge codec is handed a raw area (normally null), which it owns and
// unmaps. The destructor closes the back end when destroy() has not, then
// lets go of the area.
#ifndef CODEC_ABSTRACT_CODEC_H
#define CODEC_ABSTRACT_CODEC_H

#include <cstdint>
#include <memory>
#include <string>

#include "AreaSize.h"
#include "BackEndHandle.h"
#include "CodecArea.h"
#include "CodecFamily.h"
#include "CodecRecords.h"
#include "MutexProvider.h"
#include "media_limits.h"

class ShmArea;

class AbstractCodec {
 public:
  // The one constructor behind every codec: `family` is what getType()
  // reports, `lock` the family lock the codec takes around its back-end calls
  // (fetched here from MutexProvider), `area` the worker's shared mapping or
  // the host bridge's own (CodecArea).
  AbstractCodec(std::string name, int32_t family, MutexIndex lock, CodecArea area);
  virtual ~AbstractCodec();

  AbstractCodec(const AbstractCodec&) = delete;
  AbstractCodec& operator=(const AbstractCodec&) = delete;

  int32_t getType() const { return type; }
  unsigned char* getShmArea() const { return shmArea; }
  // Bytes of the area at getShmArea(): the shared mapping's size (a core
  // may make an area larger than media::kShmAreaSize), else that size.
  int64_t getShmAreaSize() const;

  // Why the last operation failed, when a codec refused work for a reason its
  // return value cannot carry (e.g. a picture that would not fit the area).
  // Empty when there is nothing to tell.
  const std::string& lastError() const { return lastError_; }
  void clearLastError() { lastError_.clear(); }

  // True from a successful init() until destroy(). An encoder whose open
  // fails without throwing (OpenH264, x264) stays closed.
  bool isOpen() const { return handle != nullptr; }

 protected:
  // Constant after construction.
  std::string name;
  // Worker form: keeps the shared mapping alive; null in the host form.
  const std::shared_ptr<ShmArea> sharedArea;
  // Start of the area (of sharedArea, or the host form's own), or null.
  unsigned char* shmArea = nullptr;
  // The back end: set by init() on success, closed by destroy() or, failing
  // that, by the destructor. Held here, not in each codec, because isOpen()
  // is answered here and the interfaces' virtual slots are fixed.
  BackEndHandle handle;
  // Set by the constructor from the concrete class's family.
  const int32_t type;
  // The family lock: the same FMutex for the life of the process.
  FMutex* const lock;

  std::string lastError_;
};

#endif
