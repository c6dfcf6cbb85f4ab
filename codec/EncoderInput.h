// Checks shared by the encoders before a raw picture is handed to a back end:
// a back end reads width x height worth of planes, so a short or misplaced
// picture would make it read past the caller's memory.
#ifndef CODEC_ENCODER_INPUT_H
#define CODEC_ENCODER_INPUT_H

#include <cstdint>
#include <string>

// Empty when `size` bytes at data + offset hold a width x height planar YUV
// 4:2:0 picture that lies inside `area` of `areaSize` bytes (the codec's
// mapped shared-memory area, or null when the caller owns the memory);
// otherwise why not.
std::string checkPicture(const unsigned char* area, int64_t areaSize, const unsigned char* data,
                         int offset, int size, int width, int height);

#endif
