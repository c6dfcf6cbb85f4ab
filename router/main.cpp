// transcoder: one executable, two run modes chosen by the command line.
//   transcoder <id> <WORKER_ZMQ_URI> <LOG_DIR>                       worker
//   transcoder router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>      router
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "CrashHandler.h"
#include "SessionId.h"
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

int runWorker(char** argv) {
  const std::optional<SessionId> id = SessionId::parse(argv[1]);
  if (!id) {
    // Refuse before any socket or log file exists: the id forms the socket
    // identity (id + 1) and names the log and shared-memory files.
    std::fprintf(stderr,
                 "transcoder: invalid session id \"%s\": expected decimal digits without a "
                 "leading zero, below %d and not 1\n",
                 argv[1], 2147483647);
    return 2;
  }
  std::cout << "Started with worker " << argv[1] << std::endl;
  try {
    ZmqWorker worker(*id, argv[2], std::string(argv[3]), takeWorkerSecret());
    worker.start();
    worker.join();
  } catch (const std::exception& e) {
    // Typically the log file cannot be created (missing directory).
    std::fprintf(stderr, "transcoder: %s\n", e.what());
    return 1;
  }
  std::cout << "Exit transcoder id: " << argv[1] << std::endl;
  std::exit(0);
}

int runRouter(char** argv) {
  std::cout << "Starting router " << argv[2] << " - " << argv[3] << " - " << argv[4]
            << std::endl;
  try {
    ZmqRouter router(argv[0], argv[2], argv[3], argv[4]);
    router.start();
    router.wait();
  } catch (const std::exception& e) {
    // The log file or an endpoint could not be opened: say so and fail,
    // rather than idle until the PING time-out.
    std::fprintf(stderr, "transcoder: %s\n", e.what());
    return 1;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  installCrashHandler();
  if (argc == 4) return runWorker(argv);
  if (argc == 5 && std::strcmp(argv[1], "router") == 0) return runRouter(argv);
  std::cout << "Usage: " << argv[0] << " router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>"
            << std::endl;
  return 0;
}
