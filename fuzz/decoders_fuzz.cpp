// The decode back ends with extra data. The first byte picks the decoder, a
// slice is the extra data (none when empty), every further slice is one
// access unit, put into the area and decoded as the worker does: the picture
// lands at byte 0 of the area and must fit it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FFmpegDecoder.h"
#include "FuzzInput.h"
#include "OpenH264Decoder.h"

namespace {

struct Choice {
  const char* codec;
  bool openh264;
};

constexpr Choice kChoices[] = {
    {"H264", false}, {"HEVC", false},  {"VP8", false},   {"MPEG1", false},
    {"MPEG4", false}, {"H263", false}, {"MJPEG", false}, {"H264", true},
};
constexpr size_t kChoiceCount = sizeof(kChoices) / sizeof(kChoices[0]);

// Enough units to get past a key frame into predicted pictures.
constexpr int kMaxUnits = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::shared_ptr<ShmArea>& area = fuzz::FuzzArea::instance().area();
  fuzz::InputReader input(data, size);
  const Choice& choice = kChoices[input.byte() % kChoiceCount];

  std::unique_ptr<AbstractDecoder> decoder;
  if (choice.openh264) {
    decoder = std::make_unique<OpenH264Decoder>("fuzz", area);
  } else {
    decoder = std::make_unique<FFmpegDecoder>("fuzz", area);
  }
  DecodeOpenStruct open{};
  open.nominator = 25;
  open.denominator = 1;
  open.width = 64;
  open.height = 48;
  open.codec = choice.codec;
  try {
    decoder->init(&open);
  } catch (const DecoderException&) {
    return 0;
  }

  const uint8_t* slice = nullptr;
  size_t length = 0;
  if (input.slice(&slice, &length) && length > 0) {
    decoder->setExtraDataBuffer(const_cast<uint8_t*>(slice), static_cast<int>(length));
  }
  unsigned char* base = area->data();
  const auto checkPicture = [](int rc, const DecodeResultStruct& result) {
    if (rc >= 0 && (result.size <= 0 || result.size > media::kShmAreaSize ||
                    result.size != media::yuv420Size(result.width, result.height))) {
      std::abort();  // a picture the reply would describe wrongly
    }
  };
  for (int i = 0; i < kMaxUnits && input.slice(&slice, &length); ++i) {
    DecodeResultStruct result{};
    void* output = base;
    if (length == 0) {
      // An empty slice ends the stream there: held pictures come out, then
      // the decoder takes the rest as a new stream.
      checkPicture(decoder->drain(&result, &output), result);
      continue;
    }
    std::memcpy(base + fuzz::kUnitOffset, slice, length);
    const int rc = decoder->decode(base, static_cast<int>(fuzz::kUnitOffset),
                                   static_cast<int>(length), i, &result, &output, 0, 0, 0);
    checkPicture(rc, result);
  }
  // The end of the input ends the stream. A decoder holds at most a few dozen
  // pictures back; a drain that gives more would never end.
  constexpr int kMaxHeld = 64;
  for (int i = 0; i <= kMaxHeld; ++i) {
    DecodeResultStruct result{};
    void* output = base;
    const int rc = decoder->drain(&result, &output);
    checkPicture(rc, result);
    if (rc < 0) break;
    if (i == kMaxHeld) std::abort();
  }
  decoder->destroy();
  return 0;
}
