/*
 * Runs the transcoder worker as a child process and plays the router's side of its ZeroMQ link for
 * tests. WorkerProcess builds, in member order, a temporary directory, an ipc endpoint inside it
 * with a bound ROUTER socket, and optionally the session's shared-memory area. start() then execs
 * the worker with the id, endpoint and directory and waits for its first message. roundTrip and
 * call put the worker's identity frame in front of each request and strip it from the reply;
 * waitExit and running reap the child and record a terminating signal.
 */
#include "WorkerHarness.h"

#include <czmq.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Frames.h"

namespace testsupport {

std::string transcoderPath() { return TRANSCODER_BIN; }

std::string uniqueSessionId() {
  // Large ids keep clear of anything a person runs by hand; the pid and a
  // counter keep concurrent test programs apart.
  static std::atomic<int> counter{0};
  // E.g. pid 12345 and counter 7 give 700000000 + 12345000 + 7 = 712345007; ids stay between
  // 700000000 and 799999999, and one process repeats an id after 1000 calls.
  const long long id = 700000000LL + (static_cast<long long>(getpid()) % 100000) * 1000 +
                       (counter++ % 1000);
  return std::to_string(id);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "transcoder-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory; failure throws rather than
  // leaving path_ empty.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

ShmFile::ShmFile(const std::string& name, size_t size) : path_("/dev/shm/" + name), size_(size) {
  // O_TRUNC plus ftruncate give a file of exactly size bytes, zero-filled, even when a file of
  // that name was left behind.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + path_);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size " + path_);
  }
  // A size of 0 skips mmap, so an empty file keeps data_ null.
  if (size > 0) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      throw std::runtime_error("cannot map " + path_);
    }
    data_ = static_cast<unsigned char*>(p);
  }
  // The mapping stays valid after the descriptor is closed.
  close(fd);
}

ShmFile::~ShmFile() {
  if (data_ != nullptr) munmap(data_, size_);
  unlink(path_.c_str());
}

RouterSocket::RouterSocket(const std::string& endpoint) : socket_(zsock_new(ZMQ_ROUTER)) {
  // Throws when the socket cannot be made or bound, e.g. when the endpoint is already in use.
  if (!socket_ || zsock_bind(socket_.get(), "%s", endpoint.c_str()) != 0) {
    throw std::runtime_error("cannot bind ROUTER socket to " + endpoint);
  }
}

RouterSocket::~RouterSocket() = default;

std::optional<std::vector<std::string>> RouterSocket::receive(int timeoutMs) {
  return coreclient::receiveFrames(socket_.get(), std::chrono::milliseconds(timeoutMs));
}

bool RouterSocket::send(const std::vector<std::string>& frames) {
  return coreclient::sendFrames(socket_.get(), frames);
}

WorkerProcess::WorkerProcess(std::string sessionId, WorkerOptions options)
    : sessionId_(std::move(sessionId)), options_(std::move(options)) {
  // The ipc endpoint lives in this worker's own temporary directory, which keeps concurrent
  // workers apart; dir_ is declared before endpoint_ and router_, so it exists when they are
  // built.
  endpoint_ = "ipc://" + dir_.path() + "/worker.ipc";
  router_ = std::make_unique<RouterSocket>(endpoint_);
  if (options_.createShm) shm_ = coreclient::createArea(sessionId_);
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !reaped_) {
    // SIGKILL cannot be caught, so the wait that follows reaps the child.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The worker removes its own file at the end; make sure nothing is left
  // when it was killed or never ran.
  if (!shm_) unlink(("/dev/shm/" + sessionId_).c_str());
}

bool WorkerProcess::start(int timeoutMs) {
  const std::string program = transcoderPath();
  // The worker receives idArgument when one is given, so tests can pass a different id while the
  // harness keeps sessionId_ for its own use.
  const std::string idArg = options_.idArgument.value_or(sessionId_);
  pid_ = fork();
  if (pid_ == 0) {
    execl(program.c_str(), program.c_str(), idArg.c_str(), endpoint_.c_str(),
          dir_.path().c_str(), static_cast<char*>(nullptr));
    // If exec fails the child exits with 127 and sends nothing, so the receive below times out and
    // start returns false.
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Whatever message arrives first is kept as the hello, identity frame included.
  auto frames = router_->receive(timeoutMs);
  if (!frames) return false;
  hello_ = *frames;
  return true;
}

std::string WorkerProcess::identity() const {
  const std::optional<SessionId> id = SessionId::parse(sessionId_);
  if (!id) throw std::logic_error("\"" + sessionId_ + "\" is not a session id");
  return id->workerIdentity();
}

std::string WorkerProcess::logPath() const {
  const std::string idArg = options_.idArgument.value_or(sessionId_);
  return dir_.path() + "/worker_" + idArg + ".log";
}

std::optional<std::string> WorkerProcess::roundTrip(const std::string& payload, int timeoutMs) {
  std::vector<std::string> request = sessionFrames(payload);
  // The ROUTER routes by the first frame, so the worker's identity goes in front of the session
  // frames.
  request.insert(request.begin(), identity());
  if (!router_->send(request)) return std::nullopt;
  auto frames = router_->receive(timeoutMs);
  if (!frames || frames->empty()) return std::nullopt;
  frames->erase(frames->begin());  // the worker's identity
  return sessionPayload(*frames);
}

std::optional<TranscoderMessage> WorkerProcess::call(const TranscoderMessage& request,
                                                     int timeoutMs) {
  std::string payload;
  request.SerializeToString(&payload);
  auto reply = roundTrip(payload, timeoutMs);
  if (!reply) return std::nullopt;
  TranscoderMessage message;
  // A reply that is not a valid message gives nullopt, the same as a time-out.
  if (!message.ParseFromString(*reply)) return std::nullopt;
  return message;
}

int WorkerProcess::waitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!reaped_) {
    int status = 0;
    // WNOHANG checks without blocking; the loop retries every 10 ms until the deadline.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      return -1;
    }
    // A time-out leaves the process running; the destructor kills it later.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when the child was already reaped, by an earlier waitExit or by running(), whose exit
  // status is not kept.
  return -1;
}

bool WorkerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // Reaps the child if it has ended; a normal exit code is dropped here, so a later waitExit
  // returns -1.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return false;
  }
  return true;
}

TranscoderMessage decodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width, int height, bool debug) {
  protocol::DecoderSettings settings;
  settings.codec = codec;
  settings.framework = framework;
  settings.width = width;
  settings.height = height;
  settings.nominator = 25;
  settings.denominator = 1;
  settings.debug = debug;
  return protocol::makeDecodeOpen(id, settings);
}

TranscoderMessage encodeOpen(const std::string& id, const std::string& codec,
                             const std::string& framework, int width, int height, int bitRate,
                             int gopSize, bool debug) {
  protocol::EncoderSettings settings;
  settings.codec = codec;
  settings.framework = framework;
  settings.width = width;
  settings.height = height;
  settings.bitRate = bitRate;
  settings.gopSize = gopSize;
  settings.nominator = 25;
  settings.denominator = 1;
  settings.crf = 23;
  settings.qMin = 0;
  settings.qMax = 51;
  settings.debug = debug;
  return protocol::makeEncodeOpen(id, settings);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ResidentSet residentSetOf(pid_t pid) {
  ResidentSet rss;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Lines read like "VmHWM:   1234 kB"; atol skips the blanks after the colon and stops at "
    // kB", giving 1234, and a field that is not found stays -1.
    if (line.rfind("VmHWM:", 0) == 0) rss.peakKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss.currentKiB = std::atol(line.c_str() + 6);
  }
  return rss;
}

}  // namespace testsupport
