// Root of the codec class tree.
//
// A worker codec (one-argument constructor) maps the session's shared-memory
// area "/dev/shm/<name>" of media::kShmAreaSize bytes; inputs lie at the
// request's offset and outputs are written from byte 0. A host-bridge codec is
// handed an area (normally null) and maps nothing. The destructor closes the
// back end when destroy() has not, then unmaps the area.
#ifndef CODEC_ABSTRACT_CODEC_H
#define CODEC_ABSTRACT_CODEC_H

#include <cstdint>
#include <string>

#include "BackEndHandle.h"
#include "CodecRecords.h"
#include "media_limits.h"

// Codec family codes reported by getType() and in open replies.
enum CodecFamily : int32_t {
  kFamilyFFmpeg = 1,    // FFmpegDecoder, FFmpegEncoder, X264Encoder
  kFamilyOpenH264 = 2,  // OpenH264Decoder, OpenH264Encoder
  kFamilyCuda = 3,      // CudaDecoder, CudaEncoder
};

class AbstractCodec {
 public:
  // Worker form: maps "/dev/shm/" + name (see openShm).
  explicit AbstractCodec(std::string name);
  // Host form: takes `area` unchanged (null allowed); a non-null area must be a
  // media::kShmAreaSize-byte mapping, which the codec then owns.
  AbstractCodec(std::string name, void* area);
  virtual ~AbstractCodec();

  AbstractCodec(const AbstractCodec&) = delete;
  AbstractCodec& operator=(const AbstractCodec&) = delete;

  int32_t getType() const { return type; }
  unsigned char* getShmArea() const { return shmArea; }

  // Why the last operation failed, when a codec refused work for a reason its
  // return value cannot carry (e.g. a picture that would not fit the area).
  // Empty when there is nothing to tell.
  const std::string& lastError() const { return lastError_; }
  void clearLastError() { lastError_.clear(); }

  // True from a successful init() until destroy(). An encoder whose open
  // fails without throwing (OpenH264, x264) stays closed.
  bool isOpen() const { return handle != nullptr; }

 protected:
  // Maps the area. Only a plain decimal name is accepted (it comes from a
  // request), and only a file of at least media::kShmAreaSize bytes (touching a
  // mapping past a shorter file's end would kill the process with SIGBUS).
  // Otherwise: console lines, no area.
  void openShm(std::string name);

  // True when [p, p + length) lies inside the mapped area.
  bool insideArea(const void* p, int64_t length) const;

  // Constant after construction.
  std::string name;
  unsigned char* shmArea = nullptr;
  // The back end: set by init() on success, closed by destroy() or, failing
  // that, by the destructor. Held here, not in each codec, because isOpen()
  // is answered here and the interfaces' virtual slots are fixed.
  BackEndHandle handle;
  // Set by the concrete constructor.
  int32_t type = 0;

  std::string lastError_;
};

#endif
