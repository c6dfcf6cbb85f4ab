// What the sandbox's parts throw when the kernel refuses a step that it
// claims to support: the worker then does not serve unconfined.
#ifndef SANDBOX_SANDBOX_ERROR_H
#define SANDBOX_SANDBOX_ERROR_H

#include <stdexcept>
#include <string>

namespace sandbox {

class SandboxError : public std::runtime_error {
 public:
  explicit SandboxError(const std::string& what) : std::runtime_error(what) {}
};

// "<what>: <strerror(error)>"
SandboxError systemError(const std::string& what, int error);

}  // namespace sandbox

#endif
