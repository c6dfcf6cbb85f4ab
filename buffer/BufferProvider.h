// libframepool: pools of reusable YUV frame blocks keyed by (width, height,
// pixel format), behind one process-wide provider that serialises every
// operation with one mutex.
#ifndef BUFFER_BUFFER_PROVIDER_H
#define BUFFER_BUFFER_PROVIDER_H

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#define FRAMEPOOL_EXPORT __attribute__((visibility("default")))


// One pooled block. Plain record from malloc; never changes after creation.
// The codec library and the bridge read `data` and `size` and otherwise treat
// the address as an opaque reference.
struct YUVFrameBuffer {
  int32_t width;
  int32_t height;
  int32_t size;       // getYUVFrameSize(width, height, pixFmt)
  int32_t pixFmt;
  uint8_t* data;      // `size` bytes, not initialised; released only by shrink
};

// One pool per (width, height, pixFmt). Obtained with malloc, never removed.
struct pool {
  int32_t width;
  int32_t height;
  int32_t allocated;  // blocks created and not yet released by shrink
  int32_t leased;     // blocks handed out and not yet given back
  int32_t pixFmt;
  std::deque<YUVFrameBuffer*>* freeBuffers;  // owned; idle blocks, oldest first
};

class FRAMEPOOL_EXPORT YUVPoolStats {
 public:
  YUVPoolStats(int width, int height, int pixFmt, int allocated, int leased);
  YUVPoolStats(const YUVPoolStats& other);
  virtual ~YUVPoolStats();
  int getWidth() const;
  int getHeight() const;
  int getPixFmt() const;
  int getAllocated() const;
  int getLeased() const;

 private:
  int32_t width;
  int32_t height;
  int32_t pixFmt;
  int32_t allocated;
  int32_t leased;
};

class FRAMEPOOL_EXPORT BufferProviderStats {
 public:
  virtual ~BufferProviderStats();
  const std::vector<YUVPoolStats>& getYUVPoolStats() const;
  void addYUVPoolStat(YUVPoolStats stats);

 private:
  std::vector<YUVPoolStats> yuvPoolStats;
};

// The index of pools. Not locked: reached only through BufferProvider, which
// holds its mutex around every call. Pools are keyed by getResolutionHash but
// matched on the full (width, height, pixFmt) triple, because the hash alone
// collides across formats (16x224 format 33 and 16x240 format 0 both give
// 32912) and a block must never go to a request of another shape.
class FRAMEPOOL_EXPORT YUVPool {
 public:
  YUVPool();
  // Releases every pool and its idle blocks. Blocks still leased stay with
  // their holders and must not be given back afterwards.
  ~YUVPool();
  YUVPool(const YUVPool&) = delete;
  YUVPool& operator=(const YUVPool&) = delete;

  // Leases a block of getYUVFrameSize(width, height, pixFmt) bytes: the oldest
  // idle block of the pool, else a new one. Prints one line on stdout with the
  // pool's counters as they were before the call. Returns null, and creates
  // neither pool nor block, for a non-positive width or height, a pixel format
  // without a size (only 0 and 33 have one) or a size beyond 32 bits; returns
  // null with the counters unchanged when the heap is exhausted. Either
  // refusal is told in one line on stderr.
  YUVFrameBuffer* getYUVBufferWithPixFmt(int width, int height, int pixFmt);
  // Queues `buffer` at the back of the pool of its own (width, height,
  // pixFmt), creating that pool when missing. Ownership returns to the pool.
  // A null buffer is ignored. A double give-back is not detected.
  void returnYUVBuffer(YUVFrameBuffer* buffer);
  // The pool of exactly this triple, created when missing; null only when the
  // heap is exhausted.
  pool* getFromMap(int width, int height, int pixFmt);
  // A new pool (malloc'd, counters 0, empty queue) not yet in the index; the
  // caller owns it. Null when the heap is exhausted.
  pool* createPool(int width, int height, int pixFmt);
  // w + ((w + h + p) * (w + h + 1)) / 2, truncating, wrapped to 32 bits.
  static int32_t getResolutionHash(int width, int height, int pixFmt);
  // The bytes a decoder writes into the block: media::yuv420Size(w, h) for
  // format 0 (w * h * 3 / 2 for even sizes; chroma rounds up for odd ones),
  // w * h more for format 33's alpha plane; -1 for any other format and for a
  // size that does not fit in 32 bits.
  static int32_t getYUVFrameSize(int width, int height, int pixFmt);
  // Appends one entry per pool, in no particular order. Null is ignored.
  void fillStats(BufferProviderStats* stats);
  // Releases every idle block; leased blocks and the pools themselves stay.
  void shrink();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide front of the pools. Every operation holds `mutex` for its
// whole duration, including the stdout line and the heap allocation of a lease.
class FRAMEPOOL_EXPORT BufferProvider {
 public:
  // Creates the instance on the first call (safe when several threads make
  // that first call at once) and returns it on every call; never null.
  // Nothing destroys it while the process runs.
  static BufferProvider* getInstance();
  virtual ~BufferProvider();
  BufferProvider(const BufferProvider&) = delete;
  BufferProvider& operator=(const BufferProvider&) = delete;

  YUVFrameBuffer* getYUVBuffer(int width, int height);
  YUVFrameBuffer* getYUVBufferWithPixFmt(int width, int height, int pixFmt);
  void returnYUVBuffer(YUVFrameBuffer* buffer);
  BufferProviderStats getStats();
  void shrink();

  // The single instance, set by the first getInstance(); null before.
  static BufferProvider* provider;

 private:
  BufferProvider();
  // Constant after construction.
  std::unique_ptr<YUVPool> yuvPool;  // guarded by mutex
  pthread_mutex_t mutex;             // default type, process-shared attribute
};


#endif
