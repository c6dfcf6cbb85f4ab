// Helpers for the router tests: process-table queries, bounded waiting and
// small scripts that stand in for the program a router starts.
#ifndef TESTS_ROUTER_ROUTER_TEST_SUPPORT_H
#define TESTS_ROUTER_ROUTER_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace routertest {

// Process ids whose parent is `parent`, ascending (from /proc).
std::vector<int> childrenOf(pid_t parent);

// True while `pid` names a process (a zombie counts as one).
bool processExists(pid_t pid);

// Scheduling state letter of `pid`, or 0 when it cannot be read.
char processState(pid_t pid);

// True when `pid` exists and every one of its threads is stopped. A stop
// signal does not stop a process at once: each thread stops when it is next
// scheduled, and until then the others may go on running.
bool allThreadsStopped(pid_t pid);

// Bytes received and not yet read in the sockets that `pid` holds, or -1
// when they cannot be counted. `pid` must be a descendant of this process
// (its descriptors are borrowed to ask).
long unreadSocketBytes(pid_t pid);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Writes an executable shell script.
std::string writeScript(const std::string& path, const std::string& body);

// A block of `count` consecutive session ids unused by other test programs
// running at the same time.
std::vector<std::string> sessionIds(int count);

// Lines of a file; empty when missing.
std::vector<std::string> readLines(const std::string& path);

// One line of a log in the logger's layout
// "[date time] [basic_logger] [level] message".
struct LogEntry {
  std::string level;  // "info", "warning", "error", ...
  std::string message;
};

// The lines of a log in that layout, in file order (other lines skipped).
std::vector<LogEntry> logEntries(const std::string& logPath);

// The messages of logEntries, whatever their level.
std::vector<std::string> logMessages(const std::string& logPath);

}  // namespace routertest

#endif
