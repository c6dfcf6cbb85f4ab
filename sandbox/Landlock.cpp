/*
 * Builds a Landlock ruleset and enforces it through raw system calls, using the kernel's attribute
 * records declared locally. landlockAbi asks the kernel for its version. The constructor creates a
 * ruleset that handles every filesystem right that version knows, plus TCP bind and connect from
 * version 4 and scopes from version 6. The allow methods add path or port rules to that ruleset
 * descriptor, and enforce then restricts the calling thread. Each kernel refusal becomes a
 * SandboxError through systemError.
 */
#include "Landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SandboxError.h"

namespace sandbox {

SandboxError systemError(const std::string& what, int error) {
  return SandboxError(what + ": " + std::strerror(error));
}

namespace {

// The kernel's records and values (include/uapi/linux/landlock.h), spelled
// out here because Debian 12's headers know only the first versions.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // version 4
  uint64_t scoped;            // version 6
};
// Packed so the record is 12 bytes (8 + 4), as the kernel lays it out, rather than padded to 16.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};
struct NetPortAttr {
  uint64_t allowedAccess;
  uint64_t port;
};

constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

constexpr uint64_t kFsExecute = 1ull << 0;
constexpr uint64_t kFsWriteFile = 1ull << 1;
constexpr uint64_t kFsReadFile = 1ull << 2;
constexpr uint64_t kFsReadDir = 1ull << 3;
// Bits 4 to 12: removing and making directories, files, sockets, fifos,
// devices and links (version 1).
constexpr uint64_t kFsVersion1 = (1ull << 13) - 1;
constexpr uint64_t kFsRefer = 1ull << 13;     // version 2
constexpr uint64_t kFsTruncate = 1ull << 14;  // version 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;  // version 5

constexpr uint64_t kNetBindTcp = 1ull << 0;
constexpr uint64_t kNetConnectTcp = 1ull << 1;

constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

long createRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// The rights that apply to a single file rather than a directory's
// contents: a rule on a file may grant only these.
constexpr uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

}  // namespace

int landlockAbi() {
  const long abi = createRuleset(nullptr, 0, kCreateRulesetVersion);
  // A negative result means the kernel has no usable Landlock, so it maps to 0 and every "abi >=
  // n" test fails.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

LandlockRuleset::LandlockRuleset(int abi, bool abstractUnixTransport) : abi_(abi) {
  handledFs_ = kFsVersion1;
  if (abi >= 2) handledFs_ |= kFsRefer;
  if (abi >= 3) handledFs_ |= kFsTruncate;
  if (abi >= 5) handledFs_ |= kFsIoctlDev;
  RulesetAttr attr{};
  attr.handledAccessFs = handledFs_;
  // The size tells the kernel how much of the record to read: 8 bytes for versions 1 to 3, 16 with
  // the network field, 24 with scoped. An older kernel is never handed a field it does not know.
  size_t size = sizeof(attr.handledAccessFs);
  if (abi >= 4) {
    handledNet_ = kNetBindTcp | kNetConnectTcp;
    attr.handledAccessNet = handledNet_;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeSignal | (abstractUnixTransport ? 0 : kScopeAbstractUnixSocket);
    size = sizeof(attr);
  }
  const long fd = createRuleset(&attr, size, 0);
  if (fd < 0) throw systemError("landlock_create_ruleset", errno);
  fd_ = static_cast<int>(fd);
}

LandlockRuleset::~LandlockRuleset() {
  if (fd_ >= 0) close(fd_);
}

bool LandlockRuleset::addPathRule(const std::string& path, uint64_t access,
                                  unsigned requiredType) {
  // With O_PATH and O_NOFOLLOW, a final link opens as the link itself. Its type S_IFLNK never
  // matches, so the type check below refuses it.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != requiredType) {
    close(fd);
    return false;
  }
  // A rule on a non-directory may carry only file rights, so directory rights are dropped here.
  if (requiredType != S_IFDIR) access &= kFileRights;
  PathBeneathAttr rule{};
  // Rights this version does not handle are dropped so the kernel accepts the rule; for example,
  // kFsIoctlDev drops on version 3 and allowDevice still succeeds.
  rule.allowedAccess = access & handledFs_;
  rule.parentFd = fd;
  const long added = syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  close(fd);
  if (added != 0) throw systemError("landlock_add_rule " + path, error);
  return true;
}

bool LandlockRuleset::allowReadBeneath(const std::string& path) {
  // Not through a final link either: /lib and /lib64 are links on a merged
  // /usr, and their targets are granted by name.
  return addPathRule(path, kFsReadFile | kFsReadDir, S_IFDIR);
}

bool LandlockRuleset::allowReadFile(const std::string& path) {
  return addPathRule(path, kFsReadFile, S_IFREG);
}

bool LandlockRuleset::allowReadWriteFile(const std::string& path) {
  return addPathRule(path, kFsReadFile | kFsWriteFile, S_IFREG);
}

bool LandlockRuleset::allowDevice(const std::string& path) {
  return addPathRule(path, kFsReadFile | kFsWriteFile | kFsIoctlDev, S_IFCHR);
}

void LandlockRuleset::allowTcpConnect(uint16_t port) {
  // Below version 4 the ruleset handles no network rights, so TCP is unrestricted and no rule is
  // added.
  if (handledNet_ == 0) return;
  NetPortAttr rule{};
  rule.allowedAccess = kNetConnectTcp;
  rule.port = port;
  if (syscall(SYS_landlock_add_rule, fd_, kRuleNetPort, &rule, 0) != 0) {
    throw systemError("landlock_add_rule tcp port " + std::to_string(port), errno);
  }
}

void LandlockRuleset::enforce() {
  // Once this succeeds the restriction cannot be lifted; closing fd_ in the destructor does not
  // undo it.
  if (syscall(SYS_landlock_restrict_self, fd_, 0) != 0) {
    throw systemError("landlock_restrict_self", errno);
  }
}

}  // namespace sandbox
