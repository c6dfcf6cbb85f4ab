#include "LogFile.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

// Creates every missing directory of `dir` ("a/b/c": a, a/b, a/b/c).
void createDirectories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty()) mkdir(prefix.c_str(), 0755);  // an existing one is fine
    if (slash == std::string::npos) return;
  }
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

}  // namespace

std::shared_ptr<spdlog::logger> openLogFile(const std::string& name, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) createDirectories(path.substr(0, slash));
  // O_NOFOLLOW makes the open itself refuse a link, with no window between a
  // check and the open.
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = open(path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0640);
  const auto refuse = [&path](const char* reason) {
    return std::runtime_error("Failed opening file " + path + " for writing: " + reason);
  };
  if (fd < 0) throw refuse(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw refuse("not a regular file");
  }
  fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
  return std::make_shared<spdlog::logger>(name, std::make_shared<DescriptorSink>(fd));
}
