#include "ShmArea.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Owns one descriptor until it is handed to the ShmArea that keeps it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

ShmArea::FileId fileIdOf(const struct stat& st) {
  return ShmArea::FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

unsigned char* mapShared(int fd, int64_t size) {
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

}  // namespace

std::unique_ptr<ShmArea> ShmArea::openExisting(const SessionId& id, std::string* error) {
  const std::string path = id.areaPath();
  // O_NOFOLLOW: a link planted under the session's name must not lend the
  // worker some other file to write into.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    setError(error, path + " " + std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    setError(error, path + " Invalid argument (not a regular file)");
    return nullptr;
  }
  // Another user's file under the session's name is not the core's area:
  // writing pictures into it would hand them data or take theirs.
  if (st.st_uid != geteuid()) {
    setError(error, path + " Permission denied (owned by another user)");
    return nullptr;
  }
  if (st.st_size < kSize) {
    setError(error, path + " Invalid argument (the file is shorter than 5000000 bytes)");
    return nullptr;
  }
  const int64_t size = std::min<int64_t>(st.st_size, media::kMaxShmAreaSize);
  unsigned char* data = mapShared(fd.get(), size);
  if (data == nullptr) {
    setError(error, path + " " + std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<ShmArea>(new ShmArea(path, data, size, fd.release(), fileIdOf(st)));
}

std::unique_ptr<ShmArea> ShmArea::create(const SessionId& id, std::string* error,
                                         int64_t size) {
  const std::string path = id.areaPath();
  if (size < kSize || size > media::kMaxShmAreaSize) {
    setError(error, "can not create " + path + " of " + std::to_string(size) +
                        " bytes: an area holds from " + std::to_string(kSize) + " to " +
                        std::to_string(media::kMaxShmAreaSize) + " bytes");
    return nullptr;
  }
  // O_EXCL (which also refuses a link, dangling or not): session ids are
  // predictable, so whatever already lies under the name may have been
  // planted there; it is refused, never truncated or followed.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    setError(error, "can not create " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    setError(error, "can not inspect " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return nullptr;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    setError(error, "can not size " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return nullptr;
  }
  unsigned char* data = mapShared(fd.get(), size);
  if (data == nullptr) {
    setError(error, "can not map " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<ShmArea>(new ShmArea(path, data, size, fd.release(), fileIdOf(st)));
}

std::optional<ShmArea::FileId> ShmArea::identify(const SessionId& id) {
  struct stat st {};
  if (lstat(id.areaPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return std::nullopt;
  }
  return fileIdOf(st);
}

ShmArea::~ShmArea() {
  munmap(data_, static_cast<size_t>(size_));
  close(fd_);
}

std::string ShmArea::sizeRefusal() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return path_ + " can not be inspected: " + std::strerror(errno);
  if (st.st_size >= size_) return std::string();
  return path_ + " was truncated to " + std::to_string(st.st_size) + " bytes";
}

bool ShmArea::contains(const void* p, int64_t length) const {
  if (p == nullptr || length < 0) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  if (b < data_ || b > data_ + size_) return false;
  return (b - data_) + length <= size_;
}

bool ShmArea::unlink() const { return removeFile(path_); }

bool ShmArea::unlink(const SessionId& id) { return removeFile(id.areaPath()); }

bool ShmArea::unlinkIfSame(const SessionId& id, const FileId& file) {
  // The file system offers no removal by inode: a new area created in the
  // few microseconds between the look and the unlink would still go.
  struct stat st {};
  if (lstat(id.areaPath().c_str(), &st) != 0) return errno == ENOENT;
  if (!(fileIdOf(st) == file)) return true;
  return removeFile(id.areaPath());
}
