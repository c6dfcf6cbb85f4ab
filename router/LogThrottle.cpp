/*
 * admit lets one event per interval through and counts the rest; takeHeldBack reports that count
 * later.
 */
#include "LogThrottle.h"

bool LogThrottle::admit(Clock::time_point now, long* heldBack) {
  // The first event always passes.
  if (written_ && now - lastLine_ < interval_) {
    ++heldBack_;
    return false;
  }
  *heldBack = heldBack_;
  heldBack_ = 0;
  written_ = true;
  lastLine_ = now;
  return true;
}

long LogThrottle::takeHeldBack(Clock::time_point now) {
  if (heldBack_ == 0 || now - lastLine_ < interval_) return 0;
  const long count = heldBack_;
  heldBack_ = 0;
  lastLine_ = now;
  return count;
}
