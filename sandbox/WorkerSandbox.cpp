#include "WorkerSandbox.h"

#include <dirent.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "AreaSize.h"
#include "Landlock.h"
#include "SandboxError.h"
#include "SanitizerBuild.h"
#include "SeccompFilter.h"

namespace sandbox {

namespace {

// The whole (standard size) area as one 4:2:0 picture.
constexpr uint64_t kLargestPicture = static_cast<uint64_t>(media::kShmAreaSize);
constexpr uint64_t kPicturesHeld = 64;
constexpr uint64_t kBaseMemory = uint64_t{256} << 20;
constexpr const char* kMemoryPrefix = "memory=";

// The directories the dynamic loader may still load from once the worker
// is confined: those of every object loaded now (the program's own library
// directory among them), the system's library directories (codec back ends
// and the GPU driver are loaded by name later), and LD_LIBRARY_PATH's.
std::set<std::string> libraryDirectories() {
  std::set<std::string> dirs = {"/usr/lib", "/usr/lib64", "/usr/local/lib"};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const size_t slash = name.rfind('/');
        if (!name.empty() && name[0] == '/' && slash != std::string::npos) {
          char* real = realpath(name.substr(0, slash).c_str(), nullptr);
          if (real != nullptr) {
            static_cast<std::set<std::string>*>(data)->insert(real);
            free(real);
          }
        }
        return 0;
      },
      &dirs);
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = std::min(list.find(':', start), list.size());
      char* real = realpath(list.substr(start, end - start).c_str(), nullptr);
      if (real != nullptr) {
        dirs.insert(real);
        free(real);
      }
      start = end + 1;
    }
  }
  return dirs;
}

int threadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The TCP port of "tcp://host:port" (0 when there is none).
uint16_t tcpPort(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return 0;
  const long port = std::strtol(endpoint.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

[[noreturn]] void outOfMemory() {
  static const char kLine[] =
      "transcoder: worker memory limit reached (an allocation failed); ending the worker\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  (void)ignored;
  _exit(kMemoryLimitExitStatus);
}

void applyMemoryLimit(uint64_t bytes) {
  // Soft and hard alike, so the worker cannot raise it again (prlimit with
  // a new value is outside the system-call filter as well).
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_DATA, &limit) != 0) throw systemError("setrlimit(RLIMIT_DATA)", errno);
  std::set_new_handler(outOfMemory);
}

}  // namespace

uint64_t defaultMemoryLimit() { return kBaseMemory + kPicturesHeld * kLargestPicture; }

std::string environmentValue(const SandboxSettings& settings) {
  if (!settings.enabled) return "off";
  return kMemoryPrefix + std::to_string(settings.memoryLimit);
}

SandboxSettings settingsFromEnvironment(const char* value) {
  SandboxSettings settings;
  if (value == nullptr) return settings;
  const std::string text = value;
  if (text == "off") {
    settings.enabled = false;
  } else if (startsWith(text, kMemoryPrefix)) {
    const std::string digits = text.substr(std::strlen(kMemoryPrefix));
    char* end = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(digits.c_str(), &end, 10);
    if (!digits.empty() && *end == '\0' && errno == 0 && digits[0] != '-') {
      settings.memoryLimit = bytes;
    }
  }
  return settings;
}

SandboxSettings takeSandboxSettings() {
  const SandboxSettings settings = settingsFromEnvironment(std::getenv(kSandboxVariable));
  unsetenv(kSandboxVariable);
  return settings;
}

std::string describeSupport(const SandboxSettings& settings) {
  if (!settings.enabled) return "Workers run unconfined (--no-sandbox)";
  const int abi = landlockAbi();
  const bool seccomp = seccompAvailable();
  if (abi == 0 && !seccomp) {
    return "Workers run unconfined: the kernel offers neither Landlock nor seccomp";
  }
  std::string text = "Workers are confined: ";
  text += abi > 0 ? "Landlock ABI " + std::to_string(abi) : "no Landlock (the kernel lacks it)";
  text += seccomp ? ", seccomp filter" : ", no seccomp (the kernel lacks it)";
  if (TRANSCODER_SANITIZER_BUILD) {
    text += ", no memory limit (sanitizer build)";
  } else if (settings.memoryLimit == 0) {
    text += ", no memory limit";
  } else {
    text += ", memory limit " + std::to_string(settings.memoryLimit) + " bytes";
  }
  return text;
}

Confinement confineWorker(const SandboxSettings& settings, const WorkerScope& scope) {
  Confinement done;
  if (!settings.enabled) {
    done.summary = "Sandbox off (--no-sandbox): the worker runs unconfined";
    return done;
  }
  done.threads = threadCount();

  // Landlock needs it, and so does a filter loaded without CAP_SYS_ADMIN;
  // nothing this process executes could gain rights anyway.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw systemError("PR_SET_NO_NEW_PRIVS", errno);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw systemError("PR_SET_DUMPABLE", errno);

  if (!TRANSCODER_SANITIZER_BUILD && settings.memoryLimit != 0) {
    applyMemoryLimit(settings.memoryLimit);
    done.memoryLimit = settings.memoryLimit;
  }

  const int abi = landlockAbi();
  if (abi > 0) {
    const bool abstractTransport = startsWith(scope.endpoint, "ipc://@");
    LandlockRuleset rules(abi, abstractTransport);
    for (const std::string& dir : libraryDirectories()) rules.allowReadBeneath(dir);
    for (const std::string& dir : scope.extraReadDirectories) rules.allowReadBeneath(dir);
    rules.allowReadFile("/etc/ld.so.cache");
    // The receive spin's load check, and the C library's CPU count.
    rules.allowReadFile("/proc/loadavg");
    rules.allowReadBeneath("/sys/devices/system/cpu");
    // A file that is there now, even one the area check refused: the same
    // file then gets the same answer at the next open.
    rules.allowReadWriteFile(scope.areaPath);
    for (const char* device : {"/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools",
                               "/dev/nvidia0", "/dev/nvidia1", "/dev/nvidia2", "/dev/nvidia3"}) {
      rules.allowDevice(device);
    }
    if (startsWith(scope.endpoint, "tcp://")) {
      if (const uint16_t port = tcpPort(scope.endpoint)) rules.allowTcpConnect(port);
    }
#if TRANSCODER_SANITIZER_BUILD
    // The leak checker (and its clone) reads the process's maps and thread
    // list, under /proc/<pid> (/proc/self leads there). Not all of /proc:
    // Landlock alone would then let a root worker read the router's
    // /proc/<pid>/environ.
    rules.allowReadBeneath("/proc/" + std::to_string(getpid()));
#endif
    rules.enforce();
    done.landlockAbi = abi;
  }

  if (seccompAvailable()) {
    installSeccompFilter(startsWith(scope.endpoint, "tcp://") ? TransportFamily::Inet
                                                              : TransportFamily::Unix);
    done.seccomp = true;
  }

  if (done.landlockAbi == 0 && !done.seccomp) {
    done.summary = "Sandbox unavailable: the kernel offers neither Landlock nor seccomp; the "
                   "worker runs unconfined";
    return done;
  }
  done.summary = "Sandbox entered: ";
  done.summary += done.landlockAbi > 0 ? "Landlock ABI " + std::to_string(done.landlockAbi)
                                       : "no Landlock";
  done.summary += done.seccomp ? ", seccomp filter" : ", no seccomp";
  done.summary += done.memoryLimit > 0
                      ? ", memory limit " + std::to_string(done.memoryLimit) + " bytes"
                      : ", no memory limit";
  if (done.threads > 1) {
    done.summary += "; " + std::to_string(done.threads - 1) +
                    " thread(s) started earlier are outside Landlock";
  }
  return done;
}

void protectProcess(const SandboxSettings& settings) {
  if (settings.enabled) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace sandbox
