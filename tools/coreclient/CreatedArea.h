// Core client: the session areas the core creates under /dev/shm.
#ifndef TOOLS_CORECLIENT_CREATED_AREA_H
#define TOOLS_CORECLIENT_CREATED_AREA_H

#include <cstddef>
#include <memory>
#include <string>

#include "ShmArea.h"

namespace coreclient {

// Size of a session's shared-memory area as the protocol has it; an area
// may be larger (an extension the workers of this system map whole), for
// pictures that do not fit this one (see sessionAreaSizes).
constexpr size_t kAreaSize = static_cast<size_t>(ShmArea::kSize);

// A session's area as the core holds it: created by createArea, and on
// release its file is removed, while the name still stands for it (the
// router removes it too when its session ends, and the id may have a new
// area by then), before it is unmapped.
struct RemoveAreaFile {
  void operator()(ShmArea* area) const;
};
using CreatedArea = std::unique_ptr<ShmArea, RemoveAreaFile>;

// Creates "/dev/shm/<id>" of `size` zero bytes (kAreaSize or more), mode
// 0600, and maps it (ShmArea::create). Throws std::runtime_error when `sessionId` is not a
// session id (SessionId::parse), when anything already lies under the name
// ("session <id> is in use: ..."; nothing is truncated or followed), or when
// the area cannot be created, sized or mapped.
CreatedArea createArea(const std::string& sessionId, size_t size = kAreaSize);

}  // namespace coreclient

#endif
