// The worker's filesystem, network and scope confinement through Landlock:
// one ruleset, built from the few things a worker may still touch after its
// start-up, then enforced on the calling thread and every thread and process
// it starts afterwards (threads that exist already keep their freedom, so
// this is called while the process has one thread).
//
// Only the kernel's own interface is used (raw system calls, the records
// below spelled as the kernel defines them): Debian's headers stop at an
// older version of it.
#ifndef SANDBOX_LANDLOCK_H
#define SANDBOX_LANDLOCK_H

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// The Landlock version the running kernel offers: 0 when it has none (too
// old, or Landlock is not among its active security modules).
int landlockAbi();

class LandlockRuleset {
 public:
  // A ruleset that denies every filesystem access the kernel's version can
  // tell apart, every TCP bind and connect (version 4 and later), and, from
  // version 6, signals to processes outside the worker's own domain and
  // connections to abstract unix sockets outside it (unless
  // `abstractUnixTransport` says the worker's own transport is one).
  // Throws SandboxError when the kernel refuses it.
  LandlockRuleset(int abi, bool abstractUnixTransport);
  ~LandlockRuleset();
  LandlockRuleset(const LandlockRuleset&) = delete;
  LandlockRuleset& operator=(const LandlockRuleset&) = delete;

  // Reading (files and directory listings) beneath the directory `path`.
  // Returns false (nothing granted) when the path does not exist or is not
  // a directory; throws SandboxError when the kernel refuses the rule.
  bool allowReadBeneath(const std::string& path);
  // Reading the one regular file `path` (not through a link). Same returns.
  bool allowReadFile(const std::string& path);
  // Reading and writing the one regular file `path` (not through a link):
  // the session's own area. Same returns.
  bool allowReadWriteFile(const std::string& path);
  // Reading, writing and device ioctls on the one character device `path`
  // (GPU device nodes). Same returns.
  bool allowDevice(const std::string& path);
  // A TCP connection to `port` (a worker whose transport is TCP). Without
  // network support in the kernel's version TCP is not restricted anyway.
  void allowTcpConnect(uint16_t port);

  // Enforces the ruleset on the calling thread (and what it starts).
  // PR_SET_NO_NEW_PRIVS must be set already. Throws SandboxError.
  void enforce();

  int abi() const { return abi_; }

 private:
  bool addPathRule(const std::string& path, uint64_t access, unsigned requiredType);

  const int abi_;
  uint64_t handledFs_ = 0;
  uint64_t handledNet_ = 0;
  int fd_ = -1;  // owned
};

}  // namespace sandbox

#endif
