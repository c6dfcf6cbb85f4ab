#include "ChildStatus.h"

#include <string.h>
#include <sys/wait.h>

#include <cstdio>

#include "WorkerSandbox.h"

std::string describeChildEnd(int status) {
  if (WIFEXITED(status)) {
    std::string text = "exited with status " + std::to_string(WEXITSTATUS(status));
    // Only a worker ends with it: an allocation failed under its limit.
    if (WEXITSTATUS(status) == sandbox::kMemoryLimitExitStatus) {
      text += " (its memory limit was reached)";
    }
    return text;
  }
  if (WIFSIGNALED(status)) {
    const int signo = WTERMSIG(status);
    // sigdescr_np, unlike strsignal, is safe with other threads running.
    const char* name = sigdescr_np(signo);
    std::string text = "killed by signal " + std::to_string(signo) + " (" +
                       (name != nullptr ? name : "unknown signal") + ")";
    if (WCOREDUMP(status)) text += ", core dumped";
    return text;
  }
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%#x", static_cast<unsigned>(status));
  return std::string("changed state (status ") + hex + ")";
}

bool endedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
