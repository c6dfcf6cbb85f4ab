// Checks shared by the encoders before a raw picture is handed to a back end:
// a back end reads width x height worth of planes, so a short or misplaced
// picture would make it read past the caller's memory.
#ifndef CODEC_ENCODER_INPUT_H
#define CODEC_ENCODER_INPUT_H

#include <cstdint>
#include <string>

// Bytes of a planar YUV 4:2:0 picture of width x height with chroma planes of
// ceil(width / 2) x ceil(height / 2); negative for a size no encoder takes.
int64_t yuv420Size(int width, int height);

// Empty when `size` bytes at data + offset hold a width x height planar YUV
// 4:2:0 picture that lies inside `area` (the codec's mapped shared-memory
// area, or null when the caller owns the memory); otherwise why not.
std::string checkPicture(const unsigned char* area, const unsigned char* data, int offset,
                         int size, int width, int height);

#endif
