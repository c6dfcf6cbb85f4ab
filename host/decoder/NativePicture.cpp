/*
 * Owns picture memory and tracks what Java holds. Each NativePicture owns one pool block, heap
 * block or device frame and releases it in its destructor; the adopt factories wrap pieces, and
 * copy and download build new owned pieces from existing ones. OutstandingPictures maps the value
 * Java sees to a shared pointer under a mutex. Lookups hand back a shared handle, and take removes
 * a result's pieces together, so memory is released only when the map and every reader have
 * dropped it.
 */
#include "NativePicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media_limits.h"
#include "util.h"

namespace {

// Lets unique_ptr free malloc'd buffers, so each early return in download releases both of its
// buffers.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

void refuse(const char* native, const char* what, uintptr_t value) {
  std::fprintf(stderr, "%s: %s 0x%llx is not a picture Java holds; refused\n", native, what,
               static_cast<unsigned long long>(value));
}

}  // namespace

std::unique_ptr<NativePicture> NativePicture::adoptPoolBlock(YUVFrameBuffer* block,
                                                             size_t capacity) {
  std::unique_ptr<NativePicture> p(new NativePicture(Kind::kPoolBlock, capacity));
  p->block_ = block;
  return p;
}

std::unique_ptr<NativePicture> NativePicture::adoptHeap(void* bytes, size_t capacity) {
  std::unique_ptr<NativePicture> p(new NativePicture(Kind::kHeap, capacity));
  p->heap_ = bytes;
  return p;
}

std::unique_ptr<NativePicture> NativePicture::adoptDevice(HwFrame* frame) {
  std::unique_ptr<NativePicture> p(new NativePicture(Kind::kDevice, 0));
  p->frame_ = frame;
  return p;
}

// A device frame's release gets the record while it is still allocated; only then is the record
// itself freed.
NativePicture::~NativePicture() {
  switch (kind_) {
    case Kind::kPoolBlock:
      BufferProvider::getInstance()->returnYUVBuffer(block_);
      break;
    case Kind::kHeap:
      std::free(heap_);
      break;
    case Kind::kDevice:
      if (frame_->release != nullptr) frame_->release(frame_);
      std::free(frame_);
      break;
  }
}

// A host key equals GetDirectBufferAddress of the buffer Java was given, and a device key equals
// the hwFormat value, so Java's fields look pieces up directly.
uintptr_t NativePicture::key() const {
  return reinterpret_cast<uintptr_t>(kind_ == Kind::kDevice ? static_cast<void*>(frame_)
                                                            : bytes());
}

void* NativePicture::bytes() const {
  switch (kind_) {
    case Kind::kPoolBlock:
      return block_->data;
    case Kind::kHeap:
      return heap_;
    case Kind::kDevice:
      break;
  }
  return nullptr;
}

std::unique_ptr<NativePicture> NativePicture::copy(bool usePool) const {
  if (kind_ == Kind::kDevice) {
    if (frame_->clone == nullptr) return nullptr;
    auto* twin = static_cast<HwFrame*>(std::calloc(1, sizeof(HwFrame)));
    if (twin == nullptr) return nullptr;
    frame_->clone(frame_, twin);
    return adoptDevice(twin);
  }
  // Copies capacity_ bytes, the amount Java sees, rather than the decoded picture size.
  if (usePool && kind_ == Kind::kPoolBlock) {
    // The source block's own shape gives a block of the same size, which
    // holds the capacity bytes whatever the picture's size.
    BufferProvider* provider = BufferProvider::getInstance();
    YUVFrameBuffer* block =
        provider->getYUVBufferWithPixFmt(block_->width, block_->height, block_->pixFmt);
    if (block != nullptr && block->data != nullptr &&
        capacity_ <= static_cast<size_t>(block->size)) {
      std::memcpy(block->data, block_->data, capacity_);
      return adoptPoolBlock(block, capacity_);
    }
    // A block that is too small or has no data goes back to the provider, so the pool's lease
    // count does not grow.
    if (block != nullptr) provider->returnYUVBuffer(block);
    // No pool block to be had: the copy lives on the heap instead.
  }
  // Reached by heap pictures, by pool blocks when usePool is false, and when the pool had no
  // fitting block.
  void* heap = std::malloc(capacity_);
  if (heap == nullptr) return nullptr;
  std::memcpy(heap, bytes(), capacity_);
  return adoptHeap(heap, capacity_);
}

std::unique_ptr<NativePicture> NativePicture::download(const char* native) const {
  if (kind_ != Kind::kDevice || frame_->download == nullptr) return nullptr;
  if (!media::validPictureSize(frame_->width, frame_->height)) {
    std::fprintf(stderr, "%s: picture %dx%d refused\n", native, frame_->width, frame_->height);
    return nullptr;
  }
  // Planar 4:2:0 needs a full luma plane plus two quarter-size chroma planes; 1920x1080 gives
  // 1920*1080*3/2 = 3,110,400 bytes.
  const size_t n = static_cast<size_t>(frame_->width) * frame_->height * 3 / 2;
  std::unique_ptr<unsigned char, FreeDeleter> nv12(static_cast<unsigned char*>(std::malloc(n)));
  std::unique_ptr<unsigned char, FreeDeleter> planar(static_cast<unsigned char*>(std::malloc(n)));
  if (!nv12 || !planar) {
    std::fprintf(stderr, "%s: out of memory\n", native);
    return nullptr;
  }
  frame_->download(frame_, nv12.get());
  util::NV12_YUV420P(nv12.get(), planar.get(), frame_->width, frame_->height);
  // Only the planar buffer is handed over; the NV12 buffer is freed by its deleter.
  return adoptHeap(planar.release(), n);
}

void OutstandingPictures::add(std::unique_ptr<NativePicture> picture) {
  // The key must be read before the picture is moved into the shared pointer.
  const uintptr_t key = picture->key();
  Shared shared(std::move(picture));
  std::lock_guard<std::mutex> held(mutex_);
  // Live memory is never handed out twice, so the key is free.
  held_.emplace(key, std::move(shared));
}

// The caller must hold mutex_. A key of the other kind, or a pool reference that differs from the
// block's, gives null; for example, a pool picture looked up with reference 0 is not found.
OutstandingPictures::Shared OutstandingPictures::findLocked(uintptr_t key, bool host,
                                                            uintptr_t poolReference) const {
  auto it = held_.find(key);
  if (it == held_.end() || it->second->isHost() != host) return nullptr;
  if (host && reinterpret_cast<uintptr_t>(it->second->poolBlock()) != poolReference) {
    return nullptr;
  }
  return it->second;
}

OutstandingPictures::Shared OutstandingPictures::findHost(const char* native, uintptr_t data,
                                                          uintptr_t poolReference) const {
  Shared found;
  {
    std::lock_guard<std::mutex> held(mutex_);
    found = findLocked(data, true, poolReference);
  }
  // The refusal is printed after the lock is released, so other threads are not kept waiting on
  // output.
  if (found == nullptr) refuse(native, "data", data);
  return found;
}

OutstandingPictures::Shared OutstandingPictures::findDevice(const char* native,
                                                            uintptr_t record) const {
  Shared found;
  {
    std::lock_guard<std::mutex> held(mutex_);
    found = findLocked(record, false, 0);
  }
  if (found == nullptr) refuse(native, "hwFormat", record);
  return found;
}

bool OutstandingPictures::take(const char* native, uintptr_t data, uintptr_t poolReference,
                               uintptr_t record, Taken* taken) {
  {
    // Both lookups and both erasures happen under one lock, so when two threads free the same
    // result, only one of them takes it.
    std::lock_guard<std::mutex> held(mutex_);
    Shared host = data != 0 ? findLocked(data, true, poolReference) : nullptr;
    Shared device = record != 0 ? findLocked(record, false, 0) : nullptr;
    // A zero field names no piece; data 0 with record 0 returns true and takes nothing.
    if ((data == 0 || host != nullptr) && (record == 0 || device != nullptr)) {
      if (host != nullptr) held_.erase(data);
      if (device != nullptr) held_.erase(record);
      // Memory is released when the caller drops Taken, or later if a concurrent findHost or
      // findDevice still holds a copy.
      taken->host = std::move(host);
      taken->device = std::move(device);
      return true;
    }
  }
  std::fprintf(stderr,
               "%s: data 0x%llx, hwFormat 0x%llx, poolBufferReference 0x%llx is not a result "
               "Java holds (unknown, forged or freed before); refused\n",
               native, static_cast<unsigned long long>(data),
               static_cast<unsigned long long>(record),
               static_cast<unsigned long long>(poolReference));
  return false;
}

size_t OutstandingPictures::size() const {
  std::lock_guard<std::mutex> held(mutex_);
  return held_.size();
}
