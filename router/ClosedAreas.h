// The shared-memory areas of sessions the router saw close. The core creates
// a session's area and does not remove it; the router notes which file the
// area was when the session was routed and removes that very file once the
// session has closed. Socket-free; used by the router thread only.
#ifndef ROUTER_CLOSED_AREAS_H
#define ROUTER_CLOSED_AREAS_H

#include <optional>
#include <string>

#include "ShmArea.h"

namespace spdlog {
class logger;
}

// The file now holding the area of session `sessionId`; null when the id is
// not a session id or there is no such file.
std::optional<ShmArea::FileId> identifyArea(const std::string& sessionId);

// Removes the area of closed session `sessionId` if it still is `file`: one
// the core has made under the id since (its next session) stays. Nothing
// happens for a null `file` or an invalid id; a failure is logged as a
// warning.
void removeClosedArea(spdlog::logger& logger, const std::string& sessionId,
                      const std::optional<ShmArea::FileId>& file);

#endif
