// transcoder: one executable, two run modes chosen by the command line
// (CommandLine.h). Exit status: 0 after a normal end (and for --help and
// --version), 1 when the router or worker cannot start, 2 for a wrong
// command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "RouterCommandLine.h"
#include "CrashHandler.h"
#include "SessionId.h"
#include "Version.h"
#include "WorkerSandbox.h"
#include "SandboxError.h"
#include "SeccompFilter.h"
#include "WorkerSpawner.h"
#include "ZmqRouter.h"
#include "ZmqWorker.h"

namespace {

// The secret the router handed over in the environment, or empty. Removed
// from the environment (and its bytes overwritten) once copied, so nothing
// this process starts or dumps carries it further.
std::string takeWorkerSecret() {
  char* value = std::getenv(kWorkerSecretVariable);
  if (value == nullptr) return std::string();
  std::string secret(value);
  std::memset(value, 0, secret.size());
  unsetenv(kWorkerSecretVariable);
  return secret;
}

// The worker's sandbox, entered from its start-up (ZmqWorker's hook): the
// log is open, nothing else of the session exists yet. The area is mapped
// now when it exists, so that the sandbox admits exactly that file; the
// crash log is opened now, because the handlers cannot open it later.
ZmqWorker::StartHook sandboxEntry(const sandbox::SandboxSettings& settings,
                                  const std::string& endpoint) {
  return [settings, endpoint](SessionArea& area, spdlog::logger& logger) {
    if (!settings.enabled) {
      logger.info("Sandbox off (--no-sandbox): the worker runs unconfined");
      return;
    }
    std::string ignored;  // a refusal is answered again at the first open
    area.acquire(&ignored);
    holdCrashLogOpen();
    installSystemCallTrap(sandbox::trappedCallName);
    sandbox::WorkerScope scope;
    scope.areaPath = area.id().areaPath();
    scope.endpoint = endpoint;
    try {
      logger.info("{0}", sandbox::confineWorker(settings, scope).summary);
    } catch (const sandbox::SandboxError& e) {
      // Never serve half confined: the worker does not start.
      logger.error("Can not enter the sandbox: {0}", e.what());
      throw;
    }
  };
}

int runWorker(const CommandLine& line) {
  const char* idText = line.sessionId.c_str();
  const std::optional<SessionId> id = SessionId::parse(line.sessionId);
  if (!id) {
    // Refuse before any socket or log file exists: the id forms the socket
    // identity (id + 1) and names the log and shared-memory files.
    std::fprintf(stderr,
                 "transcoder: invalid session id \"%s\": expected decimal digits without a "
                 "leading zero, below %d and not 1\n",
                 idText, 2147483647);
    return 2;
  }
  const sandbox::SandboxSettings settings = sandbox::takeSandboxSettings();
  sandbox::protectProcess(settings);
  std::cout << "Started with worker " << idText << std::endl;
  try {
    ZmqWorker worker(*id, line.workerEndpoint.c_str(), line.logDir, takeWorkerSecret(),
                     sandboxEntry(settings, line.workerEndpoint));
    worker.start();
    worker.join();
  } catch (const std::exception& e) {
    // Typically the log file cannot be created (missing directory).
    std::fprintf(stderr, "transcoder: %s\n", e.what());
    return 1;
  }
  std::cout << "Exit transcoder id: " << idText << std::endl;
  std::exit(0);
}

int runRouter(const char* programPath, const CommandLine& line) {
  std::cout << "Starting router " << line.coreEndpoint << " - " << line.workerEndpoint << " - "
            << line.logDir << std::endl;
  try {
    RouterOptions options;
    options.logRotation = line.rotation;
    options.sandbox = line.sandbox;
    sandbox::protectProcess(options.sandbox);
    // Destroyed before the exit below: that removes its socket files.
    ZmqRouter router(programPath, line.coreEndpoint, line.workerEndpoint, line.logDir, options);
    router.start();
    router.wait();
  } catch (const std::exception& e) {
    // A live router on an endpoint, or a log file or endpoint that cannot be
    // opened: say so and fail, rather than idle until the PING time-out.
    std::fprintf(stderr, "transcoder: %s\n", e.what());
    return 1;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  installCrashHandler();
  const std::string program = argc > 0 ? argv[0] : "transcoder";
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.mode) {
    case CommandLine::Mode::Worker:
      return runWorker(line);
    case CommandLine::Mode::Router:
      return runRouter(program.c_str(), line);
    case CommandLine::Mode::Help:
      std::cout << helpText(program) << std::flush;
      return 0;
    case CommandLine::Mode::Version:
      std::cout << versionLine() << std::endl;
      return 0;
    case CommandLine::Mode::Wrong:
      break;
  }
  std::cerr << "transcoder: " << line.error << "\n" << usageText(program) << std::flush;
  return 2;
}
