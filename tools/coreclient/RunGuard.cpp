#include "RunGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ProcInfo.h"
#include "Requests.h"
#include "RouterProcess.h"
#include "SessionPeer.h"

namespace coreclient {

namespace {

// Records are words separated by NUL bytes (no path holds one): a kind,
// then the kind's fields.
constexpr const char* kRouter = "router";  // pid
constexpr const char* kArea = "area";      // device, inode, path
constexpr const char* kDir = "dir";        // keep-logs flag, run directory, log directory
constexpr const char* kShared = "shared";  // core endpoint of a shared router
constexpr const char* kSession = "session";  // session id, "decode" or "encode"
constexpr const char* kDone = "done";

std::string record(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += word;
    text.push_back('\0');
  }
  return text;
}

bool processAlive(pid_t pid) {
  util::procinfo info{};
  // A zombie has ended: whoever inherited it reaps it, or nobody does.
  return util::get_proc_info(static_cast<int>(pid), &info) == 0 && info.state != 'Z' &&
         info.state != 'X';
}

void waitForEnd(pid_t pid, std::chrono::seconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (processAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Closes a session of a dead client through the shared router, so that its
// worker ends (and removes its area) now. The worker may still owe the dead
// client a reply, which reaches this peer of the same identity first: it is
// waited out and dropped, since a close that reaches the worker while it
// serves a request would be dropped too. The close is sent again while no
// answer at all comes, for a few seconds at most.
void closeSession(const std::string& coreEndpoint, const std::string& sessionId, bool decode) {
  try {
    SessionPeer peer(coreEndpoint, sessionId);
    while (peer.receive(std::chrono::milliseconds(300))) {
    }
    const TranscoderMessage close =
        decode ? protocol::makeDecodeClose(sessionId) : protocol::makeEncodeClose(sessionId);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!peer.send(close)) return;
      // Any answer ends it: the close's, or the router's empty one for a
      // worker that has just ended. Another close then would start a new
      // worker for the session.
      if (peer.receive(std::chrono::seconds(1))) return;
    }
  } catch (const std::exception&) {
    // No socket: the router's own time-outs are all that is left.
  }
}

// The guard's whole life: read records until the client's end closes the
// socket, then clean up unless the client said it had.
[[noreturn]] void guard(int readFd) {
  std::string input;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(readFd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      input.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  std::vector<std::string> words;
  for (size_t at = 0, end; (end = input.find('\0', at)) != std::string::npos; at = end + 1) {
    words.push_back(input.substr(at, end - at));
  }
  std::vector<pid_t> routers;
  struct Area {
    dev_t dev;
    ino_t ino;
    std::string path;
  };
  std::vector<Area> areas;
  std::vector<std::pair<RouterConfig, bool>> dirs;
  std::string sharedRouter;
  std::vector<std::pair<std::string, bool>> sessions;  // id, decode
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& kind = words[i];
    if (kind == kDone) _exit(0);
    if (kind == kRouter && i + 1 < words.size()) {
      routers.push_back(static_cast<pid_t>(std::stol(words[++i])));
    } else if (kind == kArea && i + 3 < words.size()) {
      areas.push_back(Area{static_cast<dev_t>(std::stoull(words[i + 1])),
                           static_cast<ino_t>(std::stoull(words[i + 2])), words[i + 3]});
      i += 3;
    } else if (kind == kShared && i + 1 < words.size()) {
      sharedRouter = words[++i];
    } else if (kind == kSession && i + 2 < words.size()) {
      sessions.emplace_back(words[i + 1], words[i + 2] == "decode");
      i += 2;
    } else if (kind == kDir && i + 3 < words.size()) {
      RouterConfig config;
      config.runDir = words[i + 2];
      config.logDir = words[i + 3];
      dirs.emplace_back(config, words[i + 1] == "1");
      i += 3;
    }
  }
  for (pid_t router : routers) waitForEnd(router, RunGuard::kRouterGrace);
  if (!sharedRouter.empty()) {
    for (const auto& [id, decode] : sessions) closeSession(sharedRouter, id, decode);
  }
  for (const Area& area : areas) {
    struct stat st {};
    if (::lstat(area.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == area.dev &&
        st.st_ino == area.ino) {
      ::unlink(area.path.c_str());
    }
  }
  for (const auto& [config, keepLogs] : dirs) removeRunDirectory(config, keepLogs);
  _exit(0);
}

}  // namespace

RunGuard::RunGuard() {
  // Datagrams in order (each record one), and a send that finds the guard
  // gone fails with EPIPE instead of raising SIGPIPE, which the client takes
  // for its output's reader going away.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "can not create the guard's socket");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(error, std::generic_category(), "can not start the guard");
  }
  if (pid_ == 0) {
    // Out of the terminal's session: a hang-up or Ctrl-C is the client's
    // to handle, and the guard must outlive exactly those deaths it cannot.
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    // Hold none of the client's descriptors: a pipe the client writes its
    // media to must see its end when the client ends.
    const int nullFd = ::open("/dev/null", O_RDWR);
    if (nullFd < 0 || ::dup2(fds[0], 3) < 0) _exit(1);
    for (int fd = 0; fd < 3; ++fd) ::dup2(nullFd, fd);
    ::close_range(4, ~0U, 0);
    guard(3);
  }
  ::close(fds[0]);
  writeFd_ = fds[1];
}

RunGuard::~RunGuard() {
  if (writeFd_ >= 0) ::close(writeFd_);
  if (dismissed_ && pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void RunGuard::send(const std::string& text) {
  // One datagram each: records of several threads never mix.
  if (writeFd_ < 0) return;
  while (::send(writeFd_, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void RunGuard::watchRouter(pid_t pid) { send(record({kRouter, std::to_string(pid)})); }

void RunGuard::watchArea(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  send(record({kArea, std::to_string(st.st_dev), std::to_string(st.st_ino), path}));
}

void RunGuard::watchSharedRouter(const std::string& coreEndpoint) {
  send(record({kShared, coreEndpoint}));
}

void RunGuard::watchSession(const std::string& sessionId, bool decode) {
  send(record({kSession, sessionId, decode ? "decode" : "encode"}));
}

void RunGuard::watchRunDirectory(const std::string& runDir, const std::string& logDir,
                                 bool keepLogs) {
  send(record({kDir, keepLogs ? "1" : "0", runDir, logDir}));
}

void RunGuard::dismiss() {
  send(record({kDone}));
  dismissed_ = true;
}

}  // namespace coreclient
