#include "util.h"

#include <cstdlib>
#include <cstring>

namespace util {

std::string random_string(size_t length) {
  static const char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out.push_back(kAlphabet[rand() % 62]);
  return out;
}

void NV12_YUV420P(const unsigned char* src, unsigned char* dst, int width, int height) {
  const int n = width * height;
  if (n <= 0) return;
  // Luma through unchanged; the interleaved chroma after it is split below.
  std::memcpy(dst, src, static_cast<size_t>(n));
  unsigned char* u = dst + n;
  unsigned char* v = dst + n + n / 4;
  const unsigned char* uv = src + n;
  for (int i = 0; i < n / 2; ++i) {
    if ((i & 1) == 0) {
      *u++ = uv[i];
    } else {
      *v++ = uv[i];
    }
  }
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<unsigned char> hexToBytes(const std::string& text) {
  // Base-16 digits only: the first character that is not one ends the pair's
  // number. (strtol would also take a leading blank or sign, so "-1" would
  // come out as 0xff.)
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2 + 1);
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2 && j < text.size(); ++j) {
      const int d = hexDigit(text[j]);
      if (d < 0) break;
      value = value * 16 + d;
    }
    bytes.push_back(static_cast<unsigned char>(value));
  }
  return bytes;
}

std::string hexStr(unsigned char* data, int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  if (data == nullptr || size <= 0) return out;
  out.reserve(static_cast<size_t>(size) * 2);
  for (int i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace util
