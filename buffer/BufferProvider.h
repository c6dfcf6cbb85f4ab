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

// Not locked: reached only through BufferProvider.
class FRAMEPOOL_EXPORT YUVPool {
 public:
  YUVPool();
  ~YUVPool();
  YUVFrameBuffer* getYUVBufferWithPixFmt(int width, int height, int pixFmt);
  void returnYUVBuffer(YUVFrameBuffer* buffer);
  pool* getFromMap(int width, int height, int pixFmt);
  pool* createPool(int width, int height, int pixFmt);
  static int32_t getResolutionHash(int width, int height, int pixFmt);
  static int32_t getYUVFrameSize(int width, int height, int pixFmt);
  void fillStats(BufferProviderStats* stats);
  void shrink();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FRAMEPOOL_EXPORT BufferProvider {
 public:
  static BufferProvider* getInstance();
  virtual ~BufferProvider();

  YUVFrameBuffer* getYUVBuffer(int width, int height);
  YUVFrameBuffer* getYUVBufferWithPixFmt(int width, int height, int pixFmt);
  void returnYUVBuffer(YUVFrameBuffer* buffer);
  BufferProviderStats getStats();
  void shrink();

  static BufferProvider* provider;

 private:
  BufferProvider();
  YUVPool* yuvPool;
  pthread_mutex_t mutex;
};


#endif
