/*
 * Sessions whose decode or encode open asked for debug are marked. When a worker ends, its log is
 * deleted only if its session is unmarked and it ended cleanly. The mark set is the only state,
 * and each worker end clears that session's mark.
 */
#include "WorkerLogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ChildStatus.h"
#include "Frames.h"
#include "SessionId.h"
#include "message.pb.h"

namespace {

// Only an open carries the flag; decode is checked before encode, and any other message yields
// false.
bool asksForDebug(const TranscoderMessage& message) {
  if (message.has_decode() && message.decode().has_open()) return message.decode().open().debug();
  if (message.has_encode() && message.encode().has_open()) return message.encode().open().debug();
  return false;
}

}  // namespace

WorkerLogs::WorkerLogs(std::string logDir) : logDir_(std::move(logDir)) {}

void WorkerLogs::noteCoreMessage(const std::string& sessionId, zmsg_t* message) {
  if (!SessionId::parse(sessionId)) return;
  // The message's cursor is free to move: its readers start with zmsg_first.
  zframe_t* payload = sessionPayload(message);
  if (payload == nullptr) return;
  TranscoderMessage parsed;
  if (!parsed.ParseFromArray(zframe_data(payload), static_cast<int>(zframe_size(payload)))) return;
  if (asksForDebug(parsed)) keep_.insert(sessionId);
}

bool WorkerLogs::onWorkerEnded(const std::string& sessionId, int status) {
  // The mark is erased before any early return, so it never carries over to the session's next
  // worker.
  const bool debug = keep_.erase(sessionId) > 0;
  const auto id = SessionId::parse(sessionId);
  if (debug || !endedCleanly(status) || !id) return false;
  const std::string path = logDir_ + "/" + id->workerLogName();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  return unlink(path.c_str()) == 0;
}
