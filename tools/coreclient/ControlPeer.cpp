/*
 * Speaks for control identity "1" over one dealer socket, and keeps a router pinged from a
 * background thread. Each exchange runs under mutex_: exchangeLocked first drops any answers
 * already waiting, then sends the frames and waits for one reply. command and expect put an empty
 * delimiter frame before the word; expect keeps reading until the awaited reply word arrives or
 * one shared deadline passes, and ping and stop are built on it. Pinger calls ping in a loop,
 * counting failures and keeping the last status report, which formatStatusReport renders as text.
 */
#include "ControlPeer.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#include "SocketFrames.h"

namespace coreclient {

// The router sees identity "1" as the control peer; newDealer throws when the socket can not be
// made or connected.
ControlPeer::ControlPeer(const std::string& coreEndpoint)
    : socket_(newDealer("1", coreEndpoint)) {}

ControlPeer::~ControlPeer() = default;

std::optional<std::vector<std::string>> ControlPeer::exchange(
    const std::vector<std::string>& frames, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchangeLocked(frames, timeout);
}

std::optional<std::vector<std::string>> ControlPeer::exchangeLocked(
    const std::vector<std::string>& frames, std::chrono::milliseconds timeout) {
  // A late answer to an earlier command that timed out must not be taken
  // for this one's.
  while (waitReadable(socket_.get(), std::chrono::milliseconds(0))) {
    // Each waiting message is read and thrown away; the zero time-out means only what has already
    // arrived is drained.
    receiveFrames(socket_.get(), std::chrono::milliseconds(0));
  }
  if (!sendFrames(socket_.get(), frames)) return std::nullopt;
  // nullopt when nothing arrives within `timeout`; a failed send also gives nullopt, without
  // waiting.
  return receiveFrames(socket_.get(), timeout);
}

std::optional<std::vector<std::string>> ControlPeer::command(const std::string& word,
                                                             std::chrono::milliseconds timeout) {
  auto frames = exchange({std::string(), word}, timeout);
  // The answer must start with the empty delimiter frame; an answer without one, or a message with
  // no frames, counts as no answer.
  if (!frames || frames->empty() || !(*frames)[0].empty()) return std::nullopt;
  frames->erase(frames->begin());
  return frames;
}

std::optional<std::vector<std::string>> ControlPeer::expect(const std::string& word,
                                                            const std::string& answer,
                                                            std::chrono::milliseconds timeout) {
  // The lock is held for the whole wait, so another thread's command can neither send nor take an
  // answer until this one ends.
  std::lock_guard<std::mutex> lock(mutex_);
  // One deadline covers the whole call: every unrelated answer read below shortens the wait that
  // is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto frames = exchangeLocked({std::string(), word}, timeout);
  // An answer to an earlier command may still arrive after this one was
  // sent (a PING that timed out while the router was starting is answered
  // all the same): it is not this command's.
  while (frames && !(frames->size() >= 2 && (*frames)[0].empty() && (*frames)[1] == answer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Example: with a 2000 ms time-out and a stray answer read at 1500 ms, the next read waits at
    // most about 500 ms.
    if (left.count() <= 0) return std::nullopt;
    frames = receiveFrames(socket_.get(), left);
  }
  // A time-out on the first read or on any later one ends the call here.
  if (!frames) return std::nullopt;
  // Drops the delimiter, so frames[0] is `answer` for the caller.
  frames->erase(frames->begin());
  return frames;
}

std::optional<PingAnswer> ControlPeer::ping(std::chrono::milliseconds timeout) {
  auto frames = expect("PING", "PONG", timeout);
  if (!frames) return std::nullopt;
  PingAnswer answer;
  // PONG alone is a valid answer without a report. A second frame that does not parse as a
  // StatusReportMessage fails the whole ping, and any frames after the second are ignored.
  if (frames->size() >= 2) {
    if (!answer.report.ParseFromString((*frames)[1])) return std::nullopt;
    answer.hasReport = true;
  }
  return answer;
}

bool ControlPeer::stop(std::chrono::milliseconds timeout) {
  return expect("STOP", "OK", timeout).has_value();
}

// thread_ is declared last, so every other member is initialized before run starts on the new
// thread.
Pinger::Pinger(ControlPeer& control, std::chrono::milliseconds period)
    : control_(control), period_(period), thread_(&Pinger::run, this) {}

Pinger::~Pinger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the lock, so run can not miss it between checking it and starting to
    // wait.
    stop_ = true;
  }
  wake_.notify_all();
  // The join can take as long as a ping already in flight, up to its 2000 ms time-out.
  if (thread_.joinable()) thread_.join();
}

std::optional<StatusReportMessage> Pinger::lastReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastReport_;
}

int Pinger::failures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void Pinger::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The lock is released while pinging, so lastReport, failures and the destructor are not held
    // up by a slow router.
    lock.unlock();
    std::optional<PingAnswer> answer;
    try {
      // An exception from the ping counts as a failure, the same as a time-out, and does not end
      // the thread.
      answer = control_.ping(std::chrono::milliseconds(2000));
    } catch (const std::exception&) {
    }
    lock.lock();
    if (!answer) {
      // failures_ only grows; a later answer does not reset it.
      ++failures_;
    } else if (answer->hasReport) {
      // A PONG without a report leaves the previous report in place.
      lastReport_ = answer->report;
    }
    // Waits one period, or less when the destructor sets stop_ and notifies; the predicate absorbs
    // spurious wake-ups. The period starts after the ping, so the gap between pings is the ping's
    // time plus `period`.
    wake_.wait_for(lock, period_, [this] { return stop_; });
  }
}

std::string formatStatusReport(const StatusReportMessage& report) {
  std::ostringstream out;
  auto line = [&out](const ProcessStatus& s) {
    char buffer[160];
    // snprintf cuts a line longer than the 160-byte buffer short rather than overrunning it; vsize
    // is cast to unsigned to match %u.
    std::snprintf(buffer, sizeof(buffer), "  %-12s pid %-7d %-12s cpu %6.2f%%  rss %8d pages  vsize %11u\n",
                  s.id().c_str(), s.pid(), ProcessStateEnum_Name(s.state()).c_str(), s.cpu(),
                  s.rss(), static_cast<unsigned>(s.vsize()));
    out << buffer;
  };
  // The report's time is seconds since the epoch; shown as UTC.
  const time_t when = static_cast<time_t>(report.timestamp());
  struct tm utc {};
  char stamp[32] = "?";
  // When gmtime_r can not convert the time, the stamp stays "?".
  if (gmtime_r(&when, &utc) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S UTC", &utc);
  out << "router status at " << stamp << " (router pid " << report.selfpid()
      << ", " << report.forklist_size() << " worker(s) counted)\n";
  // The router's own line comes first, then one line per worker in report order.
  line(report.routerstatus());
  for (const auto& worker : report.workersstatus()) line(worker);
  return out.str();
}

}  // namespace coreclient
