// Small helpers compiled with the codec library.
#ifndef CODEC_UTIL_H
#define CODEC_UTIL_H

#include <string>
#include <vector>

namespace util {

// `length` characters drawn with rand() % 62 from [0-9A-Za-z]; never seeds.
std::string random_string(size_t length);

// NV12 (w*h luma, then w*h/2 interleaved UV) to planar YUV 4:2:0 in dst.
void NV12_YUV420P(const unsigned char* src, unsigned char* dst, int width, int height);

// Two characters at a time, base 16; a trailing single character is
// converted alone, and a character that is not a hex digit (a blank or sign
// included) ends that pair's number.
std::vector<unsigned char> hexToBytes(const std::string& text);

// Two lower-case hex digits per byte, no separator.
std::string hexStr(unsigned char* data, int size);

}  // namespace util

#endif
