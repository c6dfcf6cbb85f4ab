// Core client: the core's control identity towards a router (PING, STOP,
// any command word), the Pinger that keeps a router alive, and the status
// reports PING brings.
#ifndef TOOLS_CORECLIENT_CONTROL_PEER_H
#define TOOLS_CORECLIENT_CONTROL_PEER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZmqHandles.h"
#include "message.pb.h"

namespace coreclient {

// The answer to one PING.
struct PingAnswer {
  bool hasReport = false;  // false during the router's first status period
  StatusReportMessage report;
};

// The core's control identity "1". Thread-safe: PING and STOP may come from
// different threads.
class ControlPeer {
 public:
  explicit ControlPeer(const std::string& coreEndpoint);
  ~ControlPeer();
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  // Sends PING and waits for PONG. nullopt on time-out or a malformed answer.
  // Other answers that arrive meanwhile (late ones to earlier commands that
  // timed out) are dropped.
  std::optional<PingAnswer> ping(std::chrono::milliseconds timeout);
  // Sends STOP; true when the router answered "OK" within `timeout` (a late
  // PONG to an earlier PING is not taken for the answer).
  bool stop(std::chrono::milliseconds timeout);
  // Sends any command word; the frames after the delimiter of the answer.
  std::optional<std::vector<std::string>> command(const std::string& word,
                                                  std::chrono::milliseconds timeout);
  // Sends `frames` as they stand (the delimiter is not added) and returns the
  // answer's frames as they stand; for probing the router with odd frames.
  std::optional<std::vector<std::string>> exchange(const std::vector<std::string>& frames,
                                                   std::chrono::milliseconds timeout);

 private:
  // Sends `word` and waits for an answer whose first frame after the
  // delimiter is `answer`, dropping any other; the frames after the
  // delimiter, or nullopt at the time-out.
  std::optional<std::vector<std::string>> expect(const std::string& word,
                                                 const std::string& answer,
                                                 std::chrono::milliseconds timeout);
  // exchange with mutex_ held.
  std::optional<std::vector<std::string>> exchangeLocked(const std::vector<std::string>& frames,
                                                         std::chrono::milliseconds timeout);

  std::mutex mutex_;
  ZsockPtr socket_;  // guarded by mutex_
};

// Pings the router every `period` on its own thread, so that the router's
// time-out never fires while the client lives, and keeps the latest report.
class Pinger {
 public:
  Pinger(ControlPeer& control, std::chrono::milliseconds period);
  ~Pinger();  // stops and joins
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  std::optional<StatusReportMessage> lastReport();
  int failures();  // pings that got no answer

 private:
  void run();

  ControlPeer& control_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;                 // guards everything below
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<StatusReportMessage> lastReport_;
  int failures_ = 0;
  std::thread thread_;               // started last
};

// A compact, human-readable rendering of a status report.
std::string formatStatusReport(const StatusReportMessage& report);

}  // namespace coreclient

#endif
