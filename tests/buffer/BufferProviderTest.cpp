// BufferProvider: the process-wide front of the pools. The provider is shared
// by every test of this program, so each test uses shapes of its own and
// never assumes the index is empty.
#include <gtest/gtest.h>

#include <string>

#include "BufferProvider.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The provider's entry for exactly this triple, or null.
const YUVPoolStats* find(const BufferProviderStats& stats, int w, int h, int p) {
  for (const YUVPoolStats& s : stats.getYUVPoolStats()) {
    if (s.getWidth() == w && s.getHeight() == h && s.getPixFmt() == p) return &s;
  }
  return nullptr;
}

TEST(BufferProviderInstance, SameObjectOnEveryCallAndPublishedInProvider) {
  BufferProvider* first = BufferProvider::getInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(BufferProvider::getInstance(), first);
  EXPECT_EQ(BufferProvider::provider, first);
}

TEST(BufferProviderLease, GetYUVBufferLeasesFormatZeroAndPrintsTheLine) {
  BufferProvider* bp = BufferProvider::getInstance();
  CaptureStdout();
  YUVFrameBuffer* b = bp->getYUVBuffer(1282, 722);
  EXPECT_EQ(GetCapturedStdout(), "pool 1282x722 pix_fmt 0 leased 0 allocated 0\n");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pixFmt, 0);
  EXPECT_EQ(b->size, YUVPool::getYUVFrameSize(1282, 722, 0));

  const BufferProviderStats stats = bp->getStats();
  const YUVPoolStats* s = find(stats, 1282, 722, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getAllocated(), 1);
  EXPECT_EQ(s->getLeased(), 1);
  bp->returnYUVBuffer(b);
}

TEST(BufferProviderLease, LeaseGiveBackShrinkThroughTheProvider) {
  BufferProvider* bp = BufferProvider::getInstance();
  CaptureStdout();
  YUVFrameBuffer* a = bp->getYUVBufferWithPixFmt(322, 242, 33);
  YUVFrameBuffer* b = bp->getYUVBufferWithPixFmt(322, 242, 33);
  GetCapturedStdout();
  ASSERT_TRUE(a && b);
  bp->returnYUVBuffer(a);

  CaptureStdout();
  EXPECT_EQ(bp->getYUVBufferWithPixFmt(322, 242, 33), a);
  EXPECT_EQ(GetCapturedStdout(), "pool 322x242 pix_fmt 33 leased 1 allocated 2\n");
  bp->returnYUVBuffer(a);

  bp->shrink();  // `a` is idle and goes; `b` is leased and stays
  const BufferProviderStats after = bp->getStats();
  const YUVPoolStats* s = find(after, 322, 242, 33);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getAllocated(), 1);
  EXPECT_EQ(s->getLeased(), 1);
  bp->returnYUVBuffer(b);
}

TEST(BufferProviderStatsTest, SnapshotDoesNotFollowLaterLeases) {
  BufferProvider* bp = BufferProvider::getInstance();
  CaptureStdout();
  YUVFrameBuffer* a = bp->getYUVBuffer(98, 56);
  const BufferProviderStats before = bp->getStats();
  YUVFrameBuffer* b = bp->getYUVBuffer(98, 56);
  GetCapturedStdout();
  const YUVPoolStats* s = find(before, 98, 56, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getLeased(), 1);
  bp->returnYUVBuffer(a);
  bp->returnYUVBuffer(b);
}

// ---- Error paths ---------------------------------------------------------------

// The provider must come out of a refused lease unlocked and unchanged: the
// mutex is not recursive, so a lock left held would hang the next call.
TEST(BufferProviderErrors, RefusedLeaseLeavesTheProviderServing) {
  BufferProvider* bp = BufferProvider::getInstance();
  CaptureStderr();
  EXPECT_EQ(bp->getYUVBufferWithPixFmt(100, 50, 12), nullptr);
  EXPECT_EQ(bp->getYUVBuffer(0, 50), nullptr);
  GetCapturedStderr();
  const BufferProviderStats stats = bp->getStats();
  EXPECT_EQ(find(stats, 100, 50, 12), nullptr);
  EXPECT_EQ(find(stats, 0, 50, 0), nullptr);

  CaptureStdout();
  YUVFrameBuffer* ok = bp->getYUVBuffer(100, 50);
  GetCapturedStdout();
  ASSERT_NE(ok, nullptr);
  bp->returnYUVBuffer(ok);
  bp->returnYUVBuffer(nullptr);
}

}  // namespace
