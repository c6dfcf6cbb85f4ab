// The streaming picture copy against libavcodec's own packing of the same
// planes (av_image_copy_to_buffer), over sizes and destination alignments
// that take every path: rows shorter than one streamed block, rows whose
// start is not aligned, odd sizes with rounded-up chroma planes.
#include "picture_copy.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Planes {
  std::vector<uint8_t> bytes[3];
  const uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
};

// Planes of a width x height YUV 4:2:0 picture with padded rows of random
// bytes.
Planes randomPicture(int width, int height, std::mt19937& random) {
  Planes planes;
  const int widths[3] = {width, (width + 1) / 2, (width + 1) / 2};
  const int heights[3] = {height, (height + 1) / 2, (height + 1) / 2};
  for (int i = 0; i < 3; ++i) {
    planes.stride[i] = widths[i] + 32 + i;
    planes.bytes[i].resize(static_cast<size_t>(planes.stride[i]) * heights[i]);
    for (auto& b : planes.bytes[i]) b = static_cast<uint8_t>(random());
    planes.data[i] = planes.bytes[i].data();
  }
  return planes;
}

}  // namespace

TEST(PictureCopy, PacksPlanesAsLibavutilDoesForEverySizeAndAlignment) {
  struct Case {
    int width, height, misalign;
  };
  const Case cases[] = {{1280, 720, 0}, {1280, 720, 7}, {33, 17, 0}, {33, 17, 3},
                        {2, 2, 0},      {63, 5, 15},    {129, 65, 1}, {1920, 1080, 8}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const Planes planes = randomPicture(c.width, c.height, random);
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.width, c.height, 1);
    ASSERT_GT(size, 0);
    std::vector<uint8_t> expected(static_cast<size_t>(size));
    uint8_t* srcPlanes[4] = {const_cast<uint8_t*>(planes.data[0]),
                             const_cast<uint8_t*>(planes.data[1]),
                             const_cast<uint8_t*>(planes.data[2]), nullptr};
    const int srcStrides[4] = {planes.stride[0], planes.stride[1], planes.stride[2], 0};
    ASSERT_EQ(av_image_copy_to_buffer(expected.data(), size, srcPlanes, srcStrides,
                                      AV_PIX_FMT_YUV420P, c.width, c.height, 1),
              size);

    // A guard byte on each side shows a write out of bounds.
    std::vector<uint8_t> storage(static_cast<size_t>(size) + 64, 0xA5);
    uint8_t* dst = storage.data() + 16 + c.misalign;
    const int rowBytes[3] = {c.width, (c.width + 1) / 2, (c.width + 1) / 2};
    const int rows[3] = {c.height, (c.height + 1) / 2, (c.height + 1) / 2};
    ASSERT_TRUE(picturecopy::copyPlanesStreaming(dst, static_cast<size_t>(size), planes.data,
                                                 planes.stride, rowBytes, rows, 3));
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + size), expected)
        << c.width << "x" << c.height << " at +" << c.misalign;
    EXPECT_EQ(dst[-1], 0xA5);
    EXPECT_EQ(dst[size], 0xA5);
  }
}

TEST(PictureCopy, RefusesADestinationTooSmallAndWritesNothing) {
  std::mt19937 random(3);
  const Planes planes = randomPicture(64, 32, random);
  const int rowBytes[3] = {64, 32, 32};
  const int rows[3] = {32, 16, 16};
  const size_t needed = 64 * 32 * 3 / 2;
  std::vector<uint8_t> dst(needed, 0x5A);
  EXPECT_FALSE(picturecopy::copyPlanesStreaming(dst.data(), needed - 1, planes.data, planes.stride,
                                                rowBytes, rows, 3));
  EXPECT_EQ(dst, std::vector<uint8_t>(needed, 0x5A));
  EXPECT_TRUE(picturecopy::copyPlanesStreaming(dst.data(), needed, planes.data, planes.stride,
                                               rowBytes, rows, 3));
}
