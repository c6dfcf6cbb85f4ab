// The router's and the workers' log files. A log directory may be one other
// users can write (a directory under /tmp), so a log file is never opened
// through a symbolic link planted under its name: the process would truncate
// and overwrite the link's target with its own rights.
#ifndef ROUTER_LOG_FILE_H
#define ROUTER_LOG_FILE_H

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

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
std::shared_ptr<spdlog::logger> openLogFile(const std::string& name, const std::string& path);

#endif
