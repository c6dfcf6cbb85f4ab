// One session's shared-memory area: the file "/dev/shm/<id>" of at least
// media::kShmAreaSize bytes, mapped shared and read-write.
//
// The core creates the area (create); the session's worker maps the existing
// file once and lends the mapping to its codecs (openExisting). The mapping
// lives as long as the ShmArea; the file is removed only by unlink().
#ifndef PROTOCOL_SHM_AREA_H
#define PROTOCOL_SHM_AREA_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SessionId.h"
#include "AreaSize.h"

class ShmArea {
 public:
  static constexpr int64_t kSize = media::kShmAreaSize;

  // Which file a name stood for when it was looked at: a later file of the
  // same name (the core reusing the session id) is another one.
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const {
      return device == other.device && inode == other.inode;
    }
  };

  // Maps the existing area of `id`. Refuses, with nullptr and a reason in
  // `*error` (when error is not null), when the file does not exist, is a
  // symbolic link or anything but a regular file, is owned by another user
  // than the process's effective one, is shorter than kSize, or cannot be
  // opened or mapped. Maps the size the file has (a core may make areas
  // larger than kSize for big pictures), at most media::kMaxShmAreaSize.
  // Never creates or truncates anything.
  static std::unique_ptr<ShmArea> openExisting(const SessionId& id, std::string* error);

  // Creates the area of `id` with `size` zero bytes (kSize to
  // media::kMaxShmAreaSize), mode 0600, and maps it. Refuses, with nullptr
  // and a reason, when the size is out of that range, anything exists under the name
  // already (a file, a symbolic link: nothing is truncated or followed) or
  // the file cannot be created, sized or mapped; a file it created is removed
  // again on refusal.
  static std::unique_ptr<ShmArea> create(const SessionId& id, std::string* error,
                                         int64_t size = kSize);

  // The area file now under the name of `id`, when it is a regular file
  // owned by the process's effective user (links are not followed);
  // nullopt otherwise.
  static std::optional<FileId> identify(const SessionId& id);

  // Unmaps. Does not remove the file.
  ~ShmArea();
  ShmArea(const ShmArea&) = delete;
  ShmArea& operator=(const ShmArea&) = delete;

  unsigned char* data() const { return data_; }
  // The bytes mapped: the file's size when it was mapped.
  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // True when [p, p + length) lies inside the mapping.
  bool contains(const void* p, int64_t length) const;

  // The mapped file.
  const FileId& fileId() const { return fileId_; }

  // Empty while the mapped file still holds size() bytes; otherwise why not
  // ("<path> was truncated to <n> bytes"). Touching the mapping past the
  // end of a truncated file raises SIGBUS, so check before every access.
  std::string sizeRefusal() const;

  // Removes the file (the mapping stays valid until destruction). Returns
  // false with errno set when unlink fails; a missing file counts as removed.
  bool unlink() const;
  // The same for the area of `id`, mapped or not.
  static bool unlink(const SessionId& id);
  // Removes the area of `id` only while the name still stands for `file`;
  // a newer file of the same name is left alone. True when `file` is no
  // longer under the name afterwards.
  static bool unlinkIfSame(const SessionId& id, const FileId& file);

 private:
  ShmArea(std::string path, unsigned char* data, int64_t size, int fd, FileId fileId)
      : path_(std::move(path)), data_(data), size_(size), fd_(fd), fileId_(fileId) {}

  // Constant after construction; the descriptor is owned and kept open for
  // the size checks.
  const std::string path_;
  unsigned char* const data_;
  const int64_t size_;
  const int fd_;
  const FileId fileId_;
};

#endif
