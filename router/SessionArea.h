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
  // Notes which file the area is now (ShmArea::identify), so that the end
  // of the session removes that one even if no open ever maps it.
  explicit SessionArea(SessionId id) : id_(std::move(id)), file_(ShmArea::identify(id_)) {}
  SessionArea(const SessionArea&) = delete;
  SessionArea& operator=(const SessionArea&) = delete;

  const SessionId& id() const { return id_; }

  // The session's mapping. The first call that succeeds maps the existing
  // area (ShmArea::openExisting) and later calls hand out the same one. On
  // refusal: null, the reason in `*error` ("Shared memory failed: <path>
  // <reason>"), the console line "cons: " + that reason on standard error;
  // the next call tries again (the core may create the area late).
  std::shared_ptr<ShmArea> acquire(std::string* error);

  // Empty while the mapped area still holds all its bytes (or nothing is
  // mapped yet); otherwise "Shared memory failed: <path> was truncated to
  // <n> bytes". Checked before every request that touches the area: the
  // core (or anyone owning the file) can shorten it at any time, and an
  // access past its end would end the worker with SIGBUS.
  std::string sizeRefusal() const;

  // Drops the session's hold on the mapping; it is unmapped once the codecs
  // that share it are gone too.
  void release() { area_.reset(); }

  // Removes the session's area file (the end of the session): the file
  // mapped, else the one found at construction; never a newer file the core
  // has made under the same name since (the id reused), and nothing when
  // neither exists.
  void remove() const {
    if (file_) ShmArea::unlinkIfSame(id_, *file_);
  }

 private:
  const SessionId id_;
  std::shared_ptr<ShmArea> area_;
  std::optional<ShmArea::FileId> file_;  // the session's area file, once known
};

#endif
