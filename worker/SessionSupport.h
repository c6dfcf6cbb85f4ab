// What the worker's decode and encode sessions share: what a sub-request asks
// of the worker besides its reply, and the checks every request passes before
// it reaches a codec.
#ifndef ROUTER_SESSION_SUPPORT_H
#define ROUTER_SESSION_SUPPORT_H

#include <cstdint>
#include <optional>
#include <string>

#include "media_limits.h"

// Returned by DecodeSession::handle and EncodeSession::handle; the worker
// acts on it after the sub-request has been answered.
struct SessionOutcome {
  // A close: the worker ends after sending this reply.
  bool closeRequested = false;
  // Set by an open (whether it succeeded or not): whole-message logging on
  // or off from the next log line on.
  std::optional<bool> debug;

  static SessionOutcome close() {
    SessionOutcome outcome;
    outcome.closeRequested = true;
    return outcome;
  }
  static SessionOutcome open(bool debug) {
    SessionOutcome outcome;
    outcome.debug = debug;
    return outcome;
  }
};

// Empty when `size` bytes at `offset` lie inside the session's area of
// `areaSize` bytes (and size is positive); otherwise "<what> out of bounds:
// ..." saying why.
inline std::string areaRangeRefusal(const char* what, int64_t offset, int64_t size,
                                    int64_t areaSize) {
  if (offset >= 0 && size > 0 && offset + size <= areaSize) return std::string();
  return std::string(what) + " out of bounds: offset " + std::to_string(offset) + " size " +
         std::to_string(size) + " in an area of " + std::to_string(areaSize) + " bytes";
}

// Empty when width x height is a picture size every layer accepts; otherwise
// "<what> <width>x<height>".
inline std::string pictureSizeRefusal(const char* what, int width, int height) {
  if (media::validPictureSize(width, height)) return std::string();
  return std::string(what) + " " + std::to_string(width) + "x" + std::to_string(height);
}

// A resolution request: `codec`'s setResolution when the size is one every
// layer accepts (success), otherwise a refusal in `reply`.
template <class Codec, class Reply>
void setResolution(Codec* codec, int width, int height, Reply* reply) {
  const std::string refusal = pictureSizeRefusal("Invalid resolution", width, height);
  if (!refusal.empty()) {
    reply->set_message(refusal);
    return;
  }
  codec->setResolution(width, height);
  reply->set_success(true);
}

#endif
