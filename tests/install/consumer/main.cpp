// Leases a frame block from the installed libframepool, writes all of it and
// gives it back; prints "framepool ok <size>" last when the pool served it.
#include <BufferProvider.h>

#include <cstdio>
#include <cstring>

int main() {
  BufferProvider* provider = BufferProvider::getInstance();
  YUVFrameBuffer* block = provider->getYUVBuffer(64, 48);
  if (block == nullptr || block->size != 64 * 48 * 3 / 2) {
    std::fprintf(stderr, "framepool consumer: no block of the expected size\n");
    return 1;
  }
  const int size = block->size;
  std::memset(block->data, 0x80, static_cast<size_t>(size));
  provider->returnYUVBuffer(block);
  std::printf("framepool ok %d\n", size);
  return 0;
}
