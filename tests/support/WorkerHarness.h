// Test harness: a real transcoder worker process driven from a real ZeroMQ
// ROUTER socket on an ipc endpoint, over a real shared-memory area.
//
// Areas are created as the core creates them (coreclient::createArea),
// requests are built by the protocol's builders (protocol::make*, Requests.h)
// and framed as its session messages (Frames.h).
#ifndef TESTS_SUPPORT_WORKER_HARNESS_H
#define TESTS_SUPPORT_WORKER_HARNESS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreClient.h"
#include "ZmqHandles.h"
#include "message.pb.h"

namespace testsupport {

// Path of the transcoder program under test.
std::string transcoderPath();

// A fresh session id unlikely to collide with other tests running at once.
std::string uniqueSessionId();

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file "/dev/shm/<name>" of any name and `size` bytes, mapped shared;
// unlinked and unmapped on destruction. Only for files that are not a
// session's full-size area (ShmArea refuses to create those): short or odd
// area files, and scratch files shared with a child process. Areas come
// from coreclient::createArea.
class ShmFile {
 public:
  ShmFile(const std::string& name, size_t size);
  ~ShmFile();
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  size_t size_;
  unsigned char* data_ = nullptr;
};

// A ROUTER socket bound to an endpoint, as the router process holds it.
class RouterSocket {
 public:
  explicit RouterSocket(const std::string& endpoint);
  ~RouterSocket();
  RouterSocket(const RouterSocket&) = delete;
  RouterSocket& operator=(const RouterSocket&) = delete;
  // All frames of the next message, identity first; nullopt on time-out.
  std::optional<std::vector<std::string>> receive(int timeoutMs);
  bool send(const std::vector<std::string>& frames);
  zsock_t* raw() const { return socket_.get(); }

 private:
  ZsockPtr socket_;
};

struct WorkerOptions {
  bool createShm = true;                  // create the session's area before starting
  std::optional<std::string> idArgument;  // argv[1]; defaults to the session id
};

// One worker process under test.
class WorkerProcess {
 public:
  explicit WorkerProcess(std::string sessionId = uniqueSessionId(),
                         WorkerOptions options = WorkerOptions());
  ~WorkerProcess();  // kills the process if it still runs
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Spawns the worker and waits for its hello. False when no hello came.
  bool start(int timeoutMs = 10000);

  // Frames of the hello, identity first (valid after start()).
  const std::vector<std::string>& hello() const { return hello_; }

  // Sends one payload as a session message (Frames.h) and returns the
  // reply's payload; nullopt on time-out or a reply without the delimiter.
  std::optional<std::string> roundTrip(const std::string& payload, int timeoutMs = 20000);
  // The same with messages; nullopt on time-out or an unparsable reply.
  std::optional<TranscoderMessage> call(const TranscoderMessage& request, int timeoutMs = 20000);

  // Waits for the process to end; its exit status, or -1 on time-out or
  // when it was killed by a signal (then signalled() says which).
  int waitExit(int timeoutMs);
  int terminatingSignal() const { return signal_; }
  bool running();

  const std::string& sessionId() const { return sessionId_; }
  std::string identity() const;  // id + 1
  const std::string& endpoint() const { return endpoint_; }
  std::string logPath() const;
  const std::string& logDir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }
  ShmArea* shm() const { return shm_.get(); }
  RouterSocket& router() { return *router_; }

 private:
  std::string sessionId_;
  WorkerOptions options_;
  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<RouterSocket> router_;
  coreclient::CreatedArea shm_;
  std::vector<std::string> hello_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int signal_ = 0;
};

// Opens with the tests' settings, built by protocol::makeDecodeOpen and
// makeEncodeOpen: 25 pictures per second, and for encoders crf 23 and
// quantisers 0 to 51. Other requests: protocol::make*.
TranscoderMessage decodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width = 0, int height = 0,
                             bool debug = false);
TranscoderMessage encodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width, int height, int bitRate,
                             int gopSize = 30, bool debug = false);

// Reads a whole file; empty when missing.
std::string readFile(const std::string& path);

// Peak and current resident set of a process (VmHWM and VmRSS from
// /proc/<pid>/status), in KiB; -1 where unknown.
struct ResidentSet {
  long peakKiB = -1;
  long currentKiB = -1;
};
ResidentSet residentSetOf(pid_t pid);

}  // namespace testsupport

#endif
