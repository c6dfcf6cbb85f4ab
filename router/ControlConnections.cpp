#include "ControlConnections.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The inode of the socket behind `fd`; 0 when it is not open.
ino_t socketInode(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

bool ControlConnections::heardOn(int fd) {
  const ino_t inode = socketInode(fd);
  if (inode == 0 || (current_.fd == fd && current_.inode == inode)) return false;
  const bool moved = current_.fd >= 0 && socketInode(current_.fd) == current_.inode;
  if (moved) {
    if (displaced_.size() == kMostDisplaced) displaced_.erase(displaced_.begin());
    displaced_.push_back(current_);
  }
  current_ = Connection{fd, inode};
  return moved;
}

int ControlConnections::ended(int fd) {
  if (fd < 0 || fd != current_.fd) return 0;
  current_ = Connection{};
  int shut = 0;
  for (const Connection& left : displaced_) {
    // Still that connection's socket: the number is not reused by another.
    if (socketInode(left.fd) != left.inode) continue;
    shutdown(left.fd, SHUT_RDWR);
    ++shut;
  }
  displaced_.clear();
  return shut;
}
