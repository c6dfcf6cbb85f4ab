/*
 * Turns argv into a CommandLine without side effects. parseCommandLine first sorts each argument
 * into positional words, flags and the three valued options. It then picks Help, Version, Worker
 * or Router in that order, and only in router mode does it check option values through parseSize
 * and parseDecimal. Every failure returns at once through wrong, which sets mode Wrong and a
 * one-line reason. usageText and helpText build the printed texts, and helpText includes the
 * sandbox default memory limit.
 */
#include "RouterCommandLine.h"

#include <limits>
#include <optional>
#include <vector>

namespace {

constexpr const char* kMaxSizeOption = "--log-max-size";
constexpr const char* kMaxFilesOption = "--log-max-files";
constexpr const char* kNoSandboxOption = "--no-sandbox";
constexpr const char* kMemoryLimitOption = "--worker-memory-limit";
// Upper bound for --log-max-files, shown in both the error and the help text.
constexpr int kMostRotatedFiles = 1000;
// The smallest --log-max-size: every line the router writes fits in it
// (identities and other peer bytes are shortened in the log), so no file
// ever ends larger than the size given.
constexpr uint64_t kLeastLogSize = 1024;

// Decimal digits only, without overflow.
std::optional<uint64_t> parseDecimal(const std::string& text) {
  // An empty string is rejected, so a lone suffix such as "k", which parseSize strips to "", fails
  // too.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit stays within the maximum exactly when value <= (max - digit) / 10. For
    // "18446744073709551616", the last digit 6 meets value 1844674407370955161, which is above
    // 1844674407370955160, so it is rejected; one less is accepted.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Decimal bytes with an optional binary suffix k/K, M or G; above zero.
std::optional<uint64_t> parseSize(std::string text) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K': unit = uint64_t{1} << 10; break;
      case 'M': unit = uint64_t{1} << 20; break;
      case 'G': unit = uint64_t{1} << 30; break;
      default: break;
    }
    // Only a recognised suffix is removed. Any other trailing letter, such as lower-case "m" in
    // "10m", stays and makes parseDecimal fail.
    if (unit != 1) text.pop_back();
  }
  const std::optional<uint64_t> count = parseDecimal(text);
  // Zero is refused here, and so is a product that would overflow. "2k" gives 2 * 1024 = 2048,
  // while "0k" gives null.
  if (!count || *count == 0 || *count > std::numeric_limits<uint64_t>::max() / unit) {
    return std::nullopt;
  }
  return *count * unit;
}

// Every other field keeps its default, so callers look only at mode and error.
CommandLine wrong(std::string reason) {
  CommandLine line;
  line.mode = CommandLine::Mode::Wrong;
  line.error = std::move(reason);
  return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> positional;
  std::optional<std::string> maxSize;
  std::optional<std::string> maxFiles;
  std::optional<std::string> memoryLimit;
  bool noSandbox = false;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After "--", and for "-" or any argument not starting with '-', the argument is positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == kNoSandboxOption) {
      noSandbox = true;
    } else {
      // Splits at the first '=', so "--log-max-size=2M" gives "2M". Without '=', the next argument
      // is taken as the value even when it starts with '-'. A repeated option keeps its last
      // value.
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      std::optional<std::string>* target = nullptr;
      if (name == kMaxSizeOption) target = &maxSize;
      if (name == kMaxFilesOption) target = &maxFiles;
      if (name == kMemoryLimitOption) target = &memoryLimit;
      // Returns before --help is looked at, even when --help comes later. A flag given with a
      // value, such as "--no-sandbox=1", lands here as unknown option "--no-sandbox".
      if (target == nullptr) return wrong("unknown option " + name);
      if (equals != std::string::npos) {
        *target = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        *target = argv[++i];
      } else {
        return wrong("option " + name + " needs a value");
      }
    }
  }
  // Help wins over Version and over every check below, such as a wrong count of arguments, but not
  // over errors found in the loop.
  if (help) {
    CommandLine line;
    line.mode = CommandLine::Mode::Help;
    return line;
  }
  if (version) {
    CommandLine line;
    line.mode = CommandLine::Mode::Version;
    return line;
  }

  const bool routerWord = !positional.empty() && positional[0] == "router";
  const bool anyOption = maxSize || maxFiles || memoryLimit || noSandbox;
  // Checked before the "router" word: "router a b" is worker mode with session id "router".
  if (positional.size() == 3 && !anyOption) {
    CommandLine line;
    line.mode = CommandLine::Mode::Worker;
    line.sessionId = positional[0];
    line.workerEndpoint = positional[1];
    line.logDir = positional[2];
    return line;
  }
  if (!routerWord) {
    if (anyOption) return wrong("options apply to router mode only");
    return wrong("expected 3 arguments for worker mode, or \"router\" and 3 more; got " +
                 std::to_string(positional.size()));
  }
  if (positional.size() != 4) {
    // Subtracts one so that the count excludes the word "router".
    return wrong("router mode takes <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>; got " +
                 std::to_string(positional.size() - 1) + " argument(s)");
  }

  // One socket cannot be bound twice; a router given one endpoint for both
  // would never hear from the core or its workers, and end at its PING
  // time-out.
  if (positional[1] == positional[2]) {
    return wrong("the core and worker endpoints must differ; both are " + positional[1]);
  }
  CommandLine line;
  line.mode = CommandLine::Mode::Router;
  line.coreEndpoint = positional[1];
  line.workerEndpoint = positional[2];
  line.logDir = positional[3];
  // Only checked once the positional arguments are valid.
  if (maxFiles && !maxSize) {
    return wrong(std::string(kMaxFilesOption) + " needs " + kMaxSizeOption);
  }
  if (maxSize) {
    const std::optional<uint64_t> bytes = parseSize(*maxSize);
    if (!bytes) {
      return wrong("invalid " + std::string(kMaxSizeOption) + " \"" + *maxSize +
                   "\": expected a number of bytes above 0, optionally with k, M or G");
    }
    // "1000" parses but is below 1024, so "1k" is the smallest value accepted.
    if (*bytes < kLeastLogSize) {
      return wrong("invalid " + std::string(kMaxSizeOption) + " \"" + *maxSize +
                   "\": at least 1k (1024 bytes), the room one log line may take");
    }
    line.rotation.maxBytes = *bytes;
  }
  if (maxFiles) {
    const std::optional<uint64_t> files = parseDecimal(*maxFiles);
    // Uses parseDecimal, so no suffix is accepted: "0", "1001" and "5k" are all rejected.
    if (!files || *files < 1 || *files > static_cast<uint64_t>(kMostRotatedFiles)) {
      return wrong("invalid " + std::string(kMaxFilesOption) + " \"" + *maxFiles +
                   "\": expected 1 to " + std::to_string(kMostRotatedFiles));
    }
    // The cast cannot overflow, since the value was bounded to 1000 above.
    line.rotation.maxFiles = static_cast<int>(*files);
  }
  // memoryLimit below is only overwritten when the option is given; otherwise the SandboxSettings
  // default stays.
  line.sandbox.enabled = !noSandbox;
  if (memoryLimit) {
    const std::optional<uint64_t> bytes =
        *memoryLimit == "0" ? std::optional<uint64_t>(0) : parseSize(*memoryLimit);
    if (!bytes) {
      return wrong("invalid " + std::string(kMemoryLimitOption) + " \"" + *memoryLimit +
                   "\": expected a number of bytes, optionally with k, M or G, or 0 for none");
    }
    line.sandbox.memoryLimit = *bytes;
  }
  return line;
}

// One line per form, each ending in a newline, so that helpText can append to it.
std::string usageText(const std::string& program) {
  return "Usage: " + program + " router <CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>\n" +
         "       " + program + " router [--log-max-size SIZE [--log-max-files N]] " +
         "[--no-sandbox] [--worker-memory-limit SIZE] " +
         "<CORE_ZMQ_URI> <WORKER_ZMQ_URI> <LOG_DIR>\n" +
         "       " + program + " <SESSION_ID> <WORKER_ZMQ_URI> <LOG_DIR>\n" +
         "       " + program + " --help | --version\n";
}

std::string helpText(const std::string& program) {
  return usageText(program) +
         "\n"
         "Router mode relays between the core (CORE_ZMQ_URI) and one worker process per\n"
         "session (WORKER_ZMQ_URI), logging to LOG_DIR/router.log. It refuses to start\n"
         "when a live process answers on one of its ipc endpoints, replaces socket files\n"
         "nobody answers on, and removes its socket files when it ends (STOP, SIGTERM,\n"
         "SIGINT or 16 s without PING).\n"
         "Worker mode serves one session; the router starts it.\n"
         "\n"
         "Options (router mode):\n"
         "  --log-max-size SIZE  rotate router.log before it grows past SIZE bytes\n"
         "                       (suffix k, M or G for KiB, MiB, GiB); off by default\n"
         "  --log-max-files N    rotated files kept, router.1.log to router.N.log\n"
         "                       (1 to 1000, default 5)\n"
         "  --no-sandbox         workers run unconfined (no Landlock, no system-call\n"
         "                       filter, no memory limit), and the router and its\n"
         "                       workers can dump core: for debugging only\n"
         "  --worker-memory-limit SIZE\n"
         "                       private memory each worker may hold (suffix k, M or G;\n"
         "                       0 for none; default " +
         std::to_string(sandbox::defaultMemoryLimit()) + " bytes); a worker that\n"
         "                       runs out ends with status 4\n"
         "  --help               this text\n"
         "  --version            the program's version\n"
         "\n"
         "Exit status: 0 after a normal end, 1 when the router or worker cannot start,\n"
         "2 for a wrong command line.\n";
}
