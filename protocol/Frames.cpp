/*
 * Builds the frame layouts on czmq messages and reads them back. Every builder goes through
 * messageOf, and every reader walks frames with zmsg_first and zmsg_next, which moves the
 * message's cursor; the string-vector forms build a real message and reuse these readers.
 */
#include "Frames.h"

ZmsgPtr sessionMessage(const std::string& payload) {
  return messageOf({std::string(), payload});
}

zframe_t* sessionPayload(zmsg_t* frames) {
  zframe_t* delimiter = zmsg_first(frames);
  // An empty first frame is the REQ delimiter; a message holding only the delimiter gets null from
  // zmsg_next and so counts as no payload.
  if (delimiter == nullptr || zframe_size(delimiter) != 0) return nullptr;
  return zmsg_next(frames);
}

ZmsgPtr workerHello(const std::string& sessionId) {
  return messageOf({std::string(), sessionId});
}

std::optional<std::string> helloSessionId(zmsg_t* frames) {
  if (zmsg_first(frames) == nullptr) return std::nullopt;
  zframe_t* sessionId = zmsg_next(frames);
  if (sessionId == nullptr) return std::nullopt;
  return frameText(sessionId);
}

ZmsgPtr emptyAnswer() { return sessionMessage(std::string()); }

std::vector<std::string> sessionFrames(const std::string& payload) {
  return frameTexts(sessionMessage(payload).get());
}

std::optional<std::string> sessionPayload(const std::vector<std::string>& frames) {
  const ZmsgPtr message = messageOf(frames);
  zframe_t* payload = sessionPayload(message.get());
  if (payload == nullptr) return std::nullopt;
  return frameText(payload);
}

std::string frameText(zframe_t* frame) {
  if (frame == nullptr) return std::string();
  // The bytes are copied, so the string outlives the frame and may hold zero bytes.
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

std::vector<std::string> frameTexts(zmsg_t* message) {
  std::vector<std::string> frames;
  for (zframe_t* f = zmsg_first(message); f != nullptr; f = zmsg_next(message)) {
    frames.push_back(frameText(f));
  }
  return frames;
}

ZmsgPtr messageOf(const std::vector<std::string>& frames) {
  ZmsgPtr message(zmsg_new());
  // A zero-length string becomes a zero-byte frame, which is how every builder here adds the
  // delimiter.
  for (const std::string& f : frames) zmsg_addmem(message.get(), f.data(), f.size());
  return message;
}

std::string printable(const std::string& bytes) {
  if (bytes.empty()) return "<empty>";
  // Peers choose these bytes: only the first kShown go into a log line, so
  // that every line fits a rotated log's smallest size.
  constexpr size_t kShown = 64;
  const std::string shown = bytes.substr(0, kShown);
  const std::string rest =
      bytes.size() > kShown ? "...(" + std::to_string(bytes.size()) + " bytes)" : std::string();
  // A single byte outside 0x20 to 0x7e turns the whole shown part into hex: "ab\x01" gives
  // "0x616201".
  for (unsigned char c : shown) {
    if (c < 0x20 || c > 0x7e) {
      static const char kDigits[] = "0123456789abcdef";
      std::string hex = "0x";
      for (unsigned char b : shown) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
      }
      return hex + rest;
    }
  }
  return shown + rest;
}
