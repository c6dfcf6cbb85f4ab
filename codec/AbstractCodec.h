// Root of the codec class tree.
//
// A worker codec (one-argument constructor) maps the session's shared-memory
// area "/dev/shm/<name>" of kShmAreaSize bytes; inputs lie at the request's
// offset and outputs are written from byte 0. A host-bridge codec is handed an
// area (normally null) and maps nothing. The destructor unmaps the area; it
// does not close the back end: callers call destroy() before delete.
#ifndef CODEC_ABSTRACT_CODEC_H
#define CODEC_ABSTRACT_CODEC_H

#include <cstdint>
#include <string>

#include "CodecRecords.h"

// Size of every session's shared-memory area, in bytes.
constexpr int64_t kShmAreaSize = 5000000;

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
  // kShmAreaSize-byte mapping, which the codec then owns.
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

  // True once init() has opened a back end (handle set). An encoder whose
  // open fails without throwing (OpenH264, x264) stays closed.
  bool isOpen() const { return handle != nullptr; }

 protected:
  // Maps the area. Only a plain decimal name is accepted (it comes from a
  // request), and only a file of at least kShmAreaSize bytes (touching a
  // mapping past a shorter file's end would kill the process with SIGBUS).
  // Otherwise: console lines, no area.
  void openShm(std::string name);

  // True when [p, p + length) lies inside the mapped area.
  bool insideArea(const void* p, int64_t length) const;

  // Constant after construction.
  std::string name;
  unsigned char* shmArea = nullptr;
  // Set by init() on success.
  void* handle = nullptr;
  // Set by the concrete constructor.
  int32_t type = 0;

  std::string lastError_;
};

#endif
