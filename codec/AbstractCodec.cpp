#include "AbstractCodec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "AbstractDecoder.h"

bool AbstractDecoder::usingBufferPool = false;

namespace {

// A session id is plain decimal text; anything else could name a path
// outside /dev/shm or some unrelated file.
bool isPlainDecimal(const std::string& name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Owns one descriptor and closes it on every path out of openShm; the
// mapping made from it outlives it.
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

void reportOpenFailure(const std::string& path, const char* reason) {
  std::cerr << "cons: Shared memory failed: " << path << " " << reason << std::endl;
}

}  // namespace

AbstractCodec::AbstractCodec(std::string name) : name(std::move(name)) { openShm(this->name); }

AbstractCodec::AbstractCodec(std::string name, void* area)
    : name(std::move(name)), shmArea(static_cast<unsigned char*>(area)) {}

AbstractCodec::~AbstractCodec() {
  handle.reset();  // the back end may still point into the area
  if (shmArea != nullptr) {
    std::cout << "Unmap shmArea..." << std::endl;
    munmap(shmArea, media::kShmAreaSize);
    shmArea = nullptr;
  }
}

void AbstractCodec::openShm(std::string areaName) {
  const std::string path = "/dev/shm/" + areaName;
  shmArea = nullptr;

  const bool validName = isPlainDecimal(areaName);
  const char* refusal =
      validName ? nullptr : "Invalid argument (the area name must be a decimal session id)";
  UniqueFd fd(validName ? open(path.c_str(), O_RDWR | O_CLOEXEC, 0666) : -1);
  const int openErrno = errno;

  std::cout << "Allocate memory map " << std::endl;

  if (refusal != nullptr) {
    reportOpenFailure(path, refusal);
    return;
  }
  if (fd.get() < 0) {
    reportOpenFailure(path, std::strerror(openErrno));
    return;
  }

  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < media::kShmAreaSize) {
    reportOpenFailure(path, ("Invalid argument (the file is shorter than " +
                             std::to_string(media::kShmAreaSize) + " bytes)").c_str());
    return;
  }

  void* mapped =
      mmap(nullptr, media::kShmAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  const int mapErrno = errno;
  if (mapped == MAP_FAILED) {
    std::cerr << "cons: Map failed: " << std::strerror(mapErrno) << std::endl;
    return;
  }
  shmArea = static_cast<unsigned char*>(mapped);
}

bool AbstractCodec::insideArea(const void* p, int64_t length) const {
  if (shmArea == nullptr || p == nullptr || length < 0) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  if (b < shmArea || b > shmArea + media::kShmAreaSize) return false;
  return (b - shmArea) + length <= media::kShmAreaSize;
}
