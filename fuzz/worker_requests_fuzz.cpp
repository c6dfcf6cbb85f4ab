// The worker's request handling, as the worker's socket loop drives it: the
// input's first slice is copied into the session's area at kUnitOffset (the
// compressed data or raw picture a request may point at); every further
// slice is one request payload and must get exactly one reply, which, when
// not empty, parses and answers the request's id. Each input starts a fresh
// session over the process's area.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "CrashHandler.h"
#include "FuzzInput.h"
#include "SeccompFilter.h"
#include "WorkerSandbox.h"
#include "SessionArea.h"
#include "WorkerRequests.h"
#include "message.pb.h"

namespace {

// Enough for open, extra data, a few units and a close.
constexpr int kMaxPayloads = 12;

std::shared_ptr<spdlog::logger> nullLogger() {
  static std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_st>());
  return logger;
}

}  // namespace

// The replay (not the fuzzer) handles the inputs inside the worker's
// sandbox, so that the corpus proves the system-call filter and Landlock
// rules cover every path it reaches: a call outside them fails the replay.
// A child replays confined; this process keeps the rights to remove the
// area at the end and exits with the child's status.
extern "C" void FuzzReplayConfine() {
  const fuzz::FuzzArea& shared = fuzz::FuzzArea::instance();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  installSystemCallTrap(sandbox::trappedCallName);
  sandbox::WorkerScope scope;
  scope.areaPath = shared.area()->path();
  scope.endpoint = "ipc://";
  const sandbox::Confinement confinement =
      sandbox::confineWorker(sandbox::SandboxSettings(), scope);
  std::fprintf(stderr, "replay: %s\n", confinement.summary.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzArea& shared = fuzz::FuzzArea::instance();
  fuzz::InputReader input(data, size);

  const uint8_t* slice = nullptr;
  size_t length = 0;
  if (!input.slice(&slice, &length)) return 0;
  if (length > static_cast<size_t>(fuzz::kUnitRoom)) length = fuzz::kUnitRoom;
  std::memcpy(shared.area()->data() + fuzz::kUnitOffset, slice, length);

  SessionArea area(shared.id());
  WorkerRequests requests(area, nullLogger());
  for (int i = 0; i < kMaxPayloads && !requests.closeRequested() && input.slice(&slice, &length);
       ++i) {
    const std::string reply = requests.handle(slice, length);
    if (reply.empty()) continue;
    TranscoderMessage request, answer;
    if (!answer.ParseFromString(reply)) std::abort();  // a reply the core can not read
    if (!request.ParseFromArray(slice, static_cast<int>(length)) || answer.id() != request.id()) {
      std::abort();  // a reply to a payload that did not parse, or to another id
    }
  }
  requests.release();
  area.release();
  return 0;
}
