// libplanescale against its contract: malloc'd pictures of the right size,
// scaling that keeps the picture, and refusals instead of out-of-bounds
// access.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "EncodeMedia.h"
#include "media_limits.h"
#include "planescale.h"

using namespace encodetest;

namespace {

// Owns a picture whose buffer comes from scale_allocate_buffer: data starts null and size zero,
// only width and height are set, and the destructor frees whatever the allocation left in data,
// which is still null after a refusal.
struct Owned {
  ScalePicture picture{nullptr, 0, 0, 0};
  Owned(int width, int height) {
    picture.width = width;
    picture.height = height;
  }
  ~Owned() { free(picture.data); }
};

}  // namespace

TEST(PlaneScale, AllocateGivesAPlanarYuv420Block) {
  Owned even(320, 240);
  EXPECT_EQ(scale_allocate_buffer(&even.picture), media::yuv420Size(320, 240));
  EXPECT_NE(even.picture.data, nullptr);
  EXPECT_EQ(even.picture.size, media::yuv420Size(320, 240));
  Owned odd(5, 3);
  // Planes are rounded up for odd sizes: a 5x3 luma plane is 15 bytes, and each chroma plane is
  // ceil(5/2) by ceil(3/2), that is 3 by 2 or 6 bytes, so 15 + 12 = 27.
  EXPECT_EQ(scale_allocate_buffer(&odd.picture), 15 + 2 * 3 * 2);
}

TEST(PlaneScale, DownAndBackUpKeepsThePicture) {
  Bytes source = makePicture(320, 240, 4);
  ScalePicture src{source.data(), static_cast<int32_t>(source.size()), 320, 240};
  Owned half(160, 120);
  ASSERT_GT(scale_allocate_buffer(&half.picture), 0);
  ASSERT_GE(scale_yuv_frame(&src, &half.picture), 0);
  Owned back(320, 240);
  ASSERT_GT(scale_allocate_buffer(&back.picture), 0);
  ASSERT_GE(scale_yuv_frame(&half.picture, &back.picture), 0);
  // Halving and then doubling loses fine detail, so only a 25 dB floor is asked of the round trip.
  EXPECT_GT(psnr(source.data(), back.picture.data, source.size()), 25.0);
}

// ---- error paths ----------------------------------------------------------------

TEST(PlaneScale, RefusesWhatItCannotDoSafely) {
  Bytes source = makePicture(64, 48, 0);
  ScalePicture src{source.data(), static_cast<int32_t>(source.size()), 64, 48};
  Owned dst(32, 24);
  // Each case below copies this valid pair and spoils one field, so a refusal can only come from
  // that field.
  ASSERT_GT(scale_allocate_buffer(&dst.picture), 0);

  ScalePicture shortSource = src;
  shortSource.size = 64 * 48;  // no room for the chroma planes
  EXPECT_LT(scale_yuv_frame(&shortSource, &dst.picture), 0);

  ScalePicture noData = src;
  noData.data = nullptr;
  EXPECT_LT(scale_yuv_frame(&noData, &dst.picture), 0);

  ScalePicture zero = src;
  zero.width = 0;
  EXPECT_LT(scale_yuv_frame(&zero, &dst.picture), 0);

  ScalePicture shortDestination = dst.picture;
  // A 32x24 destination needs 768 + 2 * 192 = 1152 bytes, far more than 10.
  shortDestination.size = 10;
  EXPECT_LT(scale_yuv_frame(&src, &shortDestination), 0);

  EXPECT_LT(scale_yuv_frame(nullptr, &dst.picture), 0);
  EXPECT_LT(scale_allocate_buffer(nullptr), 0);
  Owned negative(-4, 10);
  EXPECT_LT(scale_allocate_buffer(&negative.picture), 0);
  // A refused allocation leaves data null, so the destructor's free does nothing.
  EXPECT_EQ(negative.picture.data, nullptr);
}
