// The one rule for a transcoding session's id, and every name derived from
// it. The core picks the id; it arrives as the identity of the core's session
// socket, as the worker's first argument, and as the area's file name, so all
// of them must agree on which texts are ids.
#ifndef PROTOCOL_SESSION_ID_H
#define PROTOCOL_SESSION_ID_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class SessionId {
 public:
  // Accepts canonical decimal text ("0", or digits without a leading zero)
  // whose value plus one fits an int32 (the worker's identity is id + 1), and
  // not "1" (the identity of the core's control peer on the same socket).
  // Canonical form keeps the pairing with the worker identity one to one:
  // "7" and "007" would otherwise share the worker identity "8", and only
  // digits keep the area's path inside /dev/shm.
  // Returns nullopt for everything else, including the empty text.
  static std::optional<SessionId> parse(std::string_view text);

  const std::string& text() const { return text_; }
  int32_t value() const { return value_; }

  // Identity of the session's worker on the router's worker socket: id + 1
  // as decimal text.
  std::string workerIdentity() const;
  // The session's shared-memory area: "/dev/shm/" + id.
  std::string areaPath() const;
  // The worker's log file name inside the log directory: "worker_<id>.log".
  std::string workerLogName() const;

  bool operator==(const SessionId& other) const { return value_ == other.value_; }
  bool operator!=(const SessionId& other) const { return value_ != other.value_; }

 private:
  SessionId(std::string text, int32_t value) : text_(std::move(text)), value_(value) {}

  std::string text_;
  int32_t value_;
};

#endif
