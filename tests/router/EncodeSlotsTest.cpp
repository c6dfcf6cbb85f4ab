// Picture slots in the encode session's area: where pictures of each size
// are placed (clear of the encoder's output, inside the area, apart from
// each other), and how the decoding and encoding threads hand slots back
// and forth, including a new layout when the picture size changes.
#include "EncodeSlots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "CoreClient.h"

namespace {

using namespace std::chrono_literals;
using coreclient::AreaSizes;
using coreclient::EncodeSlots;
using coreclient::planAreas;
using coreclient::kAreaSize;
using coreclient::planSlots;
using coreclient::SlotLayout;
using coreclient::SlotPicture;

constexpr size_t yuv420(size_t width, size_t height) {
  return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

struct LayoutCase {
  const char* label;
  size_t pictureSize;
  int depth;
  int expectedCount;
};

TEST(SlotLayoutTest, PlacesSlotsAtTheTopClearOfOutputRoom) {
  const LayoutCase cases[] = {
      {"640x360, three wanted", yuv420(640, 360), 3, 3},
      {"640x360, one wanted", yuv420(640, 360), 1, 1},
      {"1280x720: two fit above 1.5 pictures of output", yuv420(1280, 720), 3, 2},
      {"1920x1080: one slot only", yuv420(1920, 1080), 3, 1},
      {"321x241: odd size rounded up to 64", yuv420(321, 241), 3, 3},
      {"a picture of the whole area", kAreaSize, 3, 1},
      {"larger than the area", kAreaSize + 1, 3, 0},
      {"no bytes", 0, 3, 0},
      {"no depth", yuv420(640, 360), 0, 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    const SlotLayout layout = planSlots(kAreaSize, c.pictureSize, c.depth);
    ASSERT_EQ(layout.count, c.expectedCount);
    if (layout.count == 0) continue;
    EXPECT_GE(layout.slotSize, c.pictureSize);
    EXPECT_EQ(layout.offset(0) + layout.slotSize, kAreaSize);
    for (int i = 0; i < layout.count; ++i) {
      EXPECT_EQ(layout.offset(i) % 64, 0u) << "slot " << i;
      if (i > 0) {
        EXPECT_LE(layout.offset(i) + c.pictureSize, layout.offset(i - 1)) << "slot " << i;
      }
    }
    if (layout.count > 1) {
      // Output of one and a half raw pictures fits below every slot.
      EXPECT_GE(layout.offset(layout.count - 1), c.pictureSize + c.pictureSize / 2);
    }
  }
}

TEST(SlotLayoutTest, OutputReachingAWaitingPictureIsCaughtOnlyWithSeveralSlots) {
  const SlotLayout two = planSlots(kAreaSize, yuv420(1280, 720), 2);
  ASSERT_EQ(two.count, 2);
  EXPECT_FALSE(two.outputReachesSlots(0));
  EXPECT_FALSE(two.outputReachesSlots(two.offset(1)));
  EXPECT_TRUE(two.outputReachesSlots(two.offset(1) + 1));

  // With one slot the only picture is the one just encoded.
  const SlotLayout one = planSlots(kAreaSize, yuv420(1920, 1080), 3);
  ASSERT_EQ(one.count, 1);
  EXPECT_FALSE(one.outputReachesSlots(kAreaSize));
}

TEST(EncodeSlotsTest, HandsOutDistinctSlotsAndWaitsWhileNoneIsFree) {
  const size_t size = yuv420(1280, 720);
  EncodeSlots slots(kAreaSize, 3);
  SlotPicture* first = slots.takeFree(size);
  SlotPicture* second = slots.takeFree(size);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->offset, second->offset);
  EXPECT_EQ(first->size, size);
  EXPECT_EQ(slots.layout().count, 2);

  // Both slots are out: the next take waits until one comes back.
  auto third = std::async(std::launch::async, [&] { return slots.takeFree(size); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  slots.push(first);
  SlotPicture* popped = slots.pop();
  ASSERT_EQ(popped, first);
  slots.giveBack(popped);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third.get()->offset, first->offset);
  slots.abort();
}

TEST(EncodeSlotsTest, PicturesComeOutInOrderAndTheEndFollowsTheLast) {
  const size_t size = yuv420(320, 240);
  EncodeSlots slots(kAreaSize, 3);
  std::vector<SlotPicture*> taken;
  for (int i = 0; i < 3; ++i) {
    SlotPicture* slot = slots.takeFree(size);
    ASSERT_NE(slot, nullptr);
    slot->timestamp = i;
    slots.push(slot);
    taken.push_back(slot);
  }
  slots.close();
  for (int i = 0; i < 3; ++i) {
    SlotPicture* picture = slots.pop();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->timestamp, i);
    slots.giveBack(picture);
  }
  EXPECT_EQ(slots.pop(), nullptr);
}

TEST(EncodeSlotsTest, ANewPictureSizeWaitsForEverySlotAndLaysThemOutAnew) {
  const size_t small = yuv420(640, 360);
  const size_t large = yuv420(1280, 720);
  EncodeSlots slots(kAreaSize, 3);
  SlotPicture* a = slots.takeFree(small);
  SlotPicture* b = slots.takeFree(small);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  slots.push(a);
  slots.push(b);

  // A larger picture would overlap the small ones still waiting.
  auto grown = std::async(std::launch::async, [&] { return slots.takeFree(large); });
  EXPECT_EQ(grown.wait_for(50ms), std::future_status::timeout);
  slots.giveBack(slots.pop());
  EXPECT_EQ(grown.wait_for(50ms), std::future_status::timeout);
  slots.giveBack(slots.pop());
  ASSERT_EQ(grown.wait_for(10s), std::future_status::ready);
  SlotPicture* slot = grown.get();
  ASSERT_NE(slot, nullptr);
  const SlotLayout layout = slots.layout();
  EXPECT_EQ(layout.pictureSize, large);
  EXPECT_EQ(layout.count, 2);
  EXPECT_EQ(slot->offset, layout.offset(0));
  EXPECT_EQ(slot->size, large);
  slots.abort();
}

TEST(EncodeSlotsTest, AbortWakesBothSides) {
  const size_t size = yuv420(1920, 1080);
  EncodeSlots slots(kAreaSize, 3);
  ASSERT_NE(slots.takeFree(size), nullptr);  // the one slot is out
  auto taker = std::async(std::launch::async, [&] { return slots.takeFree(size); });
  auto popper = std::async(std::launch::async, [&] { return slots.pop(); });
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  slots.abort();
  ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(popper.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(taker.get(), nullptr);
  EXPECT_EQ(popper.get(), nullptr);
}

// Pictures the protocol's area holds keep it (a worker of another make
// sees nothing new); bigger ones get areas that hold the picture with room
// for its access units, and an encode area whose slots all fit above
// output room of 1.5 pictures.
TEST(AreaPlanTest, AreasGrowOnlyForPicturesTheProtocolsAreaCannotHold) {
  struct Case {
    int width;
    int height;
    bool minimal;
  };
  for (const Case& c : {Case{320, 240, true}, Case{1280, 720, true}, Case{1920, 1080, true},
                        Case{2560, 1440, false}, Case{3840, 2160, false},
                        Case{7680, 4320, false}}) {
    const size_t picture = yuv420(c.width, c.height);
    const AreaSizes areas = planAreas(kAreaSize, picture, 3);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(c.minimal, areas.decode == kAreaSize && areas.encode == kAreaSize);
    EXPECT_EQ(c.minimal ? 3 : 2, areas.depth);
    EXPECT_GE(areas.decode, picture + picture / 2);
    const SlotLayout layout = planSlots(areas.encode, picture, areas.depth);
    ASSERT_GE(layout.count, 1);
    if (!c.minimal) {
      EXPECT_EQ(areas.depth, layout.count);
      EXPECT_FALSE(layout.outputReachesSlots(picture + picture / 2));
    }
  }
}

TEST(EncodeSlotsTest, APictureLargerThanTheAreaGetsNoSlot) {
  EncodeSlots slots(kAreaSize, 3);
  EXPECT_EQ(slots.takeFree(kAreaSize + 1), nullptr);
  // The slots still serve pictures that fit.
  EXPECT_NE(slots.takeFree(yuv420(640, 360)), nullptr);
}

}  // namespace
