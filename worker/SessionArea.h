// The shared-memory area of the worker's session: mapped once, at the first
// open that needs it, and lent to the session's decoder and encoder alike.
#ifndef ROUTER_SESSION_AREA_H
#define ROUTER_SESSION_AREA_H

#include <memory>
#include <optional>
#include <string>

#include "SessionId.h"
#include "ShmArea.h"

class SessionArea {
 public:
  // Maps nothing yet; the worker never removes the area file (the router
  // does, after the session's close).
  explicit SessionArea(SessionId id) : id_(std::move(id)) {}
  SessionArea(const SessionArea&) = delete;
  SessionArea& operator=(const SessionArea&) = delete;

  const SessionId& id() const { return id_; }

  // The session's mapping. The first call that succeeds maps the existing
  // area (ShmArea::openExisting) and later calls hand out the same one. On
  // refusal: null, the reason in `*error` ("Shared memory failed: <path>
  // <reason>"), the console line "cons: " + that reason on standard error;
  // the next call tries again (the core may create the area late).
  std::shared_ptr<ShmArea> acquire(std::string* error);

  // Empty while the mapped area still holds all its bytes and is still the
  // file under the session's name (or nothing is mapped yet); otherwise
  // "Shared memory failed: <path> was truncated to <n> bytes", "... was
  // replaced by another file" or "... was removed". Checked before every
  // request that touches the area: the core (or anyone owning the file) can
  // shorten it at any time, and an access past its end would end the worker
  // with SIGBUS; a file replaced under the name would leave the worker on
  // stale bytes. A replaced area stays refused for the rest of the session.
  std::string sizeRefusal() const;

  // Drops the session's hold on the mapping; it is unmapped once the codecs
  // that share it are gone too.
  void release() { area_.reset(); }

 private:
  const SessionId id_;
  std::shared_ptr<ShmArea> area_;
};

#endif
