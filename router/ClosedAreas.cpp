/*
 * Records, per session id, which file held the session's area, and later unlinks it through
 * ShmArea only if it is still that file. An id that SessionId cannot parse gives no file and no
 * removal; a failed unlink is logged with errno's text.
 */
#include "ClosedAreas.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include "SessionId.h"

std::optional<ShmArea::FileId> identifyArea(const std::string& sessionId) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  return id ? ShmArea::identify(*id) : std::nullopt;
}

void removeClosedArea(spdlog::logger& logger, const std::string& sessionId,
                      const std::optional<ShmArea::FileId>& file) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  if (!file || !id) return;
  if (!ShmArea::unlinkIfSame(*id, *file)) {
    logger.warn("Can not remove the area of closed session {0}: {1}", sessionId,
                std::strerror(errno));
  }
}
