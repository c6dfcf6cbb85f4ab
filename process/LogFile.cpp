#include "LogFile.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

void createDirectories(const std::string& dir, unsigned mode) {
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty()) mkdir(prefix.c_str(), static_cast<mode_t>(mode));
    if (slash == std::string::npos) return;
  }
}

namespace {

std::runtime_error openFailure(const std::string& path, const std::string& reason) {
  return std::runtime_error("Failed opening file " + path + " for writing: " + reason);
}

// Owns the descriptor; each formatted line goes out in one write(2).
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  ~DescriptorSink() override { close(fd_); }
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    size_t size = line.size();
    while (size > 0) {
      const ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, not the process
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}  // nothing is ever buffered

 private:
  const int fd_;
};

// The open-time checks of the rotating sink (see openLogFile). Before each
// of the sink's opens, `hold` opens (or creates) the name itself without
// following a link; after it, `verify` compares the two. Used by the sink's
// thread only (opens happen under the sink's mutex).
class RotationGuard {
 public:
  ~RotationGuard() { release(); }

  // Before the sink's open of `path`. At start a refused name throws; at a
  // rotation an entry that is not a regular file is removed first.
  void hold(const std::string& path) {
    release();
    struct stat st {};
    if (started_ && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      unlink(path.c_str());  // the entry itself; a link's target is untouched
    }
    held_ = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (held_ < 0) {
      if (!started_) throw openFailure(path, std::strerror(errno));
      return;
    }
    if (fstat(held_, &st) != 0 || !S_ISREG(st.st_mode)) {
      release();
      if (!started_) throw openFailure(path, "not a regular file");
    }
  }

  // After the sink opened `path` as `file`: unless it is the file `hold`
  // checked, the sink's descriptor is pointed at /dev/null.
  void verify(const std::string& path, std::FILE* file) {
    struct stat held {};
    struct stat opened {};
    const bool same = held_ >= 0 && fstat(held_, &held) == 0 &&
                      fstat(fileno(file), &opened) == 0 && held.st_dev == opened.st_dev &&
                      held.st_ino == opened.st_ino;
    release();
    const bool first = !started_;
    started_ = true;
    if (same) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup3(null, fileno(file), O_CLOEXEC);
      close(null);
    }
    if (first) throw openFailure(path, "the name changed while it was opened");
    std::fprintf(stderr, "transcoder: %s changed while it was rotated; its lines are dropped\n",
                 path.c_str());
  }

 private:
  void release() {
    if (held_ >= 0) close(held_);
    held_ = -1;
  }

  int held_ = -1;
  bool started_ = false;  // the first open is over
};

std::shared_ptr<spdlog::logger> openRotatingLogFile(const std::string& name,
                                                    const std::string& path,
                                                    const LogRotation& rotation) {
  auto guard = std::make_shared<RotationGuard>();
  spdlog::file_event_handlers handlers;
  handlers.before_open = [guard](const spdlog::filename_t& file) { guard->hold(file); };
  handlers.after_open = [guard](const spdlog::filename_t& file, std::FILE* stream) {
    guard->verify(file, stream);
  };
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path, static_cast<size_t>(rotation.maxBytes), static_cast<size_t>(rotation.maxFiles),
        /*rotate_on_open=*/true, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    // The guard's own refusals come through as they are; spdlog's name its path.
    throw std::runtime_error(e.what());
  }
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> openLogFile(const std::string& name, const std::string& path,
                                            const LogRotation& rotation) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) createDirectories(path.substr(0, slash), 0755);
  if (rotation.maxBytes > 0) return openRotatingLogFile(name, path, rotation);
  // O_NOFOLLOW makes the open itself refuse a link, with no window between a
  // check and the open.
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = open(path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0640);
  if (fd < 0) throw openFailure(path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw openFailure(path, "not a regular file");
  }
  fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
  return std::make_shared<spdlog::logger>(name, std::make_shared<DescriptorSink>(fd));
}
