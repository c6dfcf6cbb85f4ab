// The connections the core's control identity "1" has been heard on.
//
// The core socket hands an identity to the newest connection that claims it
// (an id reused at once must work), and the socket library leaves the
// connection it took the identity from open but detached: what that peer
// sends is dropped and it is never told. While the newer connection lives
// that cannot be helped; once it ends, the older ones are ended too, so that
// their peers reconnect and are heard again (rather than the router ending
// at its PING time-out). Connections are known by the socket library's
// descriptor and the inode of the socket behind it, which proves that a
// descriptor still is that connection before it is shut down. Used by the
// router thread only.
#ifndef ROUTER_CONTROL_CONNECTIONS_H
#define ROUTER_CONTROL_CONNECTIONS_H

#include <sys/types.h>

#include <vector>

class ControlConnections {
 public:
  // A control message came in on descriptor `fd`. True when the identity
  // has just moved there from another connection that is still open (which
  // is now remembered as displaced, at most kMostDisplaced of them).
  bool heardOn(int fd);

  // Connection `fd` of the core socket ended. When it held the control
  // identity, every displaced connection still open is shut down (its peer
  // then reconnects); returns how many were.
  int ended(int fd);

 private:
  struct Connection {
    int fd = -1;
    ino_t inode = 0;
  };
  // Older displaced connections are forgotten (a peer of theirs still
  // waiting reconnects at its own time-out, if ever).
  static constexpr size_t kMostDisplaced = 8;

  Connection current_;
  std::vector<Connection> displaced_;
};

#endif
