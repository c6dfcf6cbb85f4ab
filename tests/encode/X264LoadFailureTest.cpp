// Loading the x264 back end where the library found by name is not a usable
// layer: CTest runs this program with a directory holding such a stand-in
// first on the library search path (one that the loader cannot load, and one
// that lacks the layer's functions). Each test runs in a process of its own,
// so each sees the process's first load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EncodeMedia.h"
#include "OpenH264Encoder.h"
#include "X264Encoder.h"

namespace {

// The stand-in must be what the loader finds; without it the real layer
// would load and every expectation here would be wrong for a plain reason.
void requireStandIn() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(path != nullptr && std::string(path).find("x264-standin-") != std::string::npos)
      << "run through ctest, which puts a stand-in layer on LD_LIBRARY_PATH";
}

}  // namespace

TEST(X264LoadFailure, BeforeAnyLoadTheHostMakerBuildsOpenH264) {
  requireStandIn();
  EXPECT_EQ(X264Encoder::isAvailable(), 0);
  std::unique_ptr<AbstractEncoder> encoder = hostPlainH264EncoderMaker()("x264fail01");
  EXPECT_NE(dynamic_cast<OpenH264Encoder*>(encoder.get()), nullptr);
}

TEST(X264LoadFailure, FailureIsReportedOnceAndLaterLoadsNeitherRetryNorBlock) {
  requireStandIn();
  testing::internal::CaptureStderr();
  EXPECT_EQ(X264Encoder::loadX264Library(), 0);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("Can not load library "), std::string::npos) << first;

  // Later calls, from this thread and from others at once, return the first
  // outcome without a new attempt (which would print again).
  testing::internal::CaptureStderr();
  EXPECT_EQ(X264Encoder::loadX264Library(), 0);
  std::vector<int> outcomes(4, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&outcomes, i] { outcomes[i] = X264Encoder::loadX264Library(); });
  }
  for (std::thread& t : threads) t.join();
  const std::string later = testing::internal::GetCapturedStderr();
  EXPECT_EQ(later, "");
  for (int outcome : outcomes) EXPECT_EQ(outcome, 0);
  EXPECT_EQ(X264Encoder::isAvailable(), 0);
}

TEST(X264LoadFailure, EncoderNeverOpensAndRefusesPictures) {
  requireStandIn();
  testing::internal::CaptureStderr();
  X264Encoder::loadX264Library();
  testing::internal::GetCapturedStderr();

  X264Encoder encoder("x264fail02", nullptr);
  EncodeOpenStruct open{};
  open.width = 320;
  open.height = 240;
  open.codec = "H264";
  EXPECT_NO_THROW(encoder.init(&open));
  EXPECT_FALSE(encoder.isOpen());
  EXPECT_FALSE(encoder.lastError().empty());
  encodetest::Bytes picture = encodetest::makePicture(320, 240, 0);
  EncodeResult result{};
  encoder.encode(picture.data(), 0, static_cast<int>(picture.size()), 0, 320, 240, 1, &result,
                 nullptr);
  EXPECT_EQ(result.fragments.count, 0);
  EXPECT_EQ(result.release, nullptr);
  encoder.setResolution(640, 480);
  encoder.destroy();

  std::unique_ptr<AbstractEncoder> made = hostPlainH264EncoderMaker()("x264fail03");
  EXPECT_NE(dynamic_cast<OpenH264Encoder*>(made.get()), nullptr);
}
