// Opens the FFmpeg back end refuses must give back everything they took:
// a core that keeps retrying a bad open record would otherwise grow the
// worker without bound. In the sanitizer build LeakSanitizer checks the
// whole process after the refusals; elsewhere only the refusals are checked.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "CodecExceptions.h"
#include "FFmpegEncoder.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "WorkerHarness.h"

#if defined(__SANITIZE_ADDRESS__)
#define TRANSCODER_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRANSCODER_LEAK_CHECK 1
#endif
#endif
#ifdef TRANSCODER_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

struct RefusedOpen {
  const char* what;
  const char* codec;
  int width, height, level;
};

std::ostream& operator<<(std::ostream& out, const RefusedOpen& c) { return out << c.what; }

class RefusedOpens : public testing::TestWithParam<RefusedOpen> {};

TEST_P(RefusedOpens, TwentyRefusalsLeakNothing) {
  const RefusedOpen& c = GetParam();
  std::string error;
  std::shared_ptr<ShmArea> area =
      ShmArea::create(*SessionId::parse(testsupport::uniqueSessionId()), &error);
  ASSERT_TRUE(area) << error;

  for (int i = 0; i < 20; ++i) {
    FFmpegEncoder encoder("refused-open", area);
    EncodeOpenStruct open{};
    open.nominator = 30;
    open.denominator = 1;
    open.width = c.width;
    open.height = c.height;
    open.bitRate = 500000;
    open.level = c.level;
    open.codec = c.codec;
    EXPECT_THROW(encoder.init(&open), EncoderException);
    EXPECT_FALSE(encoder.isOpen());
  }
  area->unlink();
  area.reset();
#ifdef TRANSCODER_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (see above)";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOpens,
    testing::Values(RefusedOpen{"H264LevelOutOfRange", "H264", 320, 240, INT_MAX},
                    RefusedOpen{"H264LevelNotInTheTable", "H264", 320, 240, 14},
                    RefusedOpen{"H264OddSize", "H264", 321, 241, 0},
                    RefusedOpen{"H263SizeWithoutACode", "H263", 320, 240, 0}),
    [](const testing::TestParamInfo<RefusedOpen>& info) { return std::string(info.param.what); });

}  // namespace
