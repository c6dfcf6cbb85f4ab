/*
 * Starts and watches the router child process and makes its private run directory.
 * makeLocalRouterConfig creates a fresh directory holding both ipc socket files, and the logs
 * unless a log directory is given; removeRunDirectory clears it after the router has ended.
 * RouterProcess forks and executes the transcoder with the word "router", then polls it with
 * non-blocking waitpid. Once the child is reaped, its pid is never signalled again, and the
 * destructor kills and reaps a child still running. waitForWorkersToEnd scans /proc for live
 * children of the router.
 */
#include "RouterProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ProcInfo.h"

namespace coreclient {

namespace {

constexpr const char* kCoreSocketName = "core.ipc";
constexpr const char* kWorkerSocketName = "worker.ipc";

}  // namespace

RouterConfig makeLocalRouterConfig(const std::string& transcoderPath, const std::string& baseDir,
                                   const std::string& logDir) {
  std::filesystem::create_directories(baseDir);
  if (!logDir.empty()) std::filesystem::create_directories(logDir);
  // mkdtemp replaces the six X's in place, so dirTemplate becomes the created directory's path;
  // POSIX makes it with mode 0700.
  std::string dirTemplate = baseDir + "/router-XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    throw std::runtime_error("can not create a directory under " + baseDir);
  }
  RouterConfig config;
  config.transcoderPath = transcoderPath;
  config.coreEndpoint = "ipc://" + dirTemplate + "/" + kCoreSocketName;
  config.workerEndpoint = "ipc://" + dirTemplate + "/" + kWorkerSocketName;
  config.logDir = logDir.empty() ? dirTemplate : logDir;
  config.runDir = dirTemplate;
  return config;
}

bool removeRunDirectory(const RouterConfig& config, bool keepLogs) {
  if (config.runDir.empty()) return true;
  const std::filesystem::path dir(config.runDir);
  std::error_code ec;
  bool removed = true;
  // Each endpoint file is removed on its own, so one failure does not stop the other; ec is set
  // again by each call.
  for (const char* name : {kCoreSocketName, kWorkerSocketName}) {
    std::filesystem::remove(dir / name, ec);
    if (ec) removed = false;
  }
  // Logs kept in the run directory keep the directory as well; logs elsewhere let the whole run
  // directory go.
  if (keepLogs && std::filesystem::path(config.logDir) == dir) return removed;
  std::filesystem::remove_all(dir, ec);
  return removed && !ec;
}

std::string siblingTranscoderPath() {
  std::error_code ec;
  // /proc/self/exe names the running binary's real path, even when the program was started through
  // PATH or a relative name.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  const auto candidate = self.parent_path() / "transcoder";
  if (access(candidate.c_str(), X_OK) != 0) return std::string();
  return candidate.string();
}

RouterProcess::RouterProcess(RouterConfig config) : config_(std::move(config)) {}

RouterProcess::~RouterProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool RouterProcess::start() {
  const std::string& program = config_.transcoderPath;
  const std::string word = "router";
  // Taken before the fork so the child can tell whether this process died before PR_SET_PDEATHSIG
  // took effect.
  const pid_t parent = getpid();
  // Opened here, where a failure can be reported; the child only moves it.
  const std::string console = consolePath();
  const int consoleFd =
      ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (consoleFd < 0) return false;
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    ::close(consoleFd);
    return false;
  }
  // Made before the fork: the child only calls what is safe there.
  const std::string& argv0 = config_.argv0.empty() ? program : config_.argv0;
  // The pointers refer to config_ and word; the child's copy of memory keeps them valid up to
  // execv. Layout: argv0 router [options] core worker logdir, then the null terminator.
  std::vector<const char*> argv{argv0.c_str(), word.c_str()};
  for (const std::string& option : config_.routerOptions) argv.push_back(option.c_str());
  argv.insert(argv.end(), {config_.coreEndpoint.c_str(), config_.workerEndpoint.c_str(),
                           config_.logDir.c_str(), nullptr});
  // On a fork failure pid_ is -1 and start returns false; the parent closes both descriptors
  // either way.
  pid_ = fork();
  if (pid_ == 0) {
    // A router left behind by a crashed client ends by its PING time-out;
    // one left behind by a killed client need not wait that long.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A child already reparented would never get the death signal, so it ends at once.
    if (getppid() != parent) _exit(127);
    // Out of the terminal's foreground group: Ctrl-C is for the client,
    // which closes its sessions and then stops the router.
    setpgid(0, 0);
    // The originals are O_CLOEXEC and close at exec, but dup2's copies are not, so standard input,
    // output and error survive.
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(consoleFd, STDOUT_FILENO) < 0 ||
        dup2(consoleFd, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ::close(consoleFd);
  ::close(nullFd);
  return pid_ > 0;
}

int RouterProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms; a zero timeout checks once. A waitpid error leaves reaped_ false and the
  // result -1.
  while (!reaped_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      break;
    }
    if (r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit code only for a normal exit; a signal death gives -1, with the signal kept in signal_.
  return reaped_ && signal_ == 0 ? status_ : -1;
}

bool RouterProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // The zero-timeout waitExit reaps a child that has ended, so asking also records its status.
  return waitExit(std::chrono::milliseconds(0)) == -1 && !reaped_;
}

void RouterProcess::signal(int signo) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

namespace {

// Whether a process other than a zombie has `parent` as its parent.
bool hasLiveChild(pid_t parent) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit entries are process directories.
    if (end == entry->d_name || *end != '\0') continue;
    util::procinfo info{};
    if (util::get_proc_info(static_cast<int>(pid), &info) == 0 && info.ppid == parent &&
        info.state != 'Z' && info.state != 'X') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool RouterProcess::waitForWorkersToEnd(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (hasLiveChild(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace coreclient
