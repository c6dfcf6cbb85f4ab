/*
 * Issues and checks per-session worker secrets. issue fills 32 bytes from getrandom, hex-encodes
 * them into a 64-character secret and stores it under the session id, replacing any earlier one.
 * accepts compares a presented password with the stored secret in time that does not depend on
 * where they differ.
 */
#include "WorkerCredentials.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

std::string WorkerCredentials::issue(const std::string& sessionId) {
  unsigned char bytes[32];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    // A call interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    // getrandom may return fewer bytes than asked for, so the loop continues until all 32 are
    // filled.
    filled += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : bytes) {
    // Each byte becomes two digits, high nibble first: 0xa7 gives "a7".
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 15]);
  }
  secrets_[sessionId] = secret;
  return secret;
}

bool WorkerCredentials::accepts(const std::string& user, const std::string& password) const {
  const auto found = secrets_.find(user);
  if (found == secrets_.end()) return false;
  const std::string& secret = found->second;
  // Every secret has the same length; the comparison does not stop at the
  // first difference, so its time tells nothing about a guess.
  if (password.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    // Differences are ORed together, so any differing position leaves a non-zero result without
    // ending the loop early.
    difference |= static_cast<unsigned char>(password[i] ^ secret[i]);
  }
  return difference == 0;
}
