// Which codec class serves an open (openDecoder / openEncoder): the framework
// list's first entry picks OpenH264 or CUDA for "H264" only (exact,
// case-sensitive), a CUDA codec that cannot start falls back to the second
// entry when that is "OPENH264", else to FFmpeg; everything else is FFmpeg.
// Opened over a real area, as the worker opens them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CodecSelect.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "gpudec_layer.h"
#include "gpuenc_layer.h"

namespace {

// A fresh area under a random id, removed again at the end.
class Area {
 public:
  Area() {
    static std::mt19937 rng(std::random_device{}());
    const std::string text =
        std::to_string(std::uniform_int_distribution<int>(1000000000, 2100000000)(rng));
    std::string error;
    area_ = ShmArea::create(*SessionId::parse(text), &error);
    if (!area_) ADD_FAILURE() << error;
  }
  ~Area() {
    if (area_) area_->unlink();
  }
  const std::shared_ptr<ShmArea>& get() const { return area_; }

 private:
  std::shared_ptr<ShmArea> area_;
};

struct SelectCase {
  const char* label;
  const char* framework;
  const char* codec;
  int typeWithoutGpu;  // family code of the opened codec: 1 FFmpeg, 2 OpenH264
  bool cudaFirst;      // a GPU, where one works, would serve it (3)
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

const SelectCase kCases[] = {
    {"H264_NoFramework", "", "H264", 1, false},
    {"H264_EmptyPiecesThenOpenH264", ",,OPENH264", "H264", 2, false},
    {"H264_OpenH264", "OPENH264", "H264", 2, false},
    {"H264_CudaThenOpenH264", "CUDA,OPENH264", "H264", 2, true},
    {"H264_Cuda", "CUDA", "H264", 1, true},
    {"VP8_NoFramework", "", "VP8", 1, false},
    {"VP8_EmptyPiecesThenOpenH264", ",,OPENH264", "VP8", 1, false},
    {"VP8_OpenH264", "OPENH264", "VP8", 1, false},
    {"VP8_CudaThenOpenH264", "CUDA,OPENH264", "VP8", 1, false},
    {"VP8_Cuda", "CUDA", "VP8", 1, false},
    {"LowerCaseH264_NoFramework", "", "h264", 1, false},
    {"LowerCaseH264_EmptyPiecesThenOpenH264", ",,OPENH264", "h264", 1, false},
    {"LowerCaseH264_OpenH264", "OPENH264", "h264", 1, false},
    {"LowerCaseH264_CudaThenOpenH264", "CUDA,OPENH264", "h264", 1, false},
    {"LowerCaseH264_Cuda", "CUDA", "h264", 1, false},
};

std::string caseName(const testing::TestParamInfo<SelectCase>& info) { return info.param.label; }

class CodecSelectTable : public testing::TestWithParam<SelectCase> {};

TEST_P(CodecSelectTable, DecoderOfTheChosenFamilyOpens) {
  const SelectCase& c = GetParam();
  Area area;
  ASSERT_TRUE(area.get());
  DecodeOpenStruct record{};
  record.codec = c.codec;
  record.width = 320;
  record.height = 240;
  std::unique_ptr<AbstractDecoder> decoder;
  try {
    decoder = openDecoder(splitFrameworks(c.framework), &record, "select", area.get());
  } catch (const DecoderException& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(decoder);
  const int expected = c.cudaFirst && cuda_decode_layer_init() != 0 ? 3 : c.typeWithoutGpu;
  EXPECT_EQ(decoder->getType(), expected);
  EXPECT_TRUE(decoder->isOpen());
  EXPECT_EQ(decoder->getShmArea(), area.get()->data());
  decoder->destroy();
}

TEST_P(CodecSelectTable, EncoderOfTheChosenFamilyOpens) {
  const SelectCase& c = GetParam();
  Area area;
  ASSERT_TRUE(area.get());
  EncodeOpenStruct record{};
  record.codec = c.codec;
  record.width = 320;
  record.height = 240;
  record.nominator = 30;
  record.denominator = 1;
  record.bitRate = 500000;
  record.gopSize = 30;
  std::unique_ptr<AbstractEncoder> encoder;
  try {
    encoder = openEncoder(splitFrameworks(c.framework), &record, "select", area.get());
  } catch (const EncoderException& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(encoder);
  const int expected = c.cudaFirst && cuda_encode_layer_init_lib() != 0 ? 3 : c.typeWithoutGpu;
  EXPECT_EQ(encoder->getType(), expected);
  EXPECT_TRUE(encoder->isOpen());
  EXPECT_EQ(encoder->getShmArea(), area.get()->data());
  encoder->destroy();
}

INSTANTIATE_TEST_SUITE_P(Frameworks, CodecSelectTable, testing::ValuesIn(kCases), caseName);

TEST(SplitFrameworks, DropsEmptyPiecesAndKeepsBlanks) {
  using List = std::vector<std::string>;
  EXPECT_EQ(splitFrameworks(""), List{});
  EXPECT_EQ(splitFrameworks(",,"), List{});
  EXPECT_EQ(splitFrameworks(",CUDA"), List{"CUDA"});
  EXPECT_EQ(splitFrameworks("CUDA,,OPENH264"), (List{"CUDA", "OPENH264"}));
  EXPECT_EQ(splitFrameworks("CUDA, OPENH264"), (List{"CUDA", " OPENH264"}));
}

// A failed open leaves nothing behind and says why.
TEST(CodecSelectFailure, UnknownCodecThrowsTheCodecsText) {
  Area area;
  DecodeOpenStruct decodeRecord{};
  decodeRecord.codec = "NOPE";
  std::string decodeText;
  try {
    openDecoder(splitFrameworks("CUDA,OPENH264"), &decodeRecord, "select", area.get());
  } catch (const std::exception& e) {  // as the bridges' guard catches it
    decodeText = e.what();
  }
  EXPECT_EQ(decodeText, "Can not open decoder");

  EncodeOpenStruct encodeRecord{};
  encodeRecord.codec = "NOPE";
  encodeRecord.width = 320;
  encodeRecord.height = 240;
  std::string encodeText;
  try {
    openEncoder(splitFrameworks("FFMPEG"), &encodeRecord, "select", area.get());
  } catch (const EncoderException& e) {
    encodeText = e.what();
  }
  EXPECT_EQ(encodeText, "Can not open encoder");
}

}  // namespace
