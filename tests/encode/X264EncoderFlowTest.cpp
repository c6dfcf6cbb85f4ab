// What X264Encoder hands its back end, seen through a recording stand-in for
// libx264enc_layer that CTest puts first on the library search path: the
// caller's picture in place, a reconfigure before a picture of a new size,
// scaling into the scaling picture, key-frame requests, the family lock
// around open, close and reconfigure but not around encoding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media_limits.h"
#include "EncodeMedia.h"
#include "MutexProvider.h"
#include "X264Encoder.h"
#include "recording.h"

using namespace encodetest;

namespace {

// Builds the open record every flow test starts from: 30/1 frame rate, one megabit, a 30-picture
// GOP and codec "H264". Only the size varies, and tests set resample or the hostParam fields on
// the copy before init.
EncodeOpenStruct openRecord(int width, int height) {
  EncodeOpenStruct open{};
  open.nominator = 30;
  open.denominator = 1;
  open.width = width;
  open.height = height;
  open.bitRate = 1000000;
  open.gopSize = 30;
  open.codec = "H264";
  return open;
}

class X264EncoderFlow : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(path != nullptr && std::string(path).find("x264-standin-") != std::string::npos)
        << "run through ctest, which puts the recording stand-in on LD_LIBRARY_PATH";
    ASSERT_EQ(X264Encoder::loadX264Library(), 1);
    // RTLD_NOLOAD only finds a library that is already in the process and returns null otherwise.
    // loadX264Library must therefore have loaded the layer first, and this handle serves only to
    // look up the recording functions.
    void* library = dlopen("libx264enc_layer.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    callsFn_ = reinterpret_cast<X264StandinCallsFn>(dlsym(library, "x264_standin_calls"));
    resetFn_ = reinterpret_cast<X264StandinResetFn>(dlsym(library, "x264_standin_reset"));
    // dlclose drops just the reference taken by the NOLOAD dlopen, so both function pointers stay
    // valid for the test.
    dlclose(library);  // still loaded by the encoder's own handle
    ASSERT_NE(callsFn_, nullptr) << "the loaded layer is not the recording stand-in";
    // Clears calls recorded by earlier tests in the process before this test starts.
    resetFn_();
  }

  std::vector<X264StandinCall> calls() const {
    int count = 0;
    const X264StandinCall* all = callsFn_(&count);
    return std::vector<X264StandinCall>(all, all + count);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const X264StandinCall& c : calls()) out.emplace_back(c.name);
    return out;
  }

  // Returns the final recorded call with this name, copied into a function-local static so the
  // pointer outlives the temporary vector. Each call overwrites that static, so a pointer from an
  // earlier last() then shows the newer match.
  const X264StandinCall* last(const std::string& name) const {
    static X264StandinCall found;
    bool any = false;
    for (const X264StandinCall& c : calls()) {
      if (name == c.name) {
        found = c;
        any = true;
      }
    }
    return any ? &found : nullptr;
  }

  X264StandinCallsFn callsFn_ = nullptr;
  X264StandinResetFn resetFn_ = nullptr;
};

// Encodes `bytes` bytes at buffer + offset; returns the result after
// copying nothing (the stand-in's bytes are static) and releasing it.
EncodeResult encodeAt(X264Encoder& encoder, Bytes& buffer, int offset, int size, int width,
                      int height, int picType, long pts) {
  EncodeResult result{};
  encoder.encode(buffer.data(), offset, size, pts, width, height, picType, &result, nullptr);
  // The copy is taken before release, because freeX264Result nulls the entry array and zeroes the
  // count. The tests then read count, timestamp, syncTime and release from the copy.
  EncodeResult copy = result;
  if (result.release != nullptr) result.release(&result);
  return copy;
}

}  // namespace

TEST_F(X264EncoderFlow, ConfiguredSizeReachesTheBackEndWithTheCallersPointerAndOffset) {
  X264Encoder encoder("x264flow01", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  encoder.init(&open);
  ASSERT_TRUE(encoder.isOpen());
  const int size = static_cast<int>(media::yuv420Size(320, 240));
  Bytes buffer(4321 + static_cast<size_t>(size));
  // Reset after init so the record holds only the encode's calls and not _x264_init_encoder.
  resetFn_();
  // The buffer is exactly 4321 + size bytes, with the picture at offset 4321 at the configured
  // 320x240.
  const EncodeResult r = encodeAt(encoder, buffer, 4321, size, 320, 240, 0, 5000);

  EXPECT_EQ(names(), (std::vector<std::string>{"_x264_fillBuffer", "_x264_encode_internal",
                                               "_x264_fillResult"}));
  const X264StandinCall* fill = last("_x264_fillBuffer");
  ASSERT_NE(fill, nullptr);
  // The back end must get the caller's own pointer and offset unchanged, meaning no copy into an
  // encoder-owned picture.
  EXPECT_EQ(fill->data, buffer.data());
  EXPECT_EQ(fill->offset, 4321);
  EXPECT_EQ(fill->width, 320);
  EXPECT_EQ(fill->height, 240);
  EXPECT_EQ(fill->pts, 5000);
  EXPECT_EQ(r.fragments.count, 1);
  EXPECT_EQ(r.timestamp, 5000 + kX264StandinPtsShift) << "the back end's encoded pts";
  EXPECT_EQ(r.syncTime, 0);
  EXPECT_EQ(r.release, &freeX264Result);
  // Filling, encoding and result collection all run without the family lock.
  for (const X264StandinCall& c : calls()) EXPECT_EQ(c.lockHeld, 0) << c.name << " is not locked";
}

TEST_F(X264EncoderFlow, OtherSizeWithoutScalingReconfiguresUnderTheLockBeforeThePictureIsTaken) {
  X264Encoder encoder("x264flow02", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  encoder.init(&open);
  // 160x128 differs from the configured 320x240, and resample is left off.
  const int size = static_cast<int>(media::yuv420Size(160, 128));
  Bytes buffer(100 + static_cast<size_t>(size));
  resetFn_();
  encodeAt(encoder, buffer, 100, size, 160, 128, 0, 7);

  // The reconfigure comes first, so the back end is already at 160x128 when the picture is filled.
  EXPECT_EQ(names(), (std::vector<std::string>{"_x264_setVideoResolutions", "_x264_fillBuffer",
                                               "_x264_encode_internal", "_x264_fillResult"}));
  const X264StandinCall* reconfigure = last("_x264_setVideoResolutions");
  ASSERT_NE(reconfigure, nullptr);
  EXPECT_EQ(reconfigure->width, 160);
  EXPECT_EQ(reconfigure->height, 128);
  // Reconfiguring is done under the family lock, unlike the three encoding calls that follow.
  EXPECT_EQ(reconfigure->lockHeld, 1);
  const X264StandinCall* fill = last("_x264_fillBuffer");
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->data, buffer.data());
  EXPECT_EQ(fill->offset, 100);
  EXPECT_EQ(fill->width, 160);
  EXPECT_EQ(fill->height, 128);
}

TEST_F(X264EncoderFlow, OtherSizeWithScalingIsScaledIntoThePictureOfTheConfiguredSize) {
  X264Encoder encoder("x264flow03", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  // With resample set, init allocates a scaling picture at the configured size.
  open.resample = true;
  encoder.init(&open);
  const Bytes picture = makePicture(160, 128, 0);
  Bytes buffer = picture;
  resetFn_();
  const EncodeResult r =
      encodeAt(encoder, buffer, 0, static_cast<int>(buffer.size()), 160, 128, 0, 9);

  EXPECT_EQ(names(), (std::vector<std::string>{"_x264_fillBuffer", "_x264_encode_internal",
                                               "_x264_fillResult"}));
  const X264StandinCall* fill = last("_x264_fillBuffer");
  ASSERT_NE(fill, nullptr);
  // The filled picture is the encoder's scaling picture, not the caller's buffer, at offset 0 and
  // the configured 320x240.
  EXPECT_NE(fill->data, buffer.data());
  EXPECT_EQ(fill->offset, 0);
  EXPECT_EQ(fill->width, 320);
  EXPECT_EQ(fill->height, 240);
  EXPECT_EQ(r.fragments.count, 1);
}

TEST_F(X264EncoderFlow, ScalingWithoutAScalingPictureRefusesThePicture) {
  X264Encoder encoder("x264flow04", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  open.resample = true;
  open.hostParam1 = 1;  // the stand-in reports a size no scaling picture fits
  testing::internal::CaptureStderr();
  encoder.init(&open);
  const std::string err = testing::internal::GetCapturedStderr();
  // Init logs the failed 0x0 allocation on stderr but still reports the encoder open.
  EXPECT_NE(err.find("Failed to allocate YUV buffer 0x0"), std::string::npos) << err;
  ASSERT_TRUE(encoder.isOpen());

  Bytes buffer = makePicture(160, 128, 0);
  resetFn_();
  const EncodeResult r =
      encodeAt(encoder, buffer, 0, static_cast<int>(buffer.size()), 160, 128, 0, 9);
  EXPECT_EQ(r.fragments.count, 0);
  EXPECT_EQ(r.release, nullptr);
  EXPECT_FALSE(encoder.lastError().empty());
  // The picture is refused before any back-end call, so nothing is recorded after the reset.
  EXPECT_TRUE(names().empty()) << "nothing reaches the back end";
}

TEST_F(X264EncoderFlow, PicType1RequestsAnIdrForThatPictureOnly) {
  X264Encoder encoder("x264flow05", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  encoder.init(&open);
  const int size = static_cast<int>(media::yuv420Size(320, 240));
  Bytes buffer(static_cast<size_t>(size));
  // Only picType 1 inserts _x264_requestIFrame between filling and encoding. Running 2 and 3 after
  // it shows the request does not carry over to later pictures.
  for (int picType : {0, 1, 2, 3}) {
    resetFn_();
    encodeAt(encoder, buffer, 0, size, 320, 240, picType, 1);
    std::vector<std::string> expected{"_x264_fillBuffer"};
    if (picType == 1) expected.emplace_back("_x264_requestIFrame");
    expected.emplace_back("_x264_encode_internal");
    expected.emplace_back("_x264_fillResult");
    EXPECT_EQ(names(), expected) << "picType " << picType;
  }
}

TEST_F(X264EncoderFlow, OpenAndCloseRunUnderTheFamilyLockAndGetItsMutex) {
  // Reset before init, because init_encoder is one of the calls checked here.
  resetFn_();
  {
    X264Encoder encoder("x264flow06", nullptr);
    EncodeOpenStruct open = openRecord(320, 240);
    encoder.init(&open);
    encoder.destroy();
    // A second destroy must add no second close.
    encoder.destroy();
  }
  EXPECT_EQ(names(),
            (std::vector<std::string>{"_x264_init_encoder", "_x264_close_encoder"}));
  // Open and close both ran with the family lock held.
  for (const X264StandinCall& c : calls()) EXPECT_EQ(c.lockHeld, 1) << c.name;

  resetFn_();
  {
    X264Encoder encoder("x264flow07", nullptr);
    EncodeOpenStruct open = openRecord(320, 240);
    encoder.init(&open);
  }  // never destroyed: the destructor closes
  // The destructor's close is the only close recorded for this encoder.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"_x264_init_encoder", "_x264_close_encoder"}));
}

TEST_F(X264EncoderFlow, FailedEncodeGivesAnEmptyResult) {
  X264Encoder encoder("x264flow08", nullptr);
  EncodeOpenStruct open = openRecord(320, 240);
  open.hostParam2 = 1;  // the stand-in fails every encode
  encoder.init(&open);
  const int size = static_cast<int>(media::yuv420Size(320, 240));
  Bytes buffer(static_cast<size_t>(size));
  testing::internal::CaptureStderr();
  const EncodeResult r = encodeAt(encoder, buffer, 0, size, 320, 240, 0, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The encoder writes the back end's -1 to stderr.
  EXPECT_NE(err.find("encode result -1"), std::string::npos) << err;
  EXPECT_EQ(r.fragments.count, 0);
  // A failed encode leaves no release, so the caller has nothing to free.
  EXPECT_EQ(r.release, nullptr);
  EXPECT_FALSE(encoder.lastError().empty());
}
