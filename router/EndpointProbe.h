// The router's claim on the socket files of its ipc endpoints: a router must
// not take over the endpoint of a live one (the socket library would unlink
// the live socket's file and bind a new one, orphaning the first router),
// and it must not leave its socket files behind when it ends.
#ifndef ROUTER_ENDPOINT_PROBE_H
#define ROUTER_ENDPOINT_PROBE_H

#include <sys/types.h>

#include <string>
#include <vector>

// The socket-file paths that binding `endpoint` creates: for each entry of
// a comma-separated endpoint list that binds (no ">" prefix; "@" allowed)
// with the ipc transport and a file-system name. Abstract names
// ("ipc://@name") and the wildcard "ipc://*" have no fixed file and are left
// out, as are other transports (tcp refuses a busy port at bind time).
std::vector<std::string> boundIpcPaths(const std::string& endpoint);

// What lies at `path`.
enum class IpcPathState {
  Free,   // nothing: a bind creates it
  Stale,  // a socket file nobody listens on (connect: ECONNREFUSED)
  Live,   // a socket file a process accepts connections on
};

// Finds out, with a plain connect(2) to `path` that is closed at once.
// Throws std::runtime_error naming the path when it cannot tell, or when
// something other than a socket (a regular file, a link, a directory) lies
// there: binding would delete it.
IpcPathState probeIpcPath(const std::string& path);

// Checks every path `endpoint` binds before anything is bound: throws
// std::runtime_error "<endpoint> is served by another process (<path>
// accepts connections); not starting" for a live one, and as probeIpcPath
// does. Stale socket files are removed, and their paths returned, so that
// the bind replaces them.
std::vector<std::string> claimIpcEndpoint(const std::string& endpoint);

// The socket file this process bound at `path`, identified by device and
// inode right after the bind. Removed when this object goes, unless the name
// now holds another file (a later router replaced it). Move-only.
class BoundSocketFile {
 public:
  // Notes the file now at `path`; if there is no socket there, this object
  // removes nothing.
  explicit BoundSocketFile(std::string path);
  ~BoundSocketFile();
  BoundSocketFile(BoundSocketFile&& other) noexcept;
  BoundSocketFile& operator=(BoundSocketFile&&) = delete;
  BoundSocketFile(const BoundSocketFile&) = delete;
  BoundSocketFile& operator=(const BoundSocketFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  // Constant after construction (cleared in a moved-from object).
  std::string path_;
  bool owned_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

#endif
