// One session's shared-memory area: the file "/dev/shm/<id>" of
// media::kShmAreaSize bytes, mapped shared and read-write.
//
// The core creates the area (create); the session's worker maps the existing
// file once and lends the mapping to its codecs (openExisting). The mapping
// lives as long as the ShmArea; the file is removed only by unlink().
#ifndef CODEC_SHM_AREA_H
#define CODEC_SHM_AREA_H

#include <cstdint>
#include <memory>
#include <string>

#include "SessionId.h"
#include "media_limits.h"

class ShmArea {
 public:
  static constexpr int64_t kSize = media::kShmAreaSize;

  // Maps the existing area of `id`. Refuses, with nullptr and a reason in
  // `*error` (when error is not null), when the file does not exist, is a
  // symbolic link or anything but a regular file, is shorter than kSize, or
  // cannot be opened or mapped. Never creates or truncates anything.
  static std::unique_ptr<ShmArea> openExisting(const SessionId& id, std::string* error);

  // Creates the area of `id` with kSize zero bytes (truncating a regular
  // file left under that name) and maps it. Refuses, with nullptr and a
  // reason, when the name is a symbolic link or cannot be created, sized or
  // mapped; a file it created is removed again on refusal.
  static std::unique_ptr<ShmArea> create(const SessionId& id, std::string* error);

  // Unmaps. Does not remove the file.
  ~ShmArea();
  ShmArea(const ShmArea&) = delete;
  ShmArea& operator=(const ShmArea&) = delete;

  unsigned char* data() const { return data_; }
  int64_t size() const { return kSize; }
  const std::string& path() const { return path_; }

  // True when [p, p + length) lies inside the mapping.
  bool contains(const void* p, int64_t length) const;

  // Removes the file (the mapping stays valid until destruction). Returns
  // false with errno set when unlink fails; a missing file counts as removed.
  bool unlink() const;
  // The same for the area of `id`, mapped or not (a session that never
  // mapped its area still removes it at its end).
  static bool unlink(const SessionId& id);

 private:
  ShmArea(std::string path, unsigned char* data) : path_(std::move(path)), data_(data) {}

  // Constant after construction.
  const std::string path_;
  unsigned char* const data_;
};

#endif
