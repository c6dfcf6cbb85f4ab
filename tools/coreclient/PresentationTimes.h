// The presentation times of the access units a decoder still holds.
#ifndef TOOLS_CORECLIENT_PRESENTATION_TIMES_H
#define TOOLS_CORECLIENT_PRESENTATION_TIMES_H

#include <cstdint>
#include <map>
#include <optional>

namespace coreclient {

// A decoder takes access units in decode order and hands out pictures in
// presentation order, at most one per unit, so each picture's time is the
// earliest among the units sent and not yet matched with a picture. A
// decoder that carries each unit's time to its picture names it exactly,
// which also keeps the times right after a unit that never gave a picture
// (damaged input): its time just stays pending. Not thread-safe: one per
// decoding thread.
class PresentationTimes {
 public:
  struct Time {
    int64_t pts = 0;
    int64_t duration = 0;  // 0 when the input did not say
  };

  // An access unit with these times went to the decoder.
  void sent(int64_t pts, int64_t duration) { pending_.emplace(pts, duration); }

  // The times of the picture the decoder just gave, which are no longer
  // pending: those of `reported` when the decoder carries times and that
  // one is pending, else the earliest. nullopt when nothing is pending.
  std::optional<Time> take(std::optional<int64_t> reported) {
    if (pending_.empty()) return std::nullopt;
    auto match = reported ? pending_.find(*reported) : pending_.end();
    if (match == pending_.end()) match = pending_.begin();
    const Time time{match->first, match->second};
    pending_.erase(match);
    return time;
  }

  size_t pending() const { return pending_.size(); }

 private:
  std::multimap<int64_t, int64_t> pending_;  // pts -> duration
};

}  // namespace coreclient

#endif
