// Picture slots in an encode session's area, passed between a transcode's
// decoding thread and its encoding thread.
//
// The decoding thread copies each decoded picture straight out of the decode
// session's area into a free slot of the encode session's area; the encoding
// thread names the slot's offset in its encode request and gives the slot
// back once the worker answered. So a picture is copied once on its way
// between the two workers, and that copy is made while the encoder still
// works on the picture before, not between two encodes.
//
// The worker lays each encoded picture from byte 0 of the same area, so the
// slots are stacked down from the top of the area, clear of output room of
// at least one and a half raw pictures below them. None of our encoders
// comes near that: an H.264 picture of raw (PCM) macroblocks is barely
// larger than the raw picture. Output that still reaches the lowest slot
// while more than one slot exists is the caller's to refuse
// (SlotLayout::outputReachesSlots), since it may have overwritten a waiting
// picture.
#ifndef TOOLS_CORECLIENT_ENCODE_SLOTS_H
#define TOOLS_CORECLIENT_ENCODE_SLOTS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace coreclient {

// Where pictures of one size wait in an area. A value type: constant once
// made.
struct SlotLayout {
  size_t areaTop = 0;      // the area's size rounded down to 64 bytes
  size_t pictureSize = 0;  // the raw picture size the layout was made for
  size_t slotSize = 0;     // pictureSize rounded up to 64 bytes
  int count = 0;           // 0: a picture of this size does not fit at all

  // Start of slot `index` (0 to count - 1), 64-byte aligned; slot 0 ends at
  // the top of the area.
  size_t offset(int index) const {
    return areaTop - (static_cast<size_t>(index) + 1) * slotSize;
  }
  // True when encoded output of `outputEnd` bytes from byte 0 may have
  // overwritten a picture waiting in another slot. Never with one slot: the
  // only picture then is the one just encoded.
  bool outputReachesSlots(size_t outputEnd) const {
    return count > 1 && outputEnd > offset(count - 1);
  }
};

// The layout for pictures of `pictureSize` bytes in an area of `areaSize`
// bytes: as many slots as fit above output room of 1.5 x pictureSize, at
// most `depth` and at least one, provided one fits in the area at all
// (count 0 otherwise, and for a pictureSize or depth of 0).
SlotLayout planSlots(size_t areaSize, size_t pictureSize, int depth);

// The areas one transcode's two sessions get for pictures of `pictureSize`
// bytes (0: not known): the protocol's `minimum` bytes (kAreaSize) where
// that holds them, so a worker of another make sees nothing new; larger
// otherwise, which this system's workers map whole.
struct AreaSizes {
  // The decoded picture from byte 0 and, above it, room for access units
  // of up to half a picture (and never less than half the area).
  size_t decode = 0;
  // Output room of 1.5 pictures below `depth` slots (planSlots).
  size_t encode = 0;
  // Slots to ask for: `depth` while the encode area is the minimum; at
  // most 2 beyond it, where each further slot costs a whole large picture.
  int depth = 0;
};
AreaSizes planAreas(size_t minimum, size_t pictureSize, int depth);

// A decoded picture in a slot, waiting for the encoder.
struct SlotPicture {
  size_t offset = 0;      // where it lies in the encode session's area
  size_t size = 0;        // its bytes
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;  // presentation time, in the input's time base
  int64_t duration = 0;   // in the same unit; 0: unknown
};

// The slots of one encode session's area. Free slots go to the decoding
// thread, filled ones to the encoding thread in the order they were
// filled. Thread-safe.
class EncodeSlots {
 public:
  // Up to `depth` slots in an area of `areaSize` bytes (see planSlots); the
  // layout is made by the first takeFree.
  EncodeSlots(size_t areaSize, int depth);

  // A free slot for a picture of `pictureSize` bytes, with its offset and
  // size set, waiting while there is none. A size other than the current
  // layout's waits until every slot is back and lays the slots out anew.
  // Null once aborted, and for a picture that fits no layout.
  SlotPicture* takeFree(size_t pictureSize);
  // Queues a slot from takeFree, filled, for the encoder.
  void push(SlotPicture* picture);
  // The next filled slot; null at the end (closed and empty) or once
  // aborted.
  SlotPicture* pop();
  // Returns a slot from pop whose picture the worker no longer needs.
  void giveBack(SlotPicture* picture);
  // No more pictures will be pushed.
  void close();
  // Both sides give up: every wait returns null.
  void abort();

  // The current layout (count 0 before the first takeFree).
  SlotLayout layout();

 private:
  // Constant after construction.
  const size_t areaSize_;
  const int depth_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<SlotPicture> storage_;  // depth_ entries; the first layout_.count in use
  SlotLayout layout_;
  std::deque<SlotPicture*> free_;
  std::deque<SlotPicture*> ready_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace coreclient

#endif
