// Many threads leasing, giving back, shrinking and reading statistics through
// the one provider at once. Also built with ThreadSanitizer (see
// CMakeLists.txt), where a missing or misplaced lock shows up as a race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BufferProvider.h"

namespace {

struct Shape {
  int w, h, p;
};

// Shapes used by no other test of the program; the last two share a key.
const std::vector<Shape> kShapes = {
    {66, 38, 0}, {66, 38, 33}, {34, 20, 0}, {16, 224, 33}, {16, 240, 0}};

constexpr int kThreads = 8;
constexpr int kRounds = 300;
constexpr int kMaxHeld = 3;

struct Held {
  YUVFrameBuffer* block;
  Shape shape;
};

// Fills the block with the holder's tag and stamps (thread, round) at both
// ends; any other thread writing the block while it is held breaks one of them.
void mark(YUVFrameBuffer* b, uint8_t tag, uint64_t stamp) {
  std::memset(b->data, tag, b->size);
  std::memcpy(b->data, &stamp, sizeof stamp);
  std::memcpy(b->data + b->size - sizeof stamp, &stamp, sizeof stamp);
}

bool intact(const YUVFrameBuffer* b, uint8_t tag, uint64_t stamp) {
  uint64_t head, tail;
  std::memcpy(&head, b->data, sizeof head);
  std::memcpy(&tail, b->data + b->size - sizeof tail, sizeof tail);
  if (head != stamp || tail != stamp) return false;
  for (int i = sizeof stamp; i < b->size - static_cast<int>(sizeof stamp); ++i) {
    if (b->data[i] != tag) return false;
  }
  return true;
}

// One worker: each round leases 1..kMaxHeld blocks of varying shapes, checks
// each has the requested shape, marks them, yields, checks the marks survived,
// and gives them back. Returns a description of the first fault, or "".
std::string churn(BufferProvider* bp, int index, std::atomic<bool>* go) {
  while (!go->load()) std::this_thread::yield();
  const uint8_t tag = static_cast<uint8_t>(index + 1);
  std::vector<Held> held;
  for (int round = 0; round < kRounds; ++round) {
    const int count = 1 + (round + index) % kMaxHeld;
    for (int k = 0; k < count; ++k) {
      const Shape s = kShapes[(round * 7 + index * 3 + k) % kShapes.size()];
      YUVFrameBuffer* b = bp->getYUVBufferWithPixFmt(s.w, s.h, s.p);
      if (b == nullptr) return "null lease";
      if (b->width != s.w || b->height != s.h || b->pixFmt != s.p ||
          b->size != YUVPool::getYUVFrameSize(s.w, s.h, s.p)) {
        return "block of another shape handed out";
      }
      held.push_back({b, s});
    }
    const uint64_t stamp = (static_cast<uint64_t>(index) << 32) | static_cast<uint32_t>(round);
    for (const Held& h : held) mark(h.block, tag, stamp);
    std::this_thread::yield();
    for (const Held& h : held) {
      if (!intact(h.block, tag, stamp)) return "block shared with another holder";
    }
    for (const Held& h : held) bp->returnYUVBuffer(h.block);
    held.clear();
  }
  return "";
}

// Parses one lease line; true when it is exactly the expected format.
bool wellFormedLine(const std::string& line) {
  int w, h, p, leased, allocated, end = -1;
  if (std::sscanf(line.c_str(), "pool %dx%d pix_fmt %d leased %d allocated %d%n", &w, &h, &p,
                  &leased, &allocated, &end) != 5) {
    return false;
  }
  return end == static_cast<int>(line.size()) && leased >= 0 && allocated >= leased;
}

TEST(BufferProviderThreads, ManyThreadsLeaseAndGiveBackWithoutLosingOrSharingBlocks) {
  BufferProvider* bp = BufferProvider::getInstance();
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<std::string> faults(kThreads);
  std::string snapshotFault;

  testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] { faults[i] = churn(bp, i, &go); });
  }
  // Shrinks and snapshots race the leases, as a host asking for statistics
  // and a trim while decoders run would.
  std::thread trimmer([&] {
    while (!go.load()) std::this_thread::yield();
    while (!done.load()) {
      bp->shrink();
      const BufferProviderStats stats = bp->getStats();
      for (const YUVPoolStats& s : stats.getYUVPoolStats()) {
        if (s.getLeased() < 0 || s.getAllocated() < s.getLeased()) {
          snapshotFault = "inconsistent counters in a snapshot";
        }
      }
      std::this_thread::yield();
    }
  });
  go.store(true);
  for (auto& t : workers) t.join();
  done.store(true);
  trimmer.join();
  const std::string out = testing::internal::GetCapturedStdout();

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(faults[i], "") << "thread " << i;
  EXPECT_EQ(snapshotFault, "");

  // One whole line per lease, never two lines run into each other.
  int totalLeases = 0;
  for (int i = 0; i < kThreads; ++i) {
    for (int round = 0; round < kRounds; ++round) totalLeases += 1 + (round + i) % kMaxHeld;
  }
  std::istringstream lines(out);
  std::string line;
  int count = 0, malformed = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (!wellFormedLine(line)) ++malformed;
  }
  EXPECT_EQ(count, totalLeases);
  EXPECT_EQ(malformed, 0);

  // Nothing is out any more, and every block the pool counts is idle in its
  // queue: leasing `allocated` blocks reuses them all, the next one is new.
  const BufferProviderStats stats = bp->getStats();
  for (const Shape& s : kShapes) {
    int allocated = -1;
    for (const YUVPoolStats& st : stats.getYUVPoolStats()) {
      if (st.getWidth() == s.w && st.getHeight() == s.h && st.getPixFmt() == s.p) {
        EXPECT_EQ(st.getLeased(), 0);
        allocated = st.getAllocated();
      }
    }
    ASSERT_GE(allocated, 0) << s.w << "x" << s.h << " " << s.p;
    EXPECT_LE(allocated, kThreads * kMaxHeld);

    testing::internal::CaptureStdout();
    std::vector<YUVFrameBuffer*> again;
    for (int k = 0; k <= allocated; ++k) again.push_back(bp->getYUVBufferWithPixFmt(s.w, s.h, s.p));
    const std::string relines = testing::internal::GetCapturedStdout();
    char expectLast[96];
    std::snprintf(expectLast, sizeof expectLast, "pool %dx%d pix_fmt %d leased %d allocated %d\n",
                  s.w, s.h, s.p, allocated, allocated);
    EXPECT_NE(relines.find(expectLast), std::string::npos) << relines;
    for (YUVFrameBuffer* b : again) bp->returnYUVBuffer(b);
  }

  bp->shrink();
  const BufferProviderStats trimmed = bp->getStats();
  for (const YUVPoolStats& st : trimmed.getYUVPoolStats()) {
    for (const Shape& s : kShapes) {
      if (st.getWidth() == s.w && st.getHeight() == s.h && st.getPixFmt() == s.p) {
        EXPECT_EQ(st.getAllocated(), 0);
      }
    }
  }
}

// Runs in a freshly started copy of this program (threadsafe death-test
// style), so the calls below really are the first ones of the process. The
// child leaves through exit() so that a ThreadSanitizer build reports races
// and sets its exit status as it would for any program.
TEST(BufferProviderThreads, ConcurrentFirstGetInstanceCallsYieldOneProvider) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (BufferProvider::provider != nullptr) std::exit(3);  // not a first call
        constexpr int kCallers = 16;
        std::atomic<int> ready{0};
        std::vector<BufferProvider*> seen(kCallers, nullptr);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
          callers.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kCallers) std::this_thread::yield();
            seen[i] = BufferProvider::getInstance();
          });
        }
        for (auto& t : callers) t.join();
        for (BufferProvider* p : seen) {
          if (p == nullptr || p != seen[0]) std::exit(1);
        }
        std::exit(BufferProvider::provider == seen[0] ? 0 : 2);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("ThreadSanitizer")));
}

}  // namespace
