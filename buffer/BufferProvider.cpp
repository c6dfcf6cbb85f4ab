#include "BufferProvider.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "LockScope.h"
#include "media_limits.h"

namespace {

// Pixel-format codes (FFmpeg numbering) that have a block size here.
constexpr int kPixFmtYUV420P = 0;
constexpr int kPixFmtYUVA420P = 33;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Releases one block: its plane bytes, then the record itself.
void releaseBlock(YUVFrameBuffer* block) {
  std::free(block->data);
  std::free(block);
}

// Owns a pool record: its idle blocks, its queue and the record itself.
// Blocks that are leased when the pool goes away belong to their holders.
struct PoolDeleter {
  void operator()(pool* p) const {
    if (p == nullptr) return;
    if (p->freeBuffers != nullptr) {
      for (YUVFrameBuffer* block : *p->freeBuffers) releaseBlock(block);
      delete p->freeBuffers;
    }
    std::free(p);
  }
};
using PoolPtr = std::unique_ptr<pool, PoolDeleter>;

// The full identity of a pool. Equality compares all three fields, so two
// triples that share a hash value still get pools of their own.
struct PoolKey {
  int32_t width;
  int32_t height;
  int32_t pixFmt;
  bool operator==(const PoolKey& o) const {
    return width == o.width && height == o.height && pixFmt == o.pixFmt;
  }
};

struct PoolKeyHash {
  size_t operator()(const PoolKey& k) const {
    return static_cast<uint32_t>(YUVPool::getResolutionHash(k.width, k.height, k.pixFmt));
  }
};

}  // namespace

// ---- Statistics -------------------------------------------------------------

YUVPoolStats::YUVPoolStats(int width, int height, int pixFmt, int allocated, int leased)
    : width(width), height(height), pixFmt(pixFmt), allocated(allocated), leased(leased) {}

YUVPoolStats::YUVPoolStats(const YUVPoolStats& other) = default;

YUVPoolStats::~YUVPoolStats() = default;

int YUVPoolStats::getWidth() const { return width; }
int YUVPoolStats::getHeight() const { return height; }
int YUVPoolStats::getPixFmt() const { return pixFmt; }
int YUVPoolStats::getAllocated() const { return allocated; }
int YUVPoolStats::getLeased() const { return leased; }

BufferProviderStats::~BufferProviderStats() = default;

const std::vector<YUVPoolStats>& BufferProviderStats::getYUVPoolStats() const {
  return yuvPoolStats;
}

void BufferProviderStats::addYUVPoolStat(YUVPoolStats stats) { yuvPoolStats.push_back(stats); }

// ---- YUVPool ----------------------------------------------------------------

struct YUVPool::Impl {
  // Ten buckets to start with: a process rarely sees more than a few shapes.
  std::unordered_map<PoolKey, PoolPtr, PoolKeyHash> pools{10};
};

YUVPool::YUVPool() : impl_(std::make_unique<Impl>()) {}

YUVPool::~YUVPool() = default;

int32_t YUVPool::getResolutionHash(int width, int height, int pixFmt) {
  // 64-bit arithmetic gives the 32-bit formula's value wherever that does not
  // overflow; beyond, it wraps instead of being undefined. Equal triples still
  // give equal hashes, and the index never relies on the hash alone.
  const int64_t w = width, h = height, p = pixFmt;
  const int64_t key = w + ((w + h + p) * (w + h + 1)) / 2;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(key)));
}

int32_t YUVPool::getYUVFrameSize(int width, int height, int pixFmt) {
  const int64_t picture = media::yuv420Size(width, height);
  int64_t size;
  if (pixFmt == kPixFmtYUV420P) {
    size = picture;
  } else if (pixFmt == kPixFmtYUVA420P) {
    size = static_cast<int64_t>(width) * height + picture;
  } else {
    return -1;
  }
  // The record's size field is 32 bits; a larger frame cannot be described.
  if (size > std::numeric_limits<int32_t>::max() || size < std::numeric_limits<int32_t>::min()) {
    return -1;
  }
  return static_cast<int32_t>(size);
}

pool* YUVPool::createPool(int width, int height, int pixFmt) {
  PoolPtr p(static_cast<pool*>(std::malloc(sizeof(pool))));
  if (!p) return nullptr;
  p->width = width;
  p->height = height;
  p->allocated = 0;
  p->leased = 0;
  p->pixFmt = pixFmt;
  p->freeBuffers = nullptr;  // defined for the deleter if the queue cannot be made
  p->freeBuffers = new (std::nothrow) std::deque<YUVFrameBuffer*>();
  if (p->freeBuffers == nullptr) return nullptr;
  return p.release();
}

pool* YUVPool::getFromMap(int width, int height, int pixFmt) {
  const PoolKey key{width, height, pixFmt};
  auto it = impl_->pools.find(key);
  if (it != impl_->pools.end()) return it->second.get();
  PoolPtr created(createPool(width, height, pixFmt));
  if (!created) return nullptr;
  try {
    pool* p = created.get();
    impl_->pools.emplace(key, std::move(created));
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;  // `created` still owns the pool and releases it
  }
}

YUVFrameBuffer* YUVPool::getYUVBufferWithPixFmt(int width, int height, int pixFmt) {
  // Refuse before touching the index: a request no block can serve must not
  // leave a pool behind in the statistics.
  const int32_t size = getYUVFrameSize(width, height, pixFmt);
  if (width <= 0 || height <= 0 || size <= 0) {
    std::fprintf(stderr, "pool %dx%d pix_fmt %d: no block of this shape can be made\n", width,
                 height, pixFmt);
    return nullptr;
  }

  pool* p = getFromMap(width, height, pixFmt);
  if (p == nullptr) {
    std::fprintf(stderr, "pool %dx%d pix_fmt %d: out of memory\n", width, height, pixFmt);
    return nullptr;
  }

  // One line per lease with the counters as they were before it. Flushed so
  // that it reaches a log even if the process dies soon after.
  std::printf("pool %dx%d pix_fmt %d leased %d allocated %d\n", width, height, pixFmt, p->leased,
              p->allocated);
  std::fflush(stdout);

  if (!p->freeBuffers->empty()) {
    YUVFrameBuffer* block = p->freeBuffers->front();
    p->freeBuffers->pop_front();
    p->leased += 1;
    return block;  // bytes are whatever the previous holder left
  }

  std::unique_ptr<uint8_t, FreeDeleter> data(static_cast<uint8_t*>(std::malloc(size)));
  std::unique_ptr<YUVFrameBuffer, FreeDeleter> block(
      static_cast<YUVFrameBuffer*>(std::malloc(sizeof(YUVFrameBuffer))));
  if (!data || !block) {
    std::fprintf(stderr, "pool %dx%d pix_fmt %d: cannot allocate %d bytes\n", width, height,
                 pixFmt, size);
    return nullptr;
  }
  block->width = width;
  block->height = height;
  block->size = size;
  block->pixFmt = p->pixFmt;
  block->data = data.release();
  p->allocated += 1;
  p->leased += 1;
  return block.release();
}

void YUVPool::returnYUVBuffer(YUVFrameBuffer* buffer) {
  if (buffer == nullptr) return;
  pool* p = getFromMap(buffer->width, buffer->height, buffer->pixFmt);
  if (p != nullptr) {
    try {
      p->freeBuffers->push_back(buffer);
      p->leased -= 1;
      return;
    } catch (const std::bad_alloc&) {
      // Fall through: the block cannot be queued, so it leaves the pool.
    }
  }
  // Out of memory: release the block rather than lose it, and keep the
  // counters of its pool (if there is one) telling the truth.
  releaseBlock(buffer);
  if (p != nullptr) {
    p->leased -= 1;
    p->allocated -= 1;
  }
}

void YUVPool::fillStats(BufferProviderStats* stats) {
  if (stats == nullptr) return;
  for (const auto& entry : impl_->pools) {
    const pool* p = entry.second.get();
    stats->addYUVPoolStat(YUVPoolStats(p->width, p->height, p->pixFmt, p->allocated, p->leased));
  }
}

void YUVPool::shrink() {
  for (auto& entry : impl_->pools) {
    pool* p = entry.second.get();
    while (!p->freeBuffers->empty()) {
      YUVFrameBuffer* block = p->freeBuffers->front();
      p->freeBuffers->pop_front();
      releaseBlock(block);
      p->allocated -= 1;
    }
  }
}

// ---- BufferProvider ---------------------------------------------------------

BufferProvider* BufferProvider::provider = nullptr;

BufferProvider::BufferProvider() : yuvPool(std::make_unique<YUVPool>()) {
  // Default (non-recursive) type. The process-shared attribute is kept for
  // callers that expect it; the provider lives in ordinary heap memory, so
  // each process still has pools of its own.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

BufferProvider::~BufferProvider() { pthread_mutex_destroy(&mutex); }

BufferProvider* BufferProvider::getInstance() {
  // A function-local static is initialised exactly once even when several
  // threads make the first call together; later calls take no lock.
  static BufferProvider* const instance = [] {
    provider = new BufferProvider();
    return provider;
  }();
  return instance;
}

YUVFrameBuffer* BufferProvider::getYUVBuffer(int width, int height) {
  return getYUVBufferWithPixFmt(width, height, kPixFmtYUV420P);
}

YUVFrameBuffer* BufferProvider::getYUVBufferWithPixFmt(int width, int height, int pixFmt) {
  LockScope hold(&mutex);
  return yuvPool->getYUVBufferWithPixFmt(width, height, pixFmt);
}

void BufferProvider::returnYUVBuffer(YUVFrameBuffer* buffer) {
  LockScope hold(&mutex);
  yuvPool->returnYUVBuffer(buffer);
}

BufferProviderStats BufferProvider::getStats() {
  LockScope hold(&mutex);
  BufferProviderStats stats;
  yuvPool->fillStats(&stats);
  return stats;
}

void BufferProvider::shrink() {
  LockScope hold(&mutex);
  yuvPool->shrink();
}
