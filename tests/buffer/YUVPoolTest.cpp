// YUVPool: key and size formulas, the lease / give-back / shrink life cycle,
// FIFO reuse, statistics and the per-lease console line. Each test works on a
// YUVPool of its own, so no state leaks between tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BufferProvider.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Statistics of the pool of exactly this triple; fails the test when absent.
YUVPoolStats statsOf(YUVPool& yuv, int w, int h, int p) {
  BufferProviderStats stats;
  yuv.fillStats(&stats);
  for (const YUVPoolStats& s : stats.getYUVPoolStats()) {
    if (s.getWidth() == w && s.getHeight() == h && s.getPixFmt() == p) return s;
  }
  ADD_FAILURE() << "no pool for " << w << "x" << h << " pix_fmt " << p;
  return YUVPoolStats(w, h, p, -999, -999);
}

size_t poolCount(YUVPool& yuv) {
  BufferProviderStats stats;
  yuv.fillStats(&stats);
  return stats.getYUVPoolStats().size();
}

// Leases with the console line swallowed.
YUVFrameBuffer* quietLease(YUVPool& yuv, int w, int h, int p) {
  CaptureStdout();
  YUVFrameBuffer* b = yuv.getYUVBufferWithPixFmt(w, h, p);
  GetCapturedStdout();
  return b;
}

// ---- Formulas ---------------------------------------------------------------

struct HashCase {
  int w, h, p;
  int32_t key;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.w << "x" << c.h << " pix_fmt " << c.p; }

class ResolutionHash : public testing::TestWithParam<HashCase> {};

TEST_P(ResolutionHash, MatchesTheKeyFormula) {
  const HashCase c = GetParam();
  EXPECT_EQ(YUVPool::getResolutionHash(c.w, c.h, c.p), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ResolutionHash,
    testing::Values(HashCase{1280, 720, 0, 2002280}, HashCase{1280, 720, 33, 2035296},
                    HashCase{640, 480, 0, 628400},
                    // The pair whose keys collide; the index must still tell them apart.
                    HashCase{16, 224, 33, 32912}, HashCase{16, 240, 0, 32912},
                    // Cantor pairing of (h, w) with p = 0.
                    HashCase{0, 0, 0, 0}, HashCase{1, 0, 0, 2}, HashCase{0, 1, 0, 1},
                    // The 32-bit product would overflow here: the key wraps
                    // (3200080000 - 2^32) instead of being undefined behaviour.
                    HashCase{40000, 40000, 0, -1094887296}));

struct SizeCase {
  int w, h, p;
  int32_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.w << "x" << c.h << " pix_fmt " << c.p; }

class FrameSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameSize, MatchesTheSizeFormula) {
  const SizeCase c = GetParam();
  EXPECT_EQ(YUVPool::getYUVFrameSize(c.w, c.h, c.p), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSize,
    testing::Values(SizeCase{1280, 720, 0, 1382400}, SizeCase{1280, 720, 33, 2304000},
                    SizeCase{640, 360, 0, 345600}, SizeCase{1920, 1080, 0, 3110400},
                    // Odd sizes: chroma planes of 2x2, as decoders write them.
                    SizeCase{3, 3, 0, 17}, SizeCase{3, 3, 33, 26},
                    // Only formats 0 and 33 have a size.
                    SizeCase{1280, 720, 1, -1}, SizeCase{1280, 720, 23, -1},
                    SizeCase{1280, 720, -1, -1},
                    // w*h*3 overflows 32 bits but the size itself fits.
                    SizeCase{30000, 30000, 0, 1350000000},
                    // Sizes that a 32-bit size field cannot hold.
                    SizeCase{40000, 40000, 0, -1}, SizeCase{30000, 30000, 33, -1}));

// ---- Life cycle -------------------------------------------------------------

TEST(YUVPoolLease, FirstLeaseCreatesPoolAndOneBlockOfTheRequestedShape) {
  YUVPool yuv;
  CaptureStdout();
  YUVFrameBuffer* b = yuv.getYUVBufferWithPixFmt(1280, 720, 0);
  EXPECT_EQ(GetCapturedStdout(), "pool 1280x720 pix_fmt 0 leased 0 allocated 0\n");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width, 1280);
  EXPECT_EQ(b->height, 720);
  EXPECT_EQ(b->size, 1382400);
  EXPECT_EQ(b->pixFmt, 0);
  ASSERT_NE(b->data, nullptr);
  // The whole block is usable.
  std::memset(b->data, 0x5a, b->size);

  const YUVPoolStats s = statsOf(yuv, 1280, 720, 0);
  EXPECT_EQ(s.getAllocated(), 1);
  EXPECT_EQ(s.getLeased(), 1);
  EXPECT_EQ(poolCount(yuv), 1u);
  yuv.returnYUVBuffer(b);
}

TEST(YUVPoolLease, GiveBackThenLeaseAgainReusesTheSameRecordAndBytes) {
  YUVPool yuv;
  YUVFrameBuffer* first = quietLease(yuv, 1280, 720, 33);
  ASSERT_NE(first, nullptr);
  uint8_t* data = first->data;
  data[0] = 0x11;
  data[first->size - 1] = 0x22;
  yuv.returnYUVBuffer(first);

  YUVFrameBuffer* again = quietLease(yuv, 1280, 720, 33);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->data, data);
  EXPECT_EQ(again->size, 2304000);
  // Blocks are not cleared between users.
  EXPECT_EQ(again->data[0], 0x11);
  EXPECT_EQ(again->data[again->size - 1], 0x22);
  EXPECT_EQ(statsOf(yuv, 1280, 720, 33).getAllocated(), 1);
  EXPECT_EQ(statsOf(yuv, 1280, 720, 33).getLeased(), 1);
  yuv.returnYUVBuffer(again);
}

TEST(YUVPoolLease, IdleBlocksComeBackOldestFirst) {
  YUVPool yuv;
  YUVFrameBuffer* a = quietLease(yuv, 64, 36, 0);
  YUVFrameBuffer* b = quietLease(yuv, 64, 36, 0);
  YUVFrameBuffer* c = quietLease(yuv, 64, 36, 0);
  ASSERT_TRUE(a && b && c);

  // Given back A then B: a LIFO would hand out B first.
  yuv.returnYUVBuffer(a);
  yuv.returnYUVBuffer(b);
  EXPECT_EQ(quietLease(yuv, 64, 36, 0), a);
  EXPECT_EQ(quietLease(yuv, 64, 36, 0), b);

  // Given back in the other order, they come back in that order.
  yuv.returnYUVBuffer(c);
  yuv.returnYUVBuffer(b);
  yuv.returnYUVBuffer(a);
  EXPECT_EQ(quietLease(yuv, 64, 36, 0), c);
  EXPECT_EQ(quietLease(yuv, 64, 36, 0), b);
  EXPECT_EQ(quietLease(yuv, 64, 36, 0), a);
  EXPECT_EQ(statsOf(yuv, 64, 36, 0).getAllocated(), 3);
  EXPECT_EQ(statsOf(yuv, 64, 36, 0).getLeased(), 3);
  for (YUVFrameBuffer* x : {a, b, c}) yuv.returnYUVBuffer(x);
}

TEST(YUVPoolLease, ConsoleLineShowsTheCountersBeforeTheLease) {
  YUVPool yuv;
  YUVFrameBuffer* held[3];
  for (auto& h : held) h = quietLease(yuv, 1280, 720, 0);
  yuv.returnYUVBuffer(held[2]);  // three blocks, two of them out

  CaptureStdout();
  YUVFrameBuffer* next = yuv.getYUVBufferWithPixFmt(1280, 720, 0);
  EXPECT_EQ(GetCapturedStdout(), "pool 1280x720 pix_fmt 0 leased 2 allocated 3\n");
  EXPECT_EQ(next, held[2]);
  for (auto& h : held) yuv.returnYUVBuffer(h);
}

TEST(YUVPoolShrink, ReleasesIdleBlocksButKeepsThePoolListed) {
  YUVPool yuv;
  YUVFrameBuffer* a = quietLease(yuv, 320, 240, 0);
  YUVFrameBuffer* b = quietLease(yuv, 320, 240, 0);
  yuv.returnYUVBuffer(a);
  yuv.returnYUVBuffer(b);
  yuv.shrink();

  const YUVPoolStats s = statsOf(yuv, 320, 240, 0);
  EXPECT_EQ(s.getAllocated(), 0);
  EXPECT_EQ(s.getLeased(), 0);
  EXPECT_EQ(poolCount(yuv), 1u);

  // The next lease has to make a new block.
  CaptureStdout();
  YUVFrameBuffer* fresh = yuv.getYUVBufferWithPixFmt(320, 240, 0);
  EXPECT_EQ(GetCapturedStdout(), "pool 320x240 pix_fmt 0 leased 0 allocated 0\n");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->size, 115200);
  EXPECT_EQ(statsOf(yuv, 320, 240, 0).getAllocated(), 1);
  yuv.returnYUVBuffer(fresh);
}

TEST(YUVPoolShrink, LeavesLeasedBlocksAloneAndTheyQueueAgainWhenGivenBack) {
  YUVPool yuv;
  YUVFrameBuffer* kept = quietLease(yuv, 320, 240, 33);
  YUVFrameBuffer* idle = quietLease(yuv, 320, 240, 33);
  yuv.returnYUVBuffer(idle);
  kept->data[0] = 0x7e;

  yuv.shrink();
  EXPECT_EQ(statsOf(yuv, 320, 240, 33).getAllocated(), 1);
  EXPECT_EQ(statsOf(yuv, 320, 240, 33).getLeased(), 1);
  // The leased block is still fully usable by its holder.
  std::memset(kept->data, 0x7f, kept->size);

  yuv.returnYUVBuffer(kept);
  EXPECT_EQ(statsOf(yuv, 320, 240, 33).getAllocated(), 1);
  EXPECT_EQ(statsOf(yuv, 320, 240, 33).getLeased(), 0);
  EXPECT_EQ(quietLease(yuv, 320, 240, 33), kept);
  yuv.returnYUVBuffer(kept);
}

TEST(YUVPoolShrink, ShrinkOfAnEmptyIndexDoesNothing) {
  YUVPool yuv;
  yuv.shrink();
  EXPECT_EQ(poolCount(yuv), 0u);
}

// ---- Statistics -------------------------------------------------------------

TEST(YUVPoolStatsTest, NoPoolsGiveNoEntries) {
  YUVPool yuv;
  BufferProviderStats stats;
  yuv.fillStats(&stats);
  EXPECT_TRUE(stats.getYUVPoolStats().empty());
}

TEST(YUVPoolStatsTest, OneEntryPerPoolWithItsCounters) {
  YUVPool yuv;
  YUVFrameBuffer* a = quietLease(yuv, 640, 480, 0);
  YUVFrameBuffer* b = quietLease(yuv, 640, 480, 0);
  YUVFrameBuffer* c = quietLease(yuv, 640, 480, 33);
  yuv.returnYUVBuffer(b);

  BufferProviderStats stats;
  yuv.fillStats(&stats);
  std::vector<std::tuple<int, int, int, int, int>> got;
  for (const YUVPoolStats& s : stats.getYUVPoolStats()) {
    got.emplace_back(s.getWidth(), s.getHeight(), s.getPixFmt(), s.getAllocated(), s.getLeased());
  }
  std::sort(got.begin(), got.end());  // the index has no defined order
  const std::vector<std::tuple<int, int, int, int, int>> want{{640, 480, 0, 2, 1},
                                                              {640, 480, 33, 1, 1}};
  EXPECT_EQ(got, want);
  yuv.returnYUVBuffer(a);
  yuv.returnYUVBuffer(c);
}

TEST(YUVPoolStatsTest, StatsRecordsKeepTheirValuesWhenCopied) {
  BufferProviderStats stats;
  YUVPoolStats s(1, 2, 33, 4, 5);
  stats.addYUVPoolStat(s);
  stats.addYUVPoolStat(YUVPoolStats(s));
  ASSERT_EQ(stats.getYUVPoolStats().size(), 2u);
  for (const YUVPoolStats& e : stats.getYUVPoolStats()) {
    EXPECT_EQ(std::make_tuple(e.getWidth(), e.getHeight(), e.getPixFmt(), e.getAllocated(),
                              e.getLeased()),
              std::make_tuple(1, 2, 33, 4, 5));
  }
  const BufferProviderStats copy = stats;
  EXPECT_EQ(copy.getYUVPoolStats().size(), 2u);
}

// ---- Shapes that share a key --------------------------------------------------

// The key alone would put 16x224 format 33 (8960-byte blocks) and
// 16x240 format 0 (5760-byte blocks) in one pool, handing a block of one shape
// to a request for the other.
TEST(YUVPoolCollision, CollidingKeysNeverShareBlocks) {
  ASSERT_EQ(YUVPool::getResolutionHash(16, 224, 33), YUVPool::getResolutionHash(16, 240, 0));
  YUVPool yuv;
  YUVFrameBuffer* alpha = quietLease(yuv, 16, 224, 33);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->size, 8960);
  yuv.returnYUVBuffer(alpha);

  // The only idle block is the format-33 one; the format-0 request must not get it.
  CaptureStdout();
  YUVFrameBuffer* plain = yuv.getYUVBufferWithPixFmt(16, 240, 0);
  EXPECT_EQ(GetCapturedStdout(), "pool 16x240 pix_fmt 0 leased 0 allocated 0\n");
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, alpha);
  EXPECT_EQ(plain->width, 16);
  EXPECT_EQ(plain->height, 240);
  EXPECT_EQ(plain->pixFmt, 0);
  EXPECT_EQ(plain->size, 5760);
  yuv.returnYUVBuffer(plain);

  // Each goes back to its own pool and comes out of it again.
  EXPECT_EQ(poolCount(yuv), 2u);
  EXPECT_EQ(statsOf(yuv, 16, 224, 33).getAllocated(), 1);
  EXPECT_EQ(statsOf(yuv, 16, 240, 0).getAllocated(), 1);
  EXPECT_EQ(quietLease(yuv, 16, 224, 33), alpha);
  EXPECT_EQ(quietLease(yuv, 16, 240, 0), plain);
  yuv.returnYUVBuffer(alpha);
  yuv.returnYUVBuffer(plain);
}

// ---- Error paths ---------------------------------------------------------------

struct RefusedShape {
  const char* why;
  int w, h, p;
};

void PrintTo(const RefusedShape& c, std::ostream* os) { *os << c.why; }

class YUVPoolRefusedLease : public testing::TestWithParam<RefusedShape> {};

// No block can be made for these: the lease returns null, prints no lease
// line, says why on stderr, and leaves no pool behind.
TEST_P(YUVPoolRefusedLease, ReturnsNullAndCreatesNoPool) {
  const RefusedShape c = GetParam();
  YUVPool yuv;
  CaptureStdout();
  CaptureStderr();
  YUVFrameBuffer* b = yuv.getYUVBufferWithPixFmt(c.w, c.h, c.p);
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("pool " + std::to_string(c.w) + "x" + std::to_string(c.h) + " pix_fmt " +
                     std::to_string(c.p)),
            std::string::npos)
      << err;
  EXPECT_EQ(poolCount(yuv), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, YUVPoolRefusedLease,
    testing::Values(RefusedShape{"UnknownFormat", 64, 36, 5},
                    RefusedShape{"NoFormat", 64, 36, -1},
                    RefusedShape{"RGB24", 64, 36, 2},
                    RefusedShape{"ZeroWidth", 0, 36, 0},
                    RefusedShape{"ZeroHeight", 64, 0, 0},
                    RefusedShape{"NegativeWidth", -64, 36, 0},
                    RefusedShape{"BothNegative", -64, -36, 0},  // product would be positive
                    RefusedShape{"SizeBeyond32Bits", 40000, 40000, 0}),
    [](const testing::TestParamInfo<RefusedShape>& info) { return info.param.why; });

TEST(YUVPoolErrors, RefusedLeaseDoesNotDisturbAnExistingPool) {
  YUVPool yuv;
  YUVFrameBuffer* b = quietLease(yuv, 64, 36, 0);
  CaptureStderr();
  EXPECT_EQ(yuv.getYUVBufferWithPixFmt(64, 36, 7), nullptr);
  GetCapturedStderr();
  EXPECT_EQ(poolCount(yuv), 1u);
  EXPECT_EQ(statsOf(yuv, 64, 36, 0).getLeased(), 1);
  yuv.returnYUVBuffer(b);
}

// A record no pool of this index lent (here: one from another index) creates
// its pool on give-back with allocated 0 and leased -1, and is queued there.
TEST(YUVPoolErrors, GiveBackOfARecordWhoseKeyHasNoPoolCreatesThatPool) {
  YUVPool lender;
  YUVPool taker;
  YUVFrameBuffer* foreign = quietLease(lender, 48, 32, 0);
  ASSERT_NE(foreign, nullptr);
  taker.returnYUVBuffer(foreign);

  ASSERT_EQ(poolCount(taker), 1u);
  EXPECT_EQ(statsOf(taker, 48, 32, 0).getAllocated(), 0);
  EXPECT_EQ(statsOf(taker, 48, 32, 0).getLeased(), -1);
  EXPECT_EQ(quietLease(taker, 48, 32, 0), foreign);
  // Back into `taker`, whose destructor now owns and releases it.
  taker.returnYUVBuffer(foreign);
}

TEST(YUVPoolErrors, GiveBackOfNullIsIgnored) {
  YUVPool yuv;
  yuv.returnYUVBuffer(nullptr);
  EXPECT_EQ(poolCount(yuv), 0u);
}

TEST(YUVPoolErrors, FillStatsIntoNullIsIgnored) {
  YUVPool yuv;
  YUVFrameBuffer* b = quietLease(yuv, 64, 36, 0);
  yuv.fillStats(nullptr);
  yuv.returnYUVBuffer(b);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRAMEPOOL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FRAMEPOOL_UNDER_SANITIZER 1
#endif
#endif

// Body of the heap-exhaustion test, run in a process of its own. Returns 0
// when every check holds, else the number of the first one that failed.
int leaseWhileTheHeapIsExhausted() {
  // About 2 GB: a valid 32-bit size that the heap below cannot supply.
  constexpr int kW = 37000, kH = 37000;
  YUVPool yuv;
  YUVFrameBuffer* small = yuv.getYUVBufferWithPixFmt(64, 36, 0);
  if (small == nullptr) return 10;
#ifndef FRAMEPOOL_UNDER_SANITIZER
  // Cap the address space at what is in use now plus 256 MB of headroom.
  // (Sanitizer allocators are capped through their options instead; see
  // the test.)
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return 11;
  fclose(statm);
  struct rlimit cap {};
  cap.rlim_cur = cap.rlim_max =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 11;
#endif
  if (yuv.getYUVBufferWithPixFmt(kW, kH, 0) != nullptr) return 12;
  BufferProviderStats stats;
  yuv.fillStats(&stats);
  for (const YUVPoolStats& s : stats.getYUVPoolStats()) {
    // The failed pool counts no block that does not exist.
    if (s.getWidth() == kW && (s.getAllocated() != 0 || s.getLeased() != 0)) return 13;
    if (s.getWidth() == 64 && (s.getAllocated() != 1 || s.getLeased() != 1)) return 14;
  }
  // Still serving: the small pool takes its block back and lends it again.
  yuv.returnYUVBuffer(small);
  if (yuv.getYUVBufferWithPixFmt(64, 36, 0) != small) return 15;
  yuv.returnYUVBuffer(small);
  return 0;  // `yuv` releases everything; a leak checker would see a leak
}

// When the heap cannot supply a block the lease returns null, the counters do
// not count a block that does not exist, and the pool keeps serving. Runs in
// a freshly started copy of this program so that the cap on its heap cannot
// hurt other tests; under a sanitizer the cap is the allocator's own limit,
// passed through the environment the copy starts with.
TEST(YUVPoolErrors, FailedAllocationReturnsNullAndKeepsCountersConsistent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = getenv(var);
    saved.emplace_back(var, old ? old : "");
    const std::string opts = std::string(old ? old : "") +
                             ":allocator_may_return_null=1:max_allocation_size_mb=1024";
    setenv(var, opts.c_str(), 1);
  }
  EXPECT_EXIT(std::exit(leaseWhileTheHeapIsExhausted()), testing::ExitedWithCode(0), "")
      << "10 first lease, 11 cap, 12 non-null lease, 13 counters of the failed pool, "
         "14 other pool disturbed, 15 not serving";
  for (const auto& [var, value] : saved) {
    if (value.empty()) {
      unsetenv(var.c_str());
    } else {
      setenv(var.c_str(), value.c_str(), 1);
    }
  }
}

}  // namespace
