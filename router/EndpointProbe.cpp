/*
 * Decides, before binding, whether each ipc socket file an endpoint list would bind is free,
 * served or stale. boundIpcPaths extracts the file paths of bind entries. probeIpcPath classifies
 * one path with lstat and a non-blocking connect. claimIpcEndpoint refuses to start when any path
 * is live, unlinks stale files and returns their paths. BoundSocketFile records the device and
 * inode of a bound file so that its destructor removes only that file.
 */
#include "EndpointProbe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kIpcScheme = "ipc://";

std::runtime_error probeFailure(const std::string& path, const std::string& reason) {
  return std::runtime_error("can not use ipc socket file " + path + ": " + reason);
}

}  // namespace

std::vector<std::string> boundIpcPaths(const std::string& endpoint) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= endpoint.size()) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string::npos) comma = endpoint.size();
    std::string entry = endpoint.substr(start, comma - start);
    start = comma + 1;
    if (!entry.empty() && entry[0] == '>') continue;  // connects
    if (!entry.empty() && entry[0] == '@') entry.erase(0, 1);
    if (entry.compare(0, std::strlen(kIpcScheme), kIpcScheme) != 0) continue;
    const std::string path = entry.substr(std::strlen(kIpcScheme));
    // A path starting with "@" (abstract namespace) or "*" has no file to probe.
    if (path.empty() || path[0] == '@' || path == "*") continue;
    paths.push_back(path);
  }
  return paths;
}

IpcPathState probeIpcPath(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is reported as not a socket rather than
  // probed through.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return IpcPathState::Free;
    throw probeFailure(path, std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) throw probeFailure(path, "it exists and is not a socket");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL.
  if (path.size() >= sizeof(address.sun_path)) throw probeFailure(path, "path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener with a full backlog answers EAGAIN instead of
  // holding the start-up.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw probeFailure(path, std::strerror(errno));
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // errno is saved because close may overwrite it.
  const int error = errno;
  close(fd);
  // A pending or backlogged connect still shows a listener.
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return IpcPathState::Live;
  // Refused means a socket file exists with nobody listening on it.
  if (error == ECONNREFUSED) return IpcPathState::Stale;
  if (error == ENOENT) return IpcPathState::Free;  // removed meanwhile
  throw probeFailure(path, std::strerror(error));
}

std::vector<std::string> claimIpcEndpoint(const std::string& endpoint) {
  std::vector<std::string> replaced;
  for (const std::string& path : boundIpcPaths(endpoint)) {
    switch (probeIpcPath(path)) {
      case IpcPathState::Free:
        break;
      case IpcPathState::Live:
        throw std::runtime_error(endpoint + " is served by another process (" + path +
                                 " accepts connections); not starting");
      case IpcPathState::Stale:
        // ENOENT is accepted: the file is already gone.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
          throw probeFailure(path, std::string("can not remove the stale socket file: ") +
                                       std::strerror(errno));
        }
        replaced.push_back(path);
        break;
    }
  }
  return replaced;
}

// Ownership is taken only if a socket file is at the path now; otherwise the destructor does
// nothing.
BoundSocketFile::BoundSocketFile(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    owned_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

// The moved-from object gives up ownership, so only one destructor can unlink.
BoundSocketFile::BoundSocketFile(BoundSocketFile&& other) noexcept
    : path_(std::move(other.path_)),
      owned_(std::exchange(other.owned_, false)),
      device_(other.device_),
      inode_(other.inode_) {}

BoundSocketFile::~BoundSocketFile() {
  if (!owned_) return;
  struct stat st {};
  // A file rebound since then has another device or inode and is left in place.
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
      st.st_ino == inode_) {
    unlink(path_.c_str());
  }
}
