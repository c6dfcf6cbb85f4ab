// Test harness: a real transcoder worker process driven from a real ZeroMQ
// ROUTER socket on an ipc endpoint, over a real shared-memory file.
#ifndef TESTS_SUPPORT_WORKER_HARNESS_H
#define TESTS_SUPPORT_WORKER_HARNESS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message.pb.h"

typedef struct _zsock_t zsock_t;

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

// "/dev/shm/<id>" of `size` bytes (default: the full area), mapped shared.
// Unlinked and unmapped on destruction.
class ShmFile {
 public:
  explicit ShmFile(const std::string& id, size_t size = 5000000);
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
  zsock_t* raw() const { return socket_; }

 private:
  zsock_t* socket_ = nullptr;
};

struct WorkerOptions {
  bool createShm = true;     // create /dev/shm/<id> before starting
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

  // Frames of the hello: identity, empty delimiter, id (valid after start()).
  const std::vector<std::string>& hello() const { return hello_; }

  // Sends one payload (frames: identity, "", payload) and returns the reply's
  // payload frame; nullopt on time-out.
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
  ShmFile* shm() const { return shm_.get(); }
  RouterSocket& router() { return *router_; }

 private:
  std::string sessionId_;
  WorkerOptions options_;
  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<RouterSocket> router_;
  std::unique_ptr<ShmFile> shm_;
  std::vector<std::string> hello_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int signal_ = 0;
};

// Small builders for requests.
TranscoderMessage decodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width = 0, int height = 0,
                             bool debug = false);
TranscoderMessage decodeRequest(const std::string& id, int offset, int size, int64_t timeCode,
                                int64_t syncTime);
TranscoderMessage decodeClose(const std::string& id);
TranscoderMessage encodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width, int height, int bitRate,
                             int gopSize = 30, bool debug = false);
TranscoderMessage encodeRequest(const std::string& id, int offset, int size, int width,
                                int height, int picType, int64_t timeCode);
TranscoderMessage encodeClose(const std::string& id);

// Reads a whole file; empty when missing.
std::string readFile(const std::string& path);

}  // namespace testsupport

#endif
