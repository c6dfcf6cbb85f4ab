// The native memory behind a Java DecoderResult, and the set of it that Java
// holds at any moment.
//
// A DecoderResult carries up to two pieces, each a NativePicture:
//   - a host picture, seen by Java as the direct ByteBuffer `data`: a
//     libframepool block (also named by `poolBufferReference`) or a malloc'd
//     block (`poolBufferReference` 0);
//   - a device frame, seen by Java as `hwFormat`: an HwFrame record of a
//     picture left in GPU memory.
// Java hands the fields back to freeResult, cloneResult and
// transferResultFromDeviceToHost, and nothing stops it from handing back a
// forged value or the same result twice. So every piece handed out goes into
// OutstandingPictures first, and the natives act only on pieces found there:
// anything else is refused with one line and touches no memory and no pool
// counter.
#ifndef HOST_DECODER_NATIVE_PICTURE_H
#define HOST_DECODER_NATIVE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "BufferProvider.h"
#include "gpudec_layer.h"

// One owned piece of picture memory; the destructor releases it (pool block
// back to the provider, heap block freed, device frame released and its
// record freed). Not copyable; copy() makes an independent twin.
class NativePicture {
 public:
  enum class Kind { kPoolBlock, kHeap, kDevice };

  // Each takes ownership of a non-null piece. `capacity` is the number of
  // bytes Java sees: at most the block's size for a pool block.
  static std::unique_ptr<NativePicture> adoptPoolBlock(YUVFrameBuffer* block, size_t capacity);
  static std::unique_ptr<NativePicture> adoptHeap(void* bytes, size_t capacity);
  static std::unique_ptr<NativePicture> adoptDevice(HwFrame* frame);
  ~NativePicture();

  NativePicture(const NativePicture&) = delete;
  NativePicture& operator=(const NativePicture&) = delete;

  Kind kind() const { return kind_; }
  bool isHost() const { return kind_ != Kind::kDevice; }
  // What Java holds: the data address of a host picture, the record's
  // address of a device frame.
  uintptr_t key() const;
  // Host pictures: the bytes and how many Java sees.
  void* bytes() const;
  size_t capacity() const { return capacity_; }
  // The pool block (Java's poolBufferReference), null for other kinds.
  YUVFrameBuffer* poolBlock() const { return kind_ == Kind::kPoolBlock ? block_ : nullptr; }
  HwFrame* device() const { return kind_ == Kind::kDevice ? frame_ : nullptr; }

  // An independent copy: a host picture copies its bytes into a pool block of
  // the source block's own shape when `usePool` and this is a pool block
  // (falling back to the heap when the pool has none), else into a heap
  // block; a device frame is cloned by its back end. Null when no memory
  // could be had, or for a device frame whose back end cannot clone.
  std::unique_ptr<NativePicture> copy(bool usePool) const;

  // A device frame's picture brought to the host as planar YUV 4:2:0 in a
  // heap block of width * height * 3 / 2 bytes; the frame stays as it is.
  // Null (with one line on standard error naming `native`) for a frame
  // without a download, of an impossible size, or without memory.
  std::unique_ptr<NativePicture> download(const char* native) const;

 private:
  NativePicture(Kind kind, size_t capacity) : kind_(kind), capacity_(capacity) {}

  const Kind kind_;
  const size_t capacity_;
  YUVFrameBuffer* block_ = nullptr;  // kPoolBlock
  void* heap_ = nullptr;             // kHeap
  HwFrame* frame_ = nullptr;         // kDevice
};

// The pieces Java holds, keyed by what Java sees (NativePicture::key). One
// per bridge library; any thread may use it. Its mutex guards only the map:
// a piece is released after it has left the map, and a piece a native is
// reading stays alive through its shared pointer until that native is done,
// whatever another thread frees meanwhile.
class OutstandingPictures {
 public:
  using Shared = std::shared_ptr<const NativePicture>;

  // Records a piece Java is about to receive.
  void add(std::unique_ptr<NativePicture> picture);

  // The host picture at `data` whose pool block is `poolReference` (0 for a
  // heap picture), kept alive for the caller; null, with one line naming
  // `native`, when Java holds no such picture (unknown, freed, or a forged
  // or mismatched pool reference).
  Shared findHost(const char* native, uintptr_t data, uintptr_t poolReference) const;
  // The device frame at `record`; null with one line as above.
  Shared findDevice(const char* native, uintptr_t record) const;

  // The pieces of one result, taken out of the set; each is released when
  // its last holder drops it.
  struct Taken {
    Shared host;
    Shared device;
  };
  // Takes the pieces of one result out of the set for release: the host
  // picture at `data` (0: none) with pool block `poolReference`, and the
  // device frame at `record` (0: none). All or nothing: when a named piece is
  // not held as named, nothing is taken, false is returned and one line names
  // `native`.
  bool take(const char* native, uintptr_t data, uintptr_t poolReference, uintptr_t record,
            Taken* taken);

  // Pieces held at the moment (for tests).
  size_t size() const;

 private:
  Shared findLocked(uintptr_t key, bool host, uintptr_t poolReference) const;

  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, Shared> held_;  // guarded by mutex_
};

#endif
