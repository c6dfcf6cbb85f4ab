// The transcoder's command line, read without side effects so that every
// form can be checked in-process:
//   transcoder <SESSION_ID> <WORKER_ZMQ_URI> <LOG_DIR>                 worker
//   transcoder router [OPTIONS] <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>
//   transcoder --help | --version
#ifndef ROUTER_COMMAND_LINE_H
#define ROUTER_COMMAND_LINE_H

#include <string>

#include "LogFile.h"
#include "WorkerSandbox.h"

struct CommandLine {
  enum class Mode {
    Worker,   // sessionId, workerEndpoint, logDir set
    Router,   // coreEndpoint, workerEndpoint, logDir, rotation set
    Help,     // --help or -h anywhere before "--"
    Version,  // --version anywhere before "--" (after --help)
    Wrong,    // error says what is wrong
  };
  Mode mode = Mode::Wrong;
  std::string error;

  std::string sessionId;  // as given; validated by the worker (SessionId)
  std::string coreEndpoint;
  std::string workerEndpoint;
  std::string logDir;
  LogRotation rotation;  // of router.log
  sandbox::SandboxSettings sandbox;  // of the router's workers
};

// Reads argv[1..argc-1]. Arguments that begin with "--" (and "-h") are
// options up to a lone "--", after which everything is positional. Three
// positional arguments without options are worker mode, whatever the first
// says (the worker then checks the id); "router" followed by exactly three
// positional arguments is router mode, which alone takes options:
//   --log-max-size SIZE   rotate router.log before it grows past SIZE bytes
//                         (decimal, optional suffix k, M or G: binary
//                         multiples); turns rotation on
//   --log-max-files N     rotated files kept, 1 to 1000 (default 5); only
//                         with --log-max-size
//   --no-sandbox          workers run unconfined, and the router and its
//                         workers stay dumpable (core dumps when debugging)
//   --worker-memory-limit SIZE
//                         each worker's memory limit (SIZE as above, or 0
//                         for none; default sandbox::defaultMemoryLimit())
// Either option also takes its value as "--option=VALUE". Anything else is
// Wrong, with a one-line reason: an unknown option, a missing or malformed
// value, options outside router mode, or a wrong number of arguments.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The usage lines for `program` (argument 0), ending in a newline; the first
// is "Usage: <program> router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>".
std::string usageText(const std::string& program);

// usageText followed by what each mode and option does.
std::string helpText(const std::string& program);

#endif
