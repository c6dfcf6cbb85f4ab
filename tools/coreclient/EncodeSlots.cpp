/*
 * Plans where raw pictures wait at the top of an encode area and how large a transcode's two areas
 * must be. It then hands those slots between a filling thread and an encoding thread. One mutex
 * and one condition variable cover all queue state. Every change notifies all waiters, and each
 * wait's condition includes aborted_, so abort releases every blocked call.
 */
#include "EncodeSlots.h"

#include <algorithm>

namespace coreclient {

namespace {

constexpr size_t kAlign = 64;

}  // namespace

SlotLayout planSlots(size_t areaSize, size_t pictureSize, int depth) {
  SlotLayout layout;
  // Example: area 1000, picture 100, depth 4 gives areaTop 960, slotSize 128, output room 150, and
  // 810 / 128 = 6 fitting slots, clamped to 4, at offsets 832, 704, 576 and 448.
  layout.areaTop = areaSize & ~(kAlign - 1);
  layout.pictureSize = pictureSize;
  if (pictureSize == 0 || depth <= 0 || pictureSize > layout.areaTop) return layout;
  layout.slotSize = (pictureSize + kAlign - 1) & ~(kAlign - 1);
  if (layout.slotSize > layout.areaTop) return layout;
  const size_t outputRoom = pictureSize + pictureSize / 2;
  const size_t aboveRoom = layout.areaTop > outputRoom ? layout.areaTop - outputRoom : 0;
  const size_t fitting = aboveRoom / layout.slotSize;
  // At least 1: a slot that fits the area but overlaps the output room is still used, since with
  // one slot the only picture is the one being encoded.
  layout.count = static_cast<int>(std::clamp<size_t>(fitting, 1, static_cast<size_t>(depth)));
  return layout;
}

AreaSizes planAreas(size_t minimum, size_t pictureSize, int depth) {
  const auto pageAligned = [](size_t n) { return (n + 4095) & ~size_t{4095}; };
  const size_t slot = (pictureSize + kAlign - 1) & ~(kAlign - 1);
  AreaSizes sizes;
  sizes.decode = std::max(minimum, pageAligned(slot + pictureSize / 2 + kAlign));
  if (pictureSize == 0 || planSlots(minimum, pictureSize, depth).count > 0) {
    sizes.encode = minimum;
    sizes.depth = depth;
  } else {
    sizes.depth = std::min(depth, 2);
    // The added kAlign survives planSlots rounding areaTop down; e.g. picture 100000, depth 2:
    // needed 350064, area 352256, which planSlots splits into exactly 2 slots.
    const size_t needed = pictureSize + pictureSize / 2 + static_cast<size_t>(sizes.depth) * slot;
    sizes.encode = std::max(minimum, pageAligned(needed + kAlign));
  }
  return sizes;
}

EncodeSlots::EncodeSlots(size_t areaSize, int depth)
    : areaSize_(areaSize), depth_(std::max(1, depth)), storage_(static_cast<size_t>(depth_)) {}

SlotPicture* EncodeSlots::takeFree(size_t pictureSize) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto allBack = [this] { return free_.size() == static_cast<size_t>(layout_.count); };
  // allBack also holds before the first layout and after a failed one (0 free of 0 slots), so
  // those calls go straight to laying out.
  changed_.wait(lock, [&] {
    return aborted_ || (layout_.pictureSize == pictureSize && !free_.empty()) || allBack();
  });
  if (aborted_) return nullptr;
  if (layout_.pictureSize != pictureSize || layout_.count == 0) {
    // Every slot is back: lay them out for the new size.
    layout_ = planSlots(areaSize_, pictureSize, depth_);
    free_.clear();
    for (int i = 0; i < layout_.count; ++i) {
      SlotPicture& slot = storage_[static_cast<size_t>(i)];
      slot = SlotPicture{};
      slot.offset = layout_.offset(i);
      free_.push_back(&slot);
    }
    if (free_.empty()) return nullptr;
  }
  SlotPicture* slot = free_.front();
  free_.pop_front();
  slot->size = pictureSize;
  return slot;
}

void EncodeSlots::push(SlotPicture* picture) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(picture);
  }
  changed_.notify_all();
}

SlotPicture* EncodeSlots::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return aborted_ || closed_ || !ready_.empty(); });
  if (aborted_ || ready_.empty()) return nullptr;
  SlotPicture* picture = ready_.front();
  ready_.pop_front();
  return picture;
}

void EncodeSlots::giveBack(SlotPicture* picture) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(picture);
  }
  changed_.notify_all();
}

void EncodeSlots::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void EncodeSlots::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
  }
  changed_.notify_all();
}

SlotLayout EncodeSlots::layout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return layout_;
}

}  // namespace coreclient
