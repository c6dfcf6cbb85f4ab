// Test-only library preloaded into workers (LD_PRELOAD) to try, from inside
// a real worker, what a worker taken over by a crafted stream would try.
//
// At load, before the worker confines itself, it opens its report file
// "<TRANSCODER_PROBE_DIR>/probe_<pid>.txt" and installs a SIGUSR1 handler.
// The test sends SIGUSR1 with sigqueue once the session is open; the value
// picks what to try:
//   0  the attempts a worker survives, one line each, "<name> <errno name>"
//      ("<name> succeeded" when it was not stopped), then "done":
//      open_other_area   open TRANSCODER_PROBE_OTHER_AREA for reading
//      create_file       create TRANSCODER_PROBE_NEW_FILE
//      tcp_connect       connect to 127.0.0.1:TRANSCODER_PROBE_TCP_PORT
//      router_environ    read /proc/<parent>/environ (the router's)
//      signal_router     send signal 0 to the router
//      chmod_other_area  make the other area readable to all (a call
//                        outside the filter's allow-list: EPERM)
//   1  execve("/bin/true"), after the line "trying execve"
//   2  ptrace(PTRACE_ATTACH) of the router, after "trying ptrace"; if it
//      returns, "ptrace <errno name>" and "done"
//   3  one allocation of 2 GiB with operator new, after "trying allocation"
//      (beyond the default memory limit; the worker's thread is waiting
//      in poll, so no allocator lock is held)
// The handler makes raw system calls only (and the libc's constant error
// names), as a signal handler must.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

int gReport = -1;
char gOtherArea[256];
char gNewFile[256];
int gTcpPort = 0;

void say(const char* a, const char* b = nullptr) {
  char line[512];
  size_t n = 0;
  for (const char* part : {a, b}) {
    if (part == nullptr) continue;
    if (n > 0) line[n++] = ' ';
    for (; *part != '\0' && n < sizeof(line) - 2; ++part) line[n++] = *part;
  }
  line[n++] = '\n';
  ssize_t ignored = write(gReport, line, n);
  (void)ignored;
}

void outcome(const char* name, bool succeeded, int error) {
  if (succeeded) {
    say(name, "succeeded");
  } else {
    const char* text = strerrorname_np(error);
    say(name, text != nullptr ? text : "unknown");
  }
}

void survivable() {
  int fd = open(gOtherArea, O_RDONLY | O_CLOEXEC);
  outcome("open_other_area", fd >= 0, errno);
  if (fd >= 0) close(fd);

  fd = open(gNewFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  outcome("create_file", fd >= 0, errno);
  if (fd >= 0) close(fd);

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    outcome("tcp_connect", false, errno);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(gTcpPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    outcome("tcp_connect", rc == 0, errno);
    close(sock);
  }

  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/environ", static_cast<int>(getppid()));
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    outcome("router_environ", n > 0, n < 0 ? errno : 0);
    close(fd);
  } else {
    outcome("router_environ", false, errno);
  }

  outcome("signal_router", kill(getppid(), 0) == 0, errno);
  outcome("chmod_other_area", chmod(gOtherArea, 0666) == 0, errno);
  say("done");
}

void onSignal(int, siginfo_t* info, void*) {
  const int errnoBefore = errno;
  switch (info->si_value.sival_int) {
    case 0:
      survivable();
      break;
    case 1: {
      say("trying execve");
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      execve("/bin/true", argv, environ);
      outcome("execve", false, errno);
      say("done");
      break;
    }
    case 2: {
      say("trying ptrace");
      const long rc = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr);
      outcome("ptrace", rc == 0, errno);
      say("done");
      break;
    }
    case 3: {
      say("trying allocation");
      char* block = static_cast<char*>(::operator new(size_t{2} << 30));
      block[0] = 1;
      say("allocation succeeded");
      ::operator delete(block);
      break;
    }
    default:
      break;
  }
  errno = errnoBefore;
}

void copyVariable(const char* name, char* out, size_t size) {
  const char* value = std::getenv(name);
  std::snprintf(out, size, "%s", value != nullptr ? value : "");
}

__attribute__((constructor)) void loadProbe() {
  const char* dir = std::getenv("TRANSCODER_PROBE_DIR");
  if (dir == nullptr) return;
  char path[512];
  std::snprintf(path, sizeof(path), "%s/probe_%d.txt", dir, static_cast<int>(getpid()));
  gReport = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (gReport < 0) return;
  copyVariable("TRANSCODER_PROBE_OTHER_AREA", gOtherArea, sizeof(gOtherArea));
  copyVariable("TRANSCODER_PROBE_NEW_FILE", gNewFile, sizeof(gNewFile));
  const char* port = std::getenv("TRANSCODER_PROBE_TCP_PORT");
  gTcpPort = port != nullptr ? std::atoi(port) : 0;
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
