// Every codec owns its back end: destroy() closes it and may be called again,
// a codec deleted without destroy() closes it in its destructor (under the
// family lock, like destroy()), and an init() that fails leaves nothing open.
// In the sanitizer pass LeakSanitizer also fails the program at exit if any
// of these paths leaves a back end allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include "CudaDecoder.h"
#include "CudaEncoder.h"
#include "FFmpegDecoder.h"
#include "FFmpegEncoder.h"
#include "MutexProvider.h"
#include "OpenH264Decoder.h"
#include "OpenH264Encoder.h"
#include "util.h"

namespace {

DecodeOpenStruct decodeRecord(const char* codec) {
  DecodeOpenStruct open{};
  open.nominator = 30;
  open.denominator = 1;
  open.width = 320;
  open.height = 240;
  open.codec = codec;
  return open;
}

EncodeOpenStruct encodeRecord(const char* codec, int width, int height) {
  EncodeOpenStruct open{};
  open.nominator = 30;
  open.denominator = 1;
  open.width = width;
  open.height = height;
  open.bitRate = 500000;
  open.gopSize = 30;
  open.codec = codec;
  return open;
}

// A host-form codec (no area) after init(), held through the root of the
// class tree, with its interface's destroy().
struct Initialised {
  std::unique_ptr<AbstractCodec> codec;
  void (*destroy)(AbstractCodec* codec);
};

// init() exceptions are swallowed: the failed-open cases look at the codec.
template <class Codec, class Record>
Initialised initialised(Record open) {
  auto codec = std::make_unique<Codec>(util::random_string(10), nullptr);
  try {
    codec->init(&open);
  } catch (const DecoderException&) {
  } catch (const EncoderException&) {
  }
  return {std::move(codec), [](AbstractCodec* c) { static_cast<Codec*>(c)->destroy(); }};
}

struct LifetimeCase {
  const char* label;
  MutexIndex family;  // the lock the codec closes its back end under
  Initialised (*make)();
};

std::ostream& operator<<(std::ostream& os, const LifetimeCase& c) { return os << c.label; }

std::string caseName(const testing::TestParamInfo<LifetimeCase>& info) { return info.param.label; }

// Codecs whose back end opens on any machine (the GPU families need a GPU).
const LifetimeCase kOpenCases[] = {
    {"FFmpegDecoder", MUTEX_FFMPEG,
     [] { return initialised<FFmpegDecoder>(decodeRecord("H264")); }},
    {"OpenH264Decoder", MUTEX_OPENH264,
     [] { return initialised<OpenH264Decoder>(decodeRecord("H264")); }},
    {"FFmpegEncoder", MUTEX_FFMPEG,
     [] { return initialised<FFmpegEncoder>(encodeRecord("H264", 320, 240)); }},
    {"OpenH264Encoder", MUTEX_OPENH264,
     [] { return initialised<OpenH264Encoder>(encodeRecord("H264", 320, 240)); }},
};

// Opens that fail on every machine, by throwing or (OpenH264's encoder) not.
const LifetimeCase kFailedOpenCases[] = {
    {"FFmpegDecoderUnknownCodec", MUTEX_FFMPEG,
     [] { return initialised<FFmpegDecoder>(decodeRecord("NOPE")); }},
    {"OpenH264DecoderNotH264", MUTEX_OPENH264,
     [] { return initialised<OpenH264Decoder>(decodeRecord("VP8")); }},
    {"CudaDecoderUnknownCodec", MUTEX_CUDA,
     [] { return initialised<CudaDecoder>(decodeRecord("NOPE")); }},
    {"FFmpegEncoderUnknownCodec", MUTEX_FFMPEG,
     [] { return initialised<FFmpegEncoder>(encodeRecord("NOPE", 320, 240)); }},
    {"FFmpegEncoderRefusedSettings", MUTEX_FFMPEG,
     [] { return initialised<FFmpegEncoder>(encodeRecord("H263", 320, 240)); }},
    {"OpenH264EncoderNoSize", MUTEX_OPENH264,
     [] { return initialised<OpenH264Encoder>(encodeRecord("H264", 0, 0)); }},
    {"CudaEncoderNotH264", MUTEX_CUDA,
     [] { return initialised<CudaEncoder>(encodeRecord("VP8", 320, 240)); }},
};

class OpenCodecLifetime : public testing::TestWithParam<LifetimeCase> {};

TEST_P(OpenCodecLifetime, DestroyClosesAndASecondDestroyDoesNothing) {
  Initialised c = GetParam().make();
  ASSERT_TRUE(c.codec->isOpen());
  c.destroy(c.codec.get());
  EXPECT_FALSE(c.codec->isOpen());
  c.destroy(c.codec.get());
  EXPECT_FALSE(c.codec->isOpen());
}

TEST_P(OpenCodecLifetime, DeletingWithoutDestroyClosesTheBackEndUnderTheFamilyLock) {
  Initialised c = GetParam().make();
  ASSERT_TRUE(c.codec->isOpen());
  FMutex* lock = MutexProvider::getInstance()->getLock(GetParam().family);
  std::atomic<bool> deleted{false};
  lock->enter();
  std::thread deleter([&] {
    c.codec.reset();
    deleted = true;
  });
  // A destructor that closed nothing, or closed without the lock, would be
  // done long before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(deleted) << "the back end was not closed under the family lock";
  lock->leave();
  deleter.join();
  EXPECT_TRUE(deleted);
}

INSTANTIATE_TEST_SUITE_P(Codecs, OpenCodecLifetime, testing::ValuesIn(kOpenCases), caseName);

class FailedOpenLifetime : public testing::TestWithParam<LifetimeCase> {};

TEST_P(FailedOpenLifetime, LeavesNothingOpenAndDestroyAndDeleteAreHarmless) {
  Initialised c = GetParam().make();
  EXPECT_FALSE(c.codec->isOpen());
  c.destroy(c.codec.get());
  EXPECT_FALSE(c.codec->isOpen());
  c.codec.reset();
}

INSTANTIATE_TEST_SUITE_P(Codecs, FailedOpenLifetime, testing::ValuesIn(kFailedOpenCases),
                         caseName);

}  // namespace
