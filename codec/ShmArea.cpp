/*
 * Maps a file named after a session, kSize bytes long and shared read-write with other processes.
 * create makes or empties the file, sizes it and maps it. openExisting opens a file that must
 * already exist, be a regular file and be at least kSize bytes long. In both, the descriptor
 * closes on return while the mapping lasts until the destructor unmaps it.
 */
#include "ShmArea.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Owns one descriptor until the mapping is made; the mapping outlives it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// ENOENT counts as success, so removing a file that is already gone is not a failure.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

unsigned char* mapShared(int fd) {
  // MAP_SHARED lets other processes that map the same file see the writes. On failure null is
  // returned and errno is left for the caller's message.
  void* p = mmap(nullptr, ShmArea::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
  // A shorter file is refused because touching mapped pages past the end of a file faults.
  if (st.st_size < kSize) {
    setError(error, path + " Invalid argument (the file is shorter than 5000000 bytes)");
    return nullptr;
  }
  unsigned char* data = mapShared(fd.get());
  if (data == nullptr) {
    setError(error, path + " " + std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<ShmArea>(new ShmArea(path, data));
}

std::unique_ptr<ShmArea> ShmArea::create(const SessionId& id, std::string* error) {
  const std::string path = id.areaPath();
  // O_TRUNC empties an existing file, and ftruncate below then sets it to kSize zero bytes.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) {
    setError(error, "can not create " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(kSize)) != 0) {
    setError(error, "can not size " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return nullptr;
  }
  unsigned char* data = mapShared(fd.get());
  if (data == nullptr) {
    setError(error, "can not map " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<ShmArea>(new ShmArea(path, data));
}

ShmArea::~ShmArea() { munmap(data_, kSize); }

bool ShmArea::contains(const void* p, int64_t length) const {
  if (p == nullptr || length < 0) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  // A range may end exactly at the mapping's end. At offset kSize - 10, a length of 10 fits and a
  // length of 11 does not.
  if (b < data_ || b > data_ + kSize) return false;
  return (b - data_) + length <= kSize;
}

bool ShmArea::unlink() const { return removeFile(path_); }

bool ShmArea::unlink(const SessionId& id) { return removeFile(id.areaPath()); }
