// The router's and the workers' log files. A log directory may be one other
// users can write (a directory under /tmp), so a log file is never opened
// through a symbolic link planted under its name: the process would truncate
// and overwrite the link's target with its own rights.
#ifndef ROUTER_LOG_FILE_H
#define ROUTER_LOG_FILE_H

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

// Size-capped rotation of a log file; off when maxBytes is 0.
struct LogRotation {
  uint64_t maxBytes = 0;  // the file is rotated before a line would take it past this
  int maxFiles = 5;       // rotated files kept beside the live one (1 to 1000)
};

// Creates every missing directory of `dir` ("a/b/c": a, a/b, a/b/c), each
// with `mode` before the umask; existing ones are left as they are. Errors
// are not reported: opening a file in the directory reports them.
void createDirectories(const std::string& dir, unsigned mode);

// A logger named `name` (not registered with spdlog) writing to `path`,
// which is created or truncated, mode 0640 before the umask; missing parent
// directories are created (mode 0755 before the umask). Every line reaches
// the file with one write(2) as it is logged, so nothing waits in a buffer:
// a process killed at any moment (kill -9, a crash) has logged all it said,
// and a child forked afterwards inherits no unwritten lines. The file is
// opened for appending, so another writer of the same file (a child that
// failed to execute) never overwrites lines.
//
// Throws std::runtime_error "Failed opening file <path> for writing: <reason>"
// when the file cannot be opened, in particular when `path` is a symbolic
// link (ELOOP; the link's target is left untouched) or anything but a
// regular file.
//
// With `rotation` on, spdlog's rotating sink writes the file instead: a
// non-empty file found at start is first rotated away (so the run still
// begins with an empty file and the previous run's log is kept as
// "<stem>.1<ext>"), and whenever a line would take the file past maxBytes,
// "<stem>.<i><ext>" becomes "<stem>.<i+1><ext>" (the oldest beyond maxFiles
// is dropped) and a new file begins. Each line is flushed as it is logged.
// The file is never opened through a link there either. At start, a link
// or anything but a regular file under the name is refused as above. At a
// rotation the new file is first created by this code (mode 0640, without
// following a link; an entry planted under the emptied name is removed,
// never its target), and the sink's own open must then name that same file,
// or its descriptor is pointed at /dev/null (lines are lost until the next
// rotation, and one line says so on standard error) rather than written
// elsewhere. A link swapped in between those two opens needs the right to
// remove the router's own new file, so it cannot happen in a sticky
// directory such as /tmp; in a directory others can write without the
// sticky bit the rotation's reopen could truncate such a link's target
// before it is detected: do not turn rotation on there.
std::shared_ptr<spdlog::logger> openLogFile(const std::string& name, const std::string& path,
                                            const LogRotation& rotation = LogRotation());

#endif
