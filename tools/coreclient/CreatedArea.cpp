/*
 * Creates a session's shared-memory area under a checked session id and removes the area's file
 * when its owning pointer releases it. The deleter reads the session back from the area's file
 * name.
 */
#include "CreatedArea.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace coreclient {

namespace {

// The session an area belongs to, from its file name.
std::optional<SessionId> areaSession(const ShmArea& area) {
  return SessionId::parse(std::filesystem::path(area.path()).filename().string());
}

}  // namespace

void RemoveAreaFile::operator()(ShmArea* area) const {
  const std::optional<SessionId> id = areaSession(*area);
  // Unlinks only while the name still refers to this area's file, so an area made later under the
  // same id survives.
  if (id) ShmArea::unlinkIfSame(*id, area->fileId());
  delete area;
}

CreatedArea createArea(const std::string& sessionId, size_t size) {
  const std::optional<SessionId> id = SessionId::parse(sessionId);
  if (!id) {
    throw std::runtime_error("can not create an area for \"" + sessionId + "\": not a session id");
  }
  std::string error;
  CreatedArea area(ShmArea::create(*id, &error, static_cast<int64_t>(size)).release());
  if (area) return area;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under the name also counts as in use.
  if (::lstat(id->areaPath().c_str(), &st) == 0) {
    throw std::runtime_error("session " + id->text() + " is in use: " + id->areaPath() +
                             " exists (a transcode running on it, or left by one that was "
                             "killed); choose another session id");
  }
  throw std::runtime_error(error);
}

}  // namespace coreclient
