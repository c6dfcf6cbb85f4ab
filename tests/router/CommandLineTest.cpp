// The core client's command-line grammar: numbers with units, codec names
// and the option forms, each refusal with the option it concerns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using coreclient::OptionSpec;
using coreclient::ParsedOptions;
using coreclient::UsageError;

// The bit rate is an unsigned decimal, optionally with one fraction after a digit, and an optional
// k/K or m/M multiplier; the result must land in 1..2147483647, so "1.5M" gives 1500000 and "0.5k"
// gives 500, while "3000M" (3000000000) and "2147483648" overflow and are refused like signs,
// exponents, spaces and G.
TEST(CommandLineTest, BitRatesTakeUnitsAndRefuseWhatIsNotAPositiveRate) {
  const std::vector<std::pair<const char*, std::optional<int>>> table = {
      {"2000000", 2000000},
      {"2M", 2000000},
      {"2m", 2000000},
      {"500k", 500000},
      {"500K", 500000},
      {"1.5M", 1500000},
      {"0.5k", 500},
      {"2147483647", 2147483647},
      {"1", 1},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"-2M", std::nullopt},
      {"0k", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"2G", std::nullopt},
      {"2 M", std::nullopt},
      {"+5", std::nullopt},
      {"1e6", std::nullopt},
      {"2.M", std::nullopt},
      {".5M", std::nullopt},
      {"2147483648", std::nullopt},
      {"3000M", std::nullopt},
      {"fast", std::nullopt},
      {"0x10", std::nullopt},
      {"1.2.3M", std::nullopt},
  };
  // Each case is checked on its own, and a mismatch prints the text in quotes so an empty or
  // spaced entry can be told apart.
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(expected, coreclient::parseBitRate(text)) << '"' << text << '"';
  }
}

TEST(CommandLineTest, PositiveNumbersArePlainDigitsWithinTheirRange) {
  // The limit is inclusive: 100 passes with limit 100, 101 does not.
  EXPECT_EQ(60, coreclient::parsePositive("60", 100));
  EXPECT_EQ(100, coreclient::parsePositive("100", 100));
  // Refused: zero, signs, a letter O in place of zero, a leading space, and a digit string too
  // long for any integer type.
  for (const char* text : {"0", "-1", "101", "", "6O", " 6", "+6", "99999999999999999999"}) {
    EXPECT_EQ(std::nullopt, coreclient::parsePositive(text, 100)) << '"' << text << '"';
  }
}

TEST(CommandLineTest, CodecNamesAreTakenInAnyCase) {
  // Matching ignores case, and the answer is always the upper-case canonical form.
  EXPECT_EQ("H264", coreclient::canonicalCodecName("h264"));
  EXPECT_EQ("VP8", coreclient::canonicalCodecName("Vp8"));
  EXPECT_EQ("MPEG1", coreclient::canonicalCodecName("MPEG1"));
  // The ffmpeg tool's encoder names.
  EXPECT_EQ("H264", coreclient::canonicalCodecName("libx264"));
  EXPECT_EQ("VP8", coreclient::canonicalCodecName("libvpx"));
  EXPECT_EQ("MPEG1", coreclient::canonicalCodecName("mpeg1video"));
}

// The fourth field is true only for input and output, which the tests below repeat; bitrate, with
// false, is refused when given twice. The fifth lists whole-word aliases, and a short letter of 0
// leaves no-audio with only its long form and alias.
const std::vector<OptionSpec> kSpecs = {
    {"input", 'i', true, true},
    {"output", 'o', true, true},
    {"bitrate", 'b', true, false, {"-b:v"}},
    {"overwrite", 'y', false, false},
    {"codec", 'c', true, false, {"-c:v", "-vcodec"}},
    {"no-audio", 0, false, false, {"-an"}},
};

// The argv entries point into `words`, so they hold only while this call runs; no program name
// comes first.
ParsedOptions parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return ParsedOptions(kSpecs, static_cast<int>(argv.size()), argv.data(), 0);
}

TEST(CommandLineTest, LongShortAndInlineFormsMeanTheSameAndRepeatsKeepTheirOrder) {
  const ParsedOptions args =
      parse({"-i", "a.mp4", "--output", "-", "--input=b.mp4", "-o", "b.h264", "-y", "-b", "2M"});
  EXPECT_EQ((std::vector<std::string>{"a.mp4", "b.mp4"}), args.all("input"));
  EXPECT_EQ((std::vector<std::string>{"-", "b.h264"}), args.all("output"));
  EXPECT_TRUE(args.has("overwrite"));
  EXPECT_EQ(2000000, args.bitRate("bitrate", 1));
  EXPECT_FALSE(args.help());
  EXPECT_TRUE(parse({"-i", "a", "--help"}).help());
  // With no -b given, bitRate returns the caller's default, here 7.
  EXPECT_EQ(7, parse({}).bitRate("bitrate", 7));
}

TEST(CommandLineTest, TheFfmpegToolsSpellingsMeanTheirOptions) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-c:v", "vp8", "-b:v", "1500k", "-an"},
                                             {"-vcodec", "vp8", "-b:v", "1500k", "-an"},
                                             {"--codec=vp8", "--bitrate", "1500k", "--no-audio"}}) {
    const ParsedOptions args = parse(words);
    EXPECT_EQ("vp8", args.text("codec")) << words[0];
    EXPECT_EQ(1500000, args.bitRate("bitrate", 1)) << words[0];
    EXPECT_TRUE(args.has("no-audio")) << words[0];
  }
  // An alias is a whole word: it takes no inline value, and an option of
  // the same command that it names is given twice.
  EXPECT_THROW(parse({"-c:v=vp8"}), UsageError);
  // -c and -c:v both name codec, so this counts as codec given twice.
  EXPECT_THROW(parse({"-c", "vp8", "-c:v", "h264"}), UsageError);
}

TEST(CommandLineTest, RefusalsNameTheOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"--colour", "red"}, "unknown option --colour"},
      {{"--colour=red"}, "unknown option --colour"},
      {{"-x"}, "unknown option -x"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-i"}, "--input needs a value"},
      {{"-b", "1", "-b", "2"}, "--bitrate is given twice"},
      {{"--overwrite=yes"}, "--overwrite takes no value"},
  };
  for (const auto& [words, message] : table) {
    try {
      parse(words);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const UsageError& e) {
      EXPECT_EQ(message, e.what());
    }
  }
  // Bit rates outside what an encoder takes are refused with both limits.
  for (const char* rate : {"-5", "100G", "1", "999", "3000M"}) {
    try {
      parse({"-b", rate}).bitRate("bitrate", 1);
      ADD_FAILURE() << rate << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("--bitrate needs a bit rate from 1k to 2147483647"))
          << e.what();
    }
  }
  // 1k is exactly the lower limit, so it is accepted as 1000.
  EXPECT_EQ(1000, parse({"-b", "1k"}).bitRate("bitrate", 7));
}

}  // namespace
