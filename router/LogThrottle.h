// Lets one log line through per interval for an event that peers can repeat
// at will (a refused connection), and counts the rest, so that a flood grows
// the log by one line per interval instead of one per event. Socket-free,
// the clock given by the caller; used by one thread.
#ifndef ROUTER_LOG_THROTTLE_H
#define ROUTER_LOG_THROTTLE_H

#include <chrono>

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // An event at `now`. True when its line is to be written; `*heldBack` is
  // then the number of events whose lines were held back since the last
  // line written (0 for none). False: the event is counted instead.
  bool admit(Clock::time_point now, long* heldBack);

  // The events held back once an interval has passed since the last line
  // (their count, which is then cleared), so that the end of a burst is
  // reported too; 0 otherwise.
  long takeHeldBack(Clock::time_point now);

 private:
  const Clock::duration interval_;
  bool written_ = false;  // a line was written at lastLine_
  Clock::time_point lastLine_{};
  long heldBack_ = 0;
};

#endif
