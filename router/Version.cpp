/*
 * Builds the version line from build-time macros; the git revision is appended only when that
 * macro is non-empty.
 */
#include "Version.h"

#include "BuildInfo.h"

std::string versionLine() {
  std::string line = "transcoder " TRANSCODER_VERSION;
  const std::string revision = TRANSCODER_GIT_REVISION;
  if (!revision.empty()) line += " (git " + revision + ")";
  return line;
}
