/*
 * frameText copies a frame's bytes (empty for null); printable returns text unchanged or, if
 * needed, hexed.
 */
#include "Frames.h"

std::string frameText(zframe_t* frame) {
  if (frame == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

std::string printable(const std::string& bytes) {
  if (bytes.empty()) return "<empty>";
  for (unsigned char c : bytes) {
    // One byte outside printable ASCII hexes the whole string: "a\n" gives "0x610a".
    if (c < 0x20 || c > 0x7e) {
      static const char kDigits[] = "0123456789abcdef";
      std::string hex = "0x";
      for (unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
      }
      return hex;
    }
  }
  return bytes;
}
