#include "Frames.h"

std::string frameText(zframe_t* frame) {
  if (frame == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

std::string printable(const std::string& bytes) {
  if (bytes.empty()) return "<empty>";
  // Peers choose these bytes: only the first kShown go into a log line, so
  // that every line fits a rotated log's smallest size.
  constexpr size_t kShown = 64;
  const std::string shown = bytes.substr(0, kShown);
  const std::string rest =
      bytes.size() > kShown ? "...(" + std::to_string(bytes.size()) + " bytes)" : std::string();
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
