// The main job end to end: the coreclient program generates a clip,
// transcodes it through its own router and real workers, and the ffmpeg
// tool, as an independent decoder, checks that the output plays with the
// input's number of pictures and a PSNR of at least 35 dB.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "WorkerHarness.h"

namespace {

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

ProgramRun run(const std::string& command) {
  ProgramRun result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string coreclient() { return std::string(CORECLIENT_BIN); }

// Pictures that ffmpeg decodes from `path`.
long countPictures(const std::string& path) {
  const ProgramRun r = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=nb_read_frames -of default=nokey=1:noprint_wrappers=1 " +
                    shellQuoted(path));
  if (r.status != 0) return -1;
  return std::strtol(r.output.c_str(), nullptr, 10);
}

// ffmpeg's own PSNR of `output` against `reference`, pictures paired by
// their order (each stream's time stamps replaced by its picture count).
double ffmpegPsnr(const std::string& reference, const std::string& output) {
  const ProgramRun r = run("ffmpeg -nostdin -v info -i " + shellQuoted(output) + " -i " + shellQuoted(reference) +
                    " -lavfi '[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]psnr'"
                    " -f null -");
  std::smatch match;
  if (!std::regex_search(r.output, match, std::regex("average:([0-9.]+|inf)"))) return -1;
  return match[1] == "inf" ? 1000.0 : std::stod(match[1]);
}

class TranscodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    clip_ = dir_->path() + "/clip.mp4";
    const ProgramRun r = run(shellQuoted(coreclient()) + " generate --output " + shellQuoted(clip_) +
                      " --width 320 --height 240 --frames 60 --fps 30 --gop 30");
    ASSERT_EQ(0, r.status) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  ProgramRun transcode(const std::string& output, const std::string& extra) {
    return run(shellQuoted(coreclient()) + " transcode --input " + shellQuoted(clip_) + " --output " +
               shellQuoted(output) + " --work-dir " + shellQuoted(dir_->path() + "/work") + " " + extra);
  }

  static testsupport::TempDir* dir_;
  static std::string clip_;
};

testsupport::TempDir* TranscodeTest::dir_ = nullptr;
std::string TranscodeTest::clip_;

TEST_F(TranscodeTest, ClipHasTheRequestedPictures) { EXPECT_EQ(60, countPictures(clip_)); }

struct CodecCase {
  const char* codec;
  const char* extension;
  const char* bitRate;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

class TranscodeCodecTest : public TranscodeTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(TranscodeCodecTest, OutputPlaysWithEveryPictureAndGoodQuality) {
  const CodecCase& c = GetParam();
  const std::string output = dir_->path() + "/out-" + c.codec + c.extension;
  const ProgramRun r = transcode(output, std::string("--codec ") + c.codec + " --bitrate " + c.bitRate + " --quiet");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(60, countPictures(output));
  EXPECT_GE(ffmpegPsnr(clip_, output), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TranscodeCodecTest,
                         ::testing::Values(CodecCase{"H264", ".h264", "1000000"},
                                           CodecCase{"VP8", ".ivf", "1500000"},
                                           CodecCase{"MPEG1", ".m1v", "3000000"}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST_F(TranscodeTest, SummaryReportsPicturesLatencyAndTheRoutersStatus) {
  const std::string output = dir_->path() + "/summary.h264";
  const ProgramRun r = transcode(output, "--codec H264 --bitrate 1000000");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("60 decoded, 60 encoded")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("decode latency")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("encode latency")) << r.output;
  // The router's report: its own entry with id "0".
  EXPECT_TRUE(std::regex_search(r.output, std::regex("router status at [0-9]+ \\(router pid [0-9]+")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n  0 +pid [0-9]+"))) << r.output;
  // The transcoder verifies as the README's main job does.
  const ProgramRun v = run(shellQuoted(coreclient()) + " verify --reference " + shellQuoted(clip_) + " --output " +
                    shellQuoted(output));
  EXPECT_EQ(0, v.status) << v.output;
  EXPECT_NE(std::string::npos, v.output.find("60 in the reference, 60 in the output")) << v.output;
}

TEST_F(TranscodeTest, FrameLimitStopsEarlyAndStillClosesCleanly) {
  const std::string output = dir_->path() + "/first20.h264";
  const ProgramRun r = transcode(output, "--frames 20 --quiet");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(20, countPictures(output));
}

// ---- Error paths ----------------------------------------------------------------

TEST_F(TranscodeTest, InputThatIsNotMediaFailsWithAReason) {
  const std::string bogus = dir_->path() + "/bogus.mp4";
  FILE* f = std::fopen(bogus.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("this is not a video file", f);
  std::fclose(f);
  const ProgramRun r = run(shellQuoted(coreclient()) + " transcode --input " + shellQuoted(bogus) + " --output " +
                    shellQuoted(dir_->path() + "/never.h264") + " --quiet --work-dir " +
                    shellQuoted(dir_->path() + "/work"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("transcode failed: can not open")) << r.output;
}

TEST_F(TranscodeTest, UnknownOutputCodecIsRefused) {
  const ProgramRun r = transcode(dir_->path() + "/out.xyz", "--codec THEORA --quiet");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("no output format for codec THEORA")) << r.output;
}

TEST_F(TranscodeTest, WrongArgumentsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"transcode --output x.h264", "--input is required"},
      {"transcode --input a --output b --bitrate fast", "--bitrate needs a number"},
      {"transcode --input a --output b --colour red", "unknown option --colour"},
      {"transcode --input a --output b --session 1", "--session must be"},
      {"generate --output x.mp4 --width 33", "even, positive size"},
      {"verify --reference a", "--output is required"},
  };
  for (const auto& [arguments, message] : table) {
    const ProgramRun r = run(shellQuoted(coreclient()) + " " + arguments);
    EXPECT_EQ(1, r.status) << arguments;
    EXPECT_NE(std::string::npos, r.output.find(message)) << arguments << ": " << r.output;
  }
  EXPECT_EQ(2, run(shellQuoted(coreclient())).status);
  EXPECT_EQ(2, run(shellQuoted(coreclient()) + " dance").status);
}

}  // namespace
