// The router's claim on its ipc socket files, against real sockets and files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EndpointProbe.h"
#include "WorkerHarness.h"

namespace {

// One row for boundIpcPaths: an endpoint string, possibly a comma-separated list, and the file
// paths its binds would create, in list order.
struct PathsCase {
  const char* name;
  const char* endpoint;
  std::vector<std::string> paths;
};

class BoundIpcPaths : public ::testing::TestWithParam<PathsCase> {};

TEST_P(BoundIpcPaths, AreTheFilesABindCreates) {
  EXPECT_EQ(GetParam().paths, boundIpcPaths(GetParam().endpoint));
}

// Only ipc endpoints bound to a filesystem path yield a file. A leading '>' (connect), tcp, an '@'
// abstract name and the '*' wildcard yield none, while the '@' bind prefix is stripped and its
// path kept as written, relative or not. In the list case /a and /c survive and the connect and
// tcp items drop out.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, BoundIpcPaths,
    ::testing::Values(PathsCase{"Plain", "ipc:///run/t/core.ipc", {"/run/t/core.ipc"}},
                      PathsCase{"BindPrefix", "@ipc://rel/core", {"rel/core"}},
                      PathsCase{"ConnectPrefix", ">ipc:///run/t/core.ipc", {}},
                      PathsCase{"Tcp", "tcp://127.0.0.1:5555", {}},
                      PathsCase{"AbstractName", "ipc://@core", {}},
                      PathsCase{"Wildcard", "ipc://*", {}},
                      PathsCase{"List", "ipc:///a,>ipc:///b,tcp://*:1,@ipc:///c", {"/a", "/c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A listening socket at `path` while it lives; closed, it leaves its file.
class Listener {
 public:
  // Bind then listen leaves a socket file at path that a probe can connect to; ok_ is true only if
  // socket, bind and listen all succeeded. The zeroed address and the copy bounded one byte short
  // of sun_path keep the path terminated.
  explicit Listener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          listen(fd_, 4) == 0;
  }
  ~Listener() { close(); }
  // Closing the descriptor leaves the socket file behind, which is how the tests make a stale
  // endpoint; fd_ becomes -1 so the destructor does not close a second time.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// lstat checks the name itself, so a symbolic link counts as existing whatever its target.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One path goes through all three states. With nothing there it is Free and the claim removes
// nothing. With a listener it is Live, and the claim throws and keeps the file. With the listener
// closed it is Stale, and the claim returns the path and removes the file.
TEST(ClaimIpcEndpoint, LiveIsRefusedStaleIsRemovedFreeIsLeftAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/core.ipc";
  const std::string endpoint = "ipc://" + path;

  EXPECT_EQ(IpcPathState::Free, probeIpcPath(path));
  EXPECT_TRUE(claimIpcEndpoint(endpoint).empty());

  Listener live(path);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(IpcPathState::Live, probeIpcPath(path));
  try {
    claimIpcEndpoint(endpoint);
    ADD_FAILURE() << "a live endpoint was claimed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("served by another process"));
  }
  EXPECT_TRUE(exists(path));

  live.close();
  EXPECT_EQ(IpcPathState::Stale, probeIpcPath(path));
  EXPECT_EQ(std::vector<std::string>{path}, claimIpcEndpoint(endpoint));
  EXPECT_FALSE(exists(path));
}

// A regular file, a symbolic link and a directory under the endpoint's name are each refused and
// kept, and the file's bytes must be unchanged, so following the link removed nothing either.
TEST(ClaimIpcEndpoint, AnythingButASocketIsRefusedAndKept) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/file";
  { std::ofstream(file) << "data"; }
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  const std::string directory = dir.path() + "/dir";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  for (const std::string& path : {file, link, directory}) {
    EXPECT_THROW(claimIpcEndpoint("ipc://" + path), std::runtime_error) << path;
    EXPECT_TRUE(exists(path)) << path;
  }
  EXPECT_EQ("data", testsupport::readFile(file));
}

// The first block checks that the moved-to owner removes the file when it goes out of scope. The
// second replaces the file with another listener's socket after the owner was made, and the owner
// must then leave that new file in place.
TEST(BoundSocketFile, RemovesItsOwnFileButNotOneThatReplacedIt) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/core.ipc";
  {
    Listener bound(path);
    ASSERT_TRUE(bound.ok());
    BoundSocketFile owned(path);
    BoundSocketFile moved(std::move(owned));  // the moved-from one removes nothing
  }
  EXPECT_FALSE(exists(path));

  {
    Listener first(path);
    ASSERT_TRUE(first.ok());
    BoundSocketFile owned(path);
    ASSERT_EQ(0, unlink(path.c_str()));
    Listener second(path);
    ASSERT_TRUE(second.ok());
  }
  EXPECT_TRUE(exists(path));
}

}  // namespace
