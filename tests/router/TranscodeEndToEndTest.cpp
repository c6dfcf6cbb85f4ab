// The main job end to end: the coreclient program generates a clip,
// transcodes it through its own router and real workers, and the ffmpeg
// tool, as an independent decoder, checks that the output plays with the
// input's number of pictures and a PSNR of at least 35 dB. Container outputs
// are checked with ffprobe: streams, time stamps, key frames and rotation.
// Also the program as a user meets it: its command line, the files it
// refuses to touch, the ends it leaves clean (also when interrupted) and
// several jobs at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CoreClient.h"
#include "MediaOracle.h"
#include "RouterFixture.h"
#include "RouterTestSupport.h"
#include "WorkerHarness.h"

using namespace std::chrono_literals;

namespace {

using testsupport::shellQuoted;

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell; standard error goes where
// `errorRedirect` says (by default along with standard output).
ProgramRun run(const std::string& command, const std::string& errorRedirect = "2>&1") {
  ProgramRun result;
  // The redirect is appended after the command, so the shell applies it to the whole command line.
  // The default "2>&1" sends standard error into the pipe together with standard output; runSplit
  // passes "2>file" instead, so only standard output reaches the pipe.
  FILE* pipe = popen((command + " " + errorRedirect).c_str(), "r");
  // When popen fails, the result keeps status -1 and empty output. -1 never equals the 0, 1 or 2
  // that the tests expect, so the failure shows up as a mismatch.
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  // pclose waits for the shell to end and returns its wait status. A shell killed by a signal is
  // mapped to -1, so it can never pass for a clean exit; for example, an exit with 2 gives status
  // 2.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Reads the whole file in binary. A missing or unreadable file gives an empty string, because the
// range of a failed stream is empty. It is used both for captured standard error and for the
// byte-for-byte check that the clip was not changed.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run with its two output streams apart.
struct SplitRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Standard error goes to one fixed file, stderr.txt, in the scratch directory. ">" truncates it on
// each call, so each call reads only its own run's errors; this holds only because the calls run
// one after another.
SplitRun runSplit(const std::string& command, const testsupport::TempDir& scratch) {
  const std::string errFile = scratch.path() + "/stderr.txt";
  const ProgramRun r = run(command, "2>" + shellQuoted(errFile));
  return SplitRun{r.status, r.output, fileText(errFile)};
}

// Entries of a directory (none when it does not exist).
std::vector<std::string> entriesOf(const std::string& dir) {
  // The error_code overload of directory_iterator makes a missing directory yield an empty list
  // instead of throwing. Tests read an empty list as "nothing left behind", which also holds when
  // the directory was never made.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A 320x240 test pattern of `frames` pictures at 30 fps made by the ffmpeg
// tool, H.264 with the given encoder options; true when it was made.
bool makeClip(const std::string& path, int frames, const std::string& x264Options) {
  // -y lets a rerun replace the file. x264Options goes in unquoted, so it can carry several
  // encoder options; only the path is quoted.
  return run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
             std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p " + x264Options + " " +
             shellQuoted(path))
             .status == 0;
}

// Looks for an entry named after the session under /dev/shm. lstat does not follow links, so a
// dangling link with that name still counts as present.
bool areaExists(const std::string& sessionId) {
  struct stat st {};
  return ::lstat(("/dev/shm/" + sessionId).c_str(), &st) == 0;
}

// CORECLIENT_BIN is defined outside this file and names the program under test.
std::string coreclient() { return std::string(CORECLIENT_BIN); }

// Pictures that ffmpeg decodes from `path`.
long countPictures(const std::string& path) {
  // -count_frames makes ffprobe decode the whole stream, so nb_read_frames counts pictures
  // actually decoded, not a count the container declares. With nokey and no wrappers, the output
  // is the bare number.
  const ProgramRun r = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=nb_read_frames -of default=nokey=1:noprint_wrappers=1 " +
                    shellQuoted(path));
  // -1 on ffprobe failure never equals an expected count. strtol of text that is not a number,
  // such as "N/A", gives 0.
  if (r.status != 0) return -1;
  return std::strtol(r.output.c_str(), nullptr, 10);
}

// ffmpeg's own PSNR of `output` against `reference`, pictures paired by
// their order (each stream's time stamps replaced by its picture count).
double ffmpegPsnr(const std::string& reference, const std::string& output) {
  // The output is input 0 and the reference is input 1. settb=1/30 with setpts=N gives each
  // picture its index as its time, so the psnr filter pairs the first picture with the first, and
  // so on, even when a container shifted the time stamps. The filter prints its "average:" line at
  // info level, which reaches the merged output.
  const ProgramRun r = run("ffmpeg -nostdin -v info -i " + shellQuoted(output) + " -i " + shellQuoted(reference) +
                    " -lavfi '[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]psnr'"
                    " -f null -");
  std::smatch match;
  // -1 when no average is found, for instance when ffmpeg failed; that is below every 35 dB
  // threshold.
  if (!std::regex_search(r.output, match, std::regex("average:([0-9.]+|inf)"))) return -1;
  // Identical pictures give "inf". It is mapped to 1000 so it passes any ">= 35" check, and
  // std::stod never sees the word.
  return match[1] == "inf" ? 1000.0 : std::stod(match[1]);
}

// Every test of the suite uses one clip made once by the program's own generate command: 60
// pictures of 320x240 at 30 fps with a key frame every 30. The tests also share one directory and
// its "work" subdirectory.
class TranscodeTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Everything after it assumes the clip has exactly 60
  // pictures, which ClipHasTheRequestedPictures checks on its own.
  static void SetUpTestSuite() {
    // Allocated on the heap so that it lives across all the suite's tests; it is deleted in
    // TearDownTestSuite.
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

  // Always reads the suite's clip and uses the shared work directory. extra is appended unquoted,
  // so it can hold several options.
  ProgramRun transcode(const std::string& output, const std::string& extra) {
    return run(shellQuoted(coreclient()) + " transcode --input " + shellQuoted(clip_) + " --output " +
               shellQuoted(output) + " --work-dir " + shellQuoted(dir_->path() + "/work") + " " + extra);
  }

  static testsupport::TempDir* dir_;
  static std::string clip_;
};

testsupport::TempDir* TranscodeTest::dir_ = nullptr;
std::string TranscodeTest::clip_;

// A baseline for the other tests. The 60 counted here, by ffprobe's own decoding, is the number
// the transcode tests compare against.
TEST_F(TranscodeTest, ClipHasTheRequestedPictures) { EXPECT_EQ(60, countPictures(clip_)); }

// codec is the --codec value; the extension chooses the output form; bitRate is passed as text to
// --bitrate.
struct CodecCase {
  const char* codec;
  const char* extension;
  const char* bitRate;
};
// Lets gtest print the codec name instead of raw bytes when a case fails.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

class TranscodeCodecTest : public TranscodeTest, public ::testing::WithParamInterface<CodecCase> {};

// The output must decode to all 60 pictures and reach at least 35 dB PSNR against the clip.
TEST_P(TranscodeCodecTest, OutputPlaysWithEveryPictureAndGoodQuality) {
  const CodecCase& c = GetParam();
  // For example "out-H264.h264", so the cases never write the same file.
  const std::string output = dir_->path() + "/out-" + c.codec + c.extension;
  const ProgramRun r = transcode(output, std::string("--codec ") + c.codec + " --bitrate " + c.bitRate + " --quiet");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(60, countPictures(output));
  EXPECT_GE(ffmpegPsnr(clip_, output), 35.0);
}

// Each case carries its own bit rate; MPEG1 gets the highest, 3000000, and the lambda names each
// instance after its codec, such as
// Codecs/TranscodeCodecTest.OutputPlaysWithEveryPictureAndGoodQuality/H264.
INSTANTIATE_TEST_SUITE_P(Codecs, TranscodeCodecTest,
                         ::testing::Values(CodecCase{"H264", ".h264", "1000000"},
                                           CodecCase{"VP8", ".ivf", "1500000"},
                                           CodecCase{"MPEG1", ".m1v", "3000000"}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST_F(TranscodeTest, SummaryReportsPicturesLatencyAndTheRoutersStatus) {
  // A router that has made its first status report (every 5 s), attached to.
  testsupport::TempDir routerDir;
  // This router is started by the test itself, not by the client. The client is then pointed at it
  // with --router.
  coreclient::ManagedRouter::Options options = routertest::routerOptions(routerDir.path());
  options.pingPeriod = 0ms;
  coreclient::ManagedRouter router(options);
  // Up to 15 s is allowed, three of the 5 s report periods. The client's summary can only include
  // the router's status once a report exists.
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        const auto answer = router.control().ping(1000ms);
        return answer && answer->hasReport;
      },
      15000ms));
  const std::string output = dir_->path() + "/summary.h264";
  // --stop asks the client to stop the router it attached to once the job is done. The next check
  // expects that router process to exit with 0 within 10 s.
  const ProgramRun r = transcode(output, "--codec H264 --bitrate 1000000 --stop --router " +
                                             shellQuoted(router.config().coreEndpoint));
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(0, router.process().waitExit(10000ms));
  // With the 60-picture clip, every picture is both decoded and encoded.
  EXPECT_NE(std::string::npos, r.output.find("60 decoded, 60 encoded")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("decode latency")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("encode latency")) << r.output;
  // The router's report: its own entry with id "0".
  EXPECT_TRUE(std::regex_search(
      r.output,
      std::regex("router status at 20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                 "UTC \\(router pid [0-9]+")))
      << r.output;
  // The router's own entry is a line of two spaces, the id 0, spaces, then "pid" and a number.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n  0 +pid [0-9]+"))) << r.output;
  // The transcoder verifies as the README's main job does.
  const ProgramRun v = run(shellQuoted(coreclient()) + " verify --reference " + shellQuoted(clip_) + " --output " +
                    shellQuoted(output));
  EXPECT_EQ(0, v.status) << v.output;
  EXPECT_NE(std::string::npos, v.output.find("60 in the reference, 60 in the output")) << v.output;
}

TEST_F(TranscodeTest, FrameLimitStopsEarlyAndStillClosesCleanly) {
  const std::string output = dir_->path() + "/first20.h264";
  // Without --codec, the ".h264" extension chooses the output form. The limit must cut the output
  // at exactly 20 pictures, and the run must still exit with 0.
  const ProgramRun r = transcode(output, "--frames 20 --quiet");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(20, countPictures(output));
}

// ---- Error paths ----------------------------------------------------------------

TEST_F(TranscodeTest, InputThatIsNotMediaFailsWithAReason) {
  // A file of plain text under a video name. Opening it fails at run time, so the status is 1 (a
  // failure), not 2 (a usage error).
  const std::string bogus = dir_->path() + "/bogus.mp4";
  FILE* f = std::fopen(bogus.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("this is not a video file", f);
  std::fclose(f);
  // Same as transcode() but with this file as input.
  const ProgramRun r = run(shellQuoted(coreclient()) + " transcode --input " + shellQuoted(bogus) + " --output " +
                    shellQuoted(dir_->path() + "/never.h264") + " --quiet --work-dir " +
                    shellQuoted(dir_->path() + "/work"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("transcode failed: can not open")) << r.output;
}

TEST_F(TranscodeTest, TranscoderThatCannotRunFailsAtOnceWithAReason) {
  // --transcoder names a path that does not exist. The run must fail with status 1 and the reason,
  // and must leave the work directory empty or never made.
  const ProgramRun r = transcode(dir_->path() + "/never-routed.h264",
                                 "--quiet --transcoder " + shellQuoted(dir_->path() + "/missing"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("can not run " + dir_->path() + "/missing")) << r.output;
  EXPECT_TRUE(entriesOf(dir_->path() + "/work").empty());
}

TEST_F(TranscodeTest, UnknownOutputCodecIsAUsageError) {
  // A codec with no output form is refused while reading the command line, with status 2, before
  // any work starts.
  const ProgramRun r = transcode(dir_->path() + "/out.xyz", "--codec THEORA --quiet");
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.output.find("no output format for codec THEORA")) << r.output;
}

TEST_F(TranscodeTest, HelpAndVersionGoToStandardOutputWithSuccess) {
  // Each element converts from a string literal to a std::string copy. Help must win even after
  // other options, as in "transcode -i a.mp4 --help", where --output is missing.
  for (const std::string arguments :
       {"--help", "-h", "transcode --help", "transcode -h", "generate --help", "verify -h",
        "ping --help", "stop --help", "transcode -i a.mp4 --help", "--version"}) {
    // Help and version must produce nothing on standard error and exit with 0.
    const SplitRun r = runSplit(shellQuoted(coreclient()) + " " + arguments, *dir_);
    EXPECT_EQ(0, r.status) << arguments;
    EXPECT_TRUE(r.err.empty()) << arguments << ": " << r.err;
    // --version prints the program name followed by a space; every other case prints the usage
    // line.
    EXPECT_NE(std::string::npos,
              r.out.find(arguments == "--version" ? "transcoder-client " : "usage: transcoder-client"))
        << arguments << ": " << r.out;
  }
  // The transcode help must list each listed option with its short and long forms side by side.
  const SplitRun transcodeHelp = runSplit(shellQuoted(coreclient()) + " transcode --help", *dir_);
  for (const char* option :
       {"-i, --input", "-o, --output", "-c, --codec", "-b, --bitrate", "-y, --overwrite"}) {
    EXPECT_NE(std::string::npos, transcodeHelp.out.find(option)) << option;
  }
}

TEST_F(TranscodeTest, WrongUsageIsRefusedOnStandardErrorWithStatus2) {
  // Each row is an argument line and a piece of its error message. The bit rate range runs from 1k
  // to 2147483647: "1" is below it, "100G" above it, and "fast", "-5" and "0" are not accepted
  // either. Lower-case names such as "xvid" and "h264" appear upper-cased in the messages.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"transcode --output x.h264", "--input is required"},
      {"transcode -i a -o b --bitrate fast", "--bitrate needs a bit rate from 1k to 2147483647"},
      {"transcode -i a -o b -b -5", "--bitrate needs a bit rate from 1k"},
      {"transcode -i a -o b -b 0", "--bitrate needs a bit rate from 1k"},
      {"transcode -i a -o b.mp4 -b 100G", "--bitrate needs a bit rate from 1k to 2147483647"},
      {"transcode -i a -o b.mp4 -b 1", "--bitrate needs a bit rate from 1k"},
      {"transcode -i a -o b.mp4 -c xvid", "no output format for codec XVID"},
      {"transcode -i a -o x.xyz", "no output form .xyz"},
      {"transcode -i a -o b.mp4 --format avi", "no output form .avi"},
      {"transcode -i a -o b.webm -c h264", ".webm does not take H264 video"},
      {"transcode -i a -o b.mp4 --framework BOGUS", "--framework takes FFMPEG, OPENH264 or CUDA"},
      {"transcode -i a -o b.mp4 --decode-framework ffmpeg,x",
       "--decode-framework takes FFMPEG, OPENH264 or CUDA"},
      {"transcode -i a -o b --gop 0", "--gop needs a whole number"},
      {"transcode -i a -o b --frames -3", "--frames needs a whole number"},
      {"transcode -i a -o b --colour red", "unknown option --colour"},
      {"transcode -i a -o b -x", "unknown option -x"},
      {"transcode -i a -o b stray", "unexpected argument \"stray\""},
      {"transcode -i a -o b -i c", "every --input needs its own --output"},
      {"transcode -i a -o b --session 1", "--session must leave room"},
      {"transcode -i a -o b -c H264 -c VP8", "--codec is given twice"},
      {"transcode -i a -o", "--output needs a value"},
      {"transcode -i a -o b --quiet=yes", "--quiet takes no value"},
      {"generate --output x.mp4 --fps 0", "--fps needs a whole number"},
      {"verify --reference a", "--output is required"},
      {"verify -r a -o b --min-psnr -1", "--min-psnr needs a positive number"},
      {"dance", "unknown command \"dance\""},
  };
  // Every misuse must exit with 2, write nothing on standard output, and put both its message and
  // a pointer to --help on standard error.
  for (const auto& [arguments, message] : table) {
    const SplitRun r = runSplit(shellQuoted(coreclient()) + " " + arguments, *dir_);
    EXPECT_EQ(2, r.status) << arguments;
    EXPECT_TRUE(r.out.empty()) << arguments << ": " << r.out;
    EXPECT_NE(std::string::npos, r.err.find(message)) << arguments << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--help")) << arguments << ": " << r.err;
  }
  // Running the program with no arguments at all is a usage error too, and shows the usage line.
  const SplitRun bare = runSplit(shellQuoted(coreclient()), *dir_);
  EXPECT_EQ(2, bare.status);
  EXPECT_NE(std::string::npos, bare.err.find("usage: transcoder-client")) << bare.err;
  // A valid number that the command cannot use is a failure, not a usage error.
  const ProgramRun odd = run(shellQuoted(coreclient()) + " generate --output " +
                             shellQuoted(dir_->path() + "/odd.mp4") + " --width 33");
  EXPECT_EQ(1, odd.status);
  EXPECT_NE(std::string::npos, odd.output.find("even, positive size")) << odd.output;
}

TEST_F(TranscodeTest, ShortOptionsUnitsAndLowerCaseCodecNamesAreAccepted) {
  const std::string output = dir_->path() + "/short-options.ivf";
  // Short options, a unit suffix (1500k means 1500000), a lower-case codec name and the
  // "--frames=10" form, all in one command.
  const ProgramRun r =
      run(shellQuoted(coreclient()) + " transcode -i " + shellQuoted(clip_) + " -o " +
          shellQuoted(output) + " -c vp8 -b 1500k -g 30 --frames=10 --work-dir " +
          shellQuoted(dir_->path() + "/work"));
  ASSERT_EQ(0, r.status) << r.output;
  // The summary shows the codec upper-cased and the rate in bits per second after the unit is
  // applied.
  EXPECT_NE(std::string::npos, r.output.find("(VP8, 1500000 b/s)")) << r.output;
  EXPECT_EQ(10, countPictures(output));
  // The ffmpeg tool's spellings, its encoder names included.
  const ProgramRun ffmpegStyle =
      run(shellQuoted(coreclient()) + " transcode -i " + shellQuoted(clip_) + " -o " +
          shellQuoted(output) + " -y -c:v libvpx -b:v 1200k -g 30 -vframes 12 -an --work-dir " +
          shellQuoted(dir_->path() + "/work"));
  ASSERT_EQ(0, ffmpegStyle.status) << ffmpegStyle.output;
  EXPECT_NE(std::string::npos, ffmpegStyle.output.find("(VP8, 1200000 b/s)")) << ffmpegStyle.output;
  EXPECT_EQ(12, countPictures(output));
  const std::string h264 = dir_->path() + "/short-options.h264";
  // -vcodec and -frames:v are two more spellings that the ffmpeg tool accepts.
  const ProgramRun vcodec = run(shellQuoted(coreclient()) + " transcode -q -i " +
                                shellQuoted(clip_) + " -o " + shellQuoted(h264) +
                                " -vcodec h264 -frames:v 8 --work-dir " +
                                shellQuoted(dir_->path() + "/work"));
  ASSERT_EQ(0, vcodec.status) << vcodec.output;
  EXPECT_EQ(8, countPictures(h264));
}

// ---- Files it refuses to touch ---------------------------------------------------

TEST_F(TranscodeTest, OutputThatIsTheInputIsRefusedAndTheInputStaysWhole) {
  // The clip's bytes are kept to prove that no refused run touched them.
  const std::string original = fileText(clip_);
  const std::string symlink = dir_->path() + "/clip-symlink.mp4";
  const std::string hardlink = dir_->path() + "/clip-hardlink.mp4";
  // A symlink and a hard link give two more names for the clip. A hard link shares the file itself
  // under a different path, so comparing path strings alone could not refuse it.
  ASSERT_EQ(0, ::symlink(clip_.c_str(), symlink.c_str()));
  ASSERT_EQ(0, ::link(clip_.c_str(), hardlink.c_str()));
  for (const std::string& output : {clip_, symlink, hardlink}) {
    // The overwrite text starts with a space, so the options become "--quiet -y". The clip must
    // stay whole even when -y is given.
    for (const std::string overwrite : {"", " -y"}) {
      const ProgramRun r = transcode(output, "--quiet" + overwrite);
      EXPECT_EQ(1, r.status) << output << overwrite;
      EXPECT_NE(std::string::npos, r.output.find("is the input file")) << r.output;
      EXPECT_EQ(original, fileText(clip_)) << output << overwrite;
    }
  }
}

// A plain file must stay untouched without -y, and be replaced with -y.
TEST_F(TranscodeTest, ExistingOutputIsReplacedOnlyWithOverwrite) {
  const std::string output = dir_->path() + "/existing.h264";
  { std::ofstream(output) << "keep me"; }
  const ProgramRun refused = transcode(output, "--frames 5 --quiet");
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.output.find("exists; give -y (--overwrite)"))
      << refused.output;
  EXPECT_EQ("keep me", fileText(output));
  // A dangling link is something under the name too.
  const std::string dangling = dir_->path() + "/dangling.h264";
  // The link points to a name that does not exist. It still occupies the output name, and the run
  // must be refused with status 1.
  ASSERT_EQ(0, ::symlink((dir_->path() + "/nowhere").c_str(), dangling.c_str()));
  EXPECT_EQ(1, transcode(dangling, "--frames 5 --quiet").status);

  // With -y the old text is replaced by a 5-picture stream.
  const ProgramRun replaced = transcode(output, "--frames 5 --quiet -y");
  ASSERT_EQ(0, replaced.status) << replaced.output;
  EXPECT_EQ(5, countPictures(output));
}

TEST_F(TranscodeTest, SessionIdInUseIsRefusedAndTheRunningJobFinishesWhole) {
  const std::string longClip = dir_->path() + "/long.mp4";
  // 300 pictures keep the first job running long enough for the second to start during it. -bf 0
  // and -crf 18 keep the later 35 dB check within reach.
  ASSERT_TRUE(makeClip(longClip, 300, "-bf 0 -crf 18"));
  // Each job uses the given id and the next one, as the clean-end tests below check both. Taking
  // the first of two ids from sessionIds leaves room for the second.
  const std::string session = routertest::sessionIds(2)[0];
  const std::string firstOutput = dir_->path() + "/first-on-session.h264";
  // The command ends with "-o ", so each run only appends its own output name.
  const std::string command = shellQuoted(coreclient()) + " transcode -i " + shellQuoted(longClip) +
                              " --quiet --session " + session + " --work-dir " +
                              shellQuoted(dir_->path() + "/work") + " -o ";
  // The first job runs in the background through popen while the test goes on.
  std::FILE* first = popen((command + shellQuoted(firstOutput) + " 2>&1").c_str(), "r");
  ASSERT_NE(nullptr, first);
  // The shared-memory area for the session appears once the first job holds it. Only then is the
  // second run a real clash.
  ASSERT_TRUE(routertest::waitFor([&] { return areaExists(session); }, 10000ms));
  const ProgramRun second = run(command + shellQuoted(dir_->path() + "/second-on-session.h264"));
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos, second.output.find("session " + session + " is in use"))
      << second.output;
  // pclose waits for the first job to end. That job must still finish whole: 300 pictures at good
  // quality.
  const int firstStatus = pclose(first);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0);
  EXPECT_EQ(300, countPictures(firstOutput));
  EXPECT_GE(ffmpegPsnr(longClip, firstOutput), 35.0);
}

// ---- Clean ends ------------------------------------------------------------------

TEST_F(TranscodeTest, NormalRunLeavesNoAreaNoDirectoryAndNoConsoleLines) {
  // A work directory of its own, so that the emptiness check is not affected by the other tests'
  // runs.
  const std::string work = dir_->path() + "/work-normal";
  const std::string session = routertest::sessionIds(2)[0];
  // The next id after the given one; for example, "12345" becomes "12346".
  const std::string sessionAfter = std::to_string(std::stoll(session) + 1);
  const ProgramRun r = run(shellQuoted(coreclient()) + " transcode -i " + shellQuoted(clip_) +
                           " -o " + shellQuoted(dir_->path() + "/normal.h264") + " --session " +
                           session + " --work-dir " + shellQuoted(work));
  ASSERT_EQ(0, r.status) << r.output;
  // After a normal run, the work directory must be empty and neither session's area may remain.
  EXPECT_TRUE(entriesOf(work).empty());
  EXPECT_FALSE(areaExists(session));
  EXPECT_FALSE(areaExists(sessionAfter));
  // The router's and workers' own console lines are not the user's.
  EXPECT_EQ(std::string::npos, r.output.find("Init new encoder")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Exit transcoder")) << r.output;
}

TEST_F(TranscodeTest, QuietPrintsNothingAndLetsEveryWorkerFinishItsLog) {
  const std::string logs = dir_->path() + "/quiet-logs";
  const std::string session = routertest::sessionIds(2)[0];
  const std::string sessionAfter = std::to_string(std::stoll(session) + 1);
  // -q with --log-dir: the logs go to files, while both of the client's streams must stay empty.
  const SplitRun r = runSplit(shellQuoted(coreclient()) + " transcode -i " + shellQuoted(clip_) +
                                  " -o " + shellQuoted(dir_->path() + "/quiet.h264") +
                                  " -q --session " + session + " --log-dir " + shellQuoted(logs) +
                                  " --work-dir " + shellQuoted(dir_->path() + "/work"),
                              *dir_);
  // On failure, standard error is printed, since standard output is expected to be empty anyway.
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  // Each worker got to its own end (it says so on its console) before the
  // router was stopped; the router logged its orderly shutdown.
  const std::string console = fileText(logs + "/console.log");
  EXPECT_NE(std::string::npos, console.find("Exit transcoder id: " + session)) << console;
  EXPECT_NE(std::string::npos, console.find("Exit transcoder id: " + sessionAfter)) << console;
  // The router log must hold exactly this shutdown message, as an entry of its own.
  const auto routerLog = routertest::logMessages(logs + "/router.log");
  EXPECT_NE(routerLog.end(),
            std::find(routerLog.begin(), routerLog.end(), "Shutting down server by command..."));
  // Both sessions were closed, so the router removed their workers' logs
  // when it reaped them: each worker had ended with status 0 before the stop.
  EXPECT_FALSE(std::filesystem::exists(logs + "/worker_" + session + ".log"));
  EXPECT_FALSE(std::filesystem::exists(logs + "/worker_" + sessionAfter + ".log"));
}

// The expected exit status is 128 plus the signal number: SIGINT (2) gives 130 and SIGTERM (15)
// gives 143. The test asserts a normal exit, so the client must catch the signal and exit with
// that number itself.
struct InterruptCase {
  int signal;
  int status;
};
// Prints the signal number when a case fails.
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << "signal " << c.signal; }

class TranscodeInterruptTest : public TranscodeTest,
                               public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(TranscodeInterruptTest, SignalMidRunClosesEverythingAndExitsAsAShellWould) {
  // Names carry the signal number, so the two instances share no file.
  const std::string longClip =
      dir_->path() + "/interrupted-" + std::to_string(GetParam().signal) + ".mp4";
  // 1800 pictures, 60 s at 30 fps, keep the job running when the signal comes. ultrafast makes the
  // clip quickly.
  ASSERT_TRUE(makeClip(longClip, 1800, "-preset ultrafast"));
  const std::string work = dir_->path() + "/work-interrupted-" + std::to_string(GetParam().signal);
  const std::string output =
      dir_->path() + "/interrupted-" + std::to_string(GetParam().signal) + ".h264";
  const std::string session = routertest::sessionIds(2)[0];
  const std::string sessionAfter = std::to_string(std::stoll(session) + 1);
  const std::string program = coreclient();
  // fork and execl, rather than popen, give the test the client's own pid to signal and wait on,
  // with no shell in between.
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    execl(program.c_str(), program.c_str(), "transcode", "-i", longClip.c_str(), "-o",
          output.c_str(), "--quiet", "--session", session.c_str(), "--work-dir", work.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves the child without running the test program's exit
    // handlers.
    _exit(127);
  }
  // Mid-run: both sessions have their workers and pictures are flowing.
  // The client's children are its router and its guard (RunGuard).
  std::vector<int> processes;
  const bool running = routertest::waitFor(
      [&] {
        // Rebuilt on each poll, so the list always holds the latest snapshot of children and
        // grandchildren.
        processes.clear();
        size_t workers = 0;
        for (int child : routertest::childrenOf(client)) {
          processes.push_back(child);
          for (int worker : routertest::childrenOf(child)) {
            processes.push_back(worker);
            ++workers;
          }
        }
        struct stat st {};
        // Running means two workers under the client's children and an output that already has
        // bytes in it.
        return workers == 2 && ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
      },
      20000ms);
  // EXPECT rather than ASSERT, so the client is still signalled and reaped even when it never
  // reached this state.
  EXPECT_TRUE(running);
  ::kill(client, GetParam().signal);
  int status = 0;
  // waitpid blocks until the client ends, so the checks that follow see its final state.
  ASSERT_EQ(client, waitpid(client, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(GetParam().status, WEXITSTATUS(status));
  // Fewer than all 1800 pictures shows that the job was cut short.
  EXPECT_LT(countPictures(output), 1800);
  EXPECT_FALSE(areaExists(session));
  EXPECT_FALSE(areaExists(sessionAfter));
  EXPECT_TRUE(entriesOf(work).empty());
  // Each process seen during the run must be gone within 3 s of the client's exit.
  EXPECT_TRUE(routertest::waitFor(
      [&] {
        for (int pid : processes) {
          if (routertest::processExists(pid)) return false;
        }
        return true;
      },
      3000ms));
}

// The two cases are named SIGINT and SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, TranscodeInterruptTest,
                         ::testing::Values(InterruptCase{SIGINT, 130}, InterruptCase{SIGTERM, 143}),
                         [](const auto& info) {
                           return info.param.signal == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// ---- Several jobs ----------------------------------------------------------------

TEST_F(TranscodeTest, ThreeJobsRunThroughOneRouterEachWithItsWholeOutput) {
  // Three input/output pairs in one command run through one router. The summary's 180 is three
  // times the clip's 60 pictures.
  const std::vector<std::string> outputs = {
      dir_->path() + "/job1.h264", dir_->path() + "/job2.h264", dir_->path() + "/job3.h264"};
  const ProgramRun r =
      run(shellQuoted(coreclient()) + " transcode -c H264 --work-dir " +
          shellQuoted(dir_->path() + "/work") + " -i " + shellQuoted(clip_) + " -o " +
          shellQuoted(outputs[0]) + " -i " + shellQuoted(clip_) + " -o " + shellQuoted(outputs[1]) +
          " -i " + shellQuoted(clip_) + " -o " + shellQuoted(outputs[2]));
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("all 3 jobs: 3 succeeded, 0 failed; 180 pictures"))
      << r.output;
  for (const std::string& output : outputs) {
    EXPECT_EQ(60, countPictures(output)) << output;
    EXPECT_GE(ffmpegPsnr(clip_, output), 35.0) << output;
  }
}

// Both clashes must be found before any job starts, so the shared output a is never created.
TEST_F(TranscodeTest, JobsThatWouldOverwriteEachOtherAreRefusedBeforeAnyStarts) {
  const std::string a = dir_->path() + "/pair-a.h264";
  // The first row writes one output twice. The second makes the first job's output the second
  // job's input.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"-i " + shellQuoted(clip_) + " -o " + shellQuoted(a) + " -i " + shellQuoted(clip_) + " -o " +
           shellQuoted(a),
       "two jobs write"},
      {"-i " + shellQuoted(clip_) + " -o " + shellQuoted(a) + " -i " + shellQuoted(a) + " -o " +
           shellQuoted(dir_->path() + "/pair-b.h264"),
       "is the input of another job"},
  };
  for (const auto& [pairs, message] : table) {
    // No --work-dir is given here, since the run is refused before it would need one.
    const ProgramRun r = run(shellQuoted(coreclient()) + " transcode -q " + pairs);
    EXPECT_EQ(1, r.status) << pairs;
    EXPECT_NE(std::string::npos, r.output.find(message)) << r.output;
    EXPECT_FALSE(std::filesystem::exists(a));
  }
}

// The good job comes first and the bogus one second. The run's status is 1, but the good output is
// still complete.
TEST_F(TranscodeTest, OneFailedJobFailsTheRunAndTheOthersStillFinish) {
  const std::string bogus = dir_->path() + "/bogus-job.mp4";
  { std::ofstream(bogus) << "not a video"; }
  const std::string good = dir_->path() + "/good-job.h264";
  const ProgramRun r = run(shellQuoted(coreclient()) + " transcode --work-dir " +
                           shellQuoted(dir_->path() + "/work") + " -i " + shellQuoted(clip_) +
                           " -o " + shellQuoted(good) + " -i " + shellQuoted(bogus) + " -o " +
                           shellQuoted(dir_->path() + "/bogus-job.h264"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("all 2 jobs: 1 succeeded, 1 failed")) << r.output;
  // The failed job is named by its position and its input path.
  EXPECT_NE(std::string::npos, r.output.find("job 2 (" + bogus)) << r.output;
  EXPECT_EQ(60, countPictures(good));
}

// ---- Every picture ---------------------------------------------------------------

// Inputs whose decoders hold pictures back for reordering until the end of
// the stream.
struct ReorderedInput {
  // Prefix of the output file name and the name of the instance.
  const char* label;
  const char* file;      // the container follows the name
  const char* encoding;  // the ffmpeg tool's encoder options
};
// Prints the label when a case fails.
void PrintTo(const ReorderedInput& c, std::ostream* os) { *os << c.label; }

class TranscodeReorderedInputTest : public TranscodeTest,
                                    public ::testing::WithParamInterface<ReorderedInput> {};

// The input is made by the ffmpeg tool with B-frames, so its decoder holds pictures back until the
// stream ends. The output must still decode to as many pictures as ffprobe finds in the input.
TEST_P(TranscodeReorderedInputTest, GivesEveryPictureTheFfmpegToolDecodes) {
  const std::string input = dir_->path() + "/" + GetParam().file;
  const ProgramRun made =
      run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 "
          "-pix_fmt yuv420p " + std::string(GetParam().encoding) + " " + shellQuoted(input));
  ASSERT_EQ(0, made.status) << made.output;
  const long expected = countPictures(input);
  // Guards the comparison: the input itself must decode to 60 pictures first.
  ASSERT_EQ(60, expected);
  const std::string output = dir_->path() + "/" + GetParam().label + "-reordered.h264";
  // No --codec is given, so the ".h264" output name chooses the form; -b 2M sets the rate.
  const ProgramRun r = run(shellQuoted(coreclient()) + " transcode -q -i " + shellQuoted(input) +
                           " -o " + shellQuoted(output) + " -b 2M --work-dir " +
                           shellQuoted(dir_->path() + "/work"));
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(expected, countPictures(output));
  EXPECT_GE(ffmpegPsnr(input, output), 35.0);
}

// Three codecs with reordering: H.264 with up to 3 B-frames, HEVC through libx265 with 3, and
// MPEG-2 with 2.
INSTANTIATE_TEST_SUITE_P(
    BFrames, TranscodeReorderedInputTest,
    ::testing::Values(
        ReorderedInput{"H264", "bframes-h264.mp4", "-c:v libx264 -bf 3 -crf 18"},
        ReorderedInput{"HEVC", "bframes-hevc.mkv",
                       "-c:v libx265 -crf 18 -x265-params bframes=3:log-level=error"},
        ReorderedInput{"MPEG2", "bframes-mpeg2.mkv", "-c:v mpeg2video -bf 2 -q:v 2"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Containers -----------------------------------------------------------------

// The comma-separated fields of each line of ffprobe's csv output.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  // Splits the text into lines, then each line at commas. getline drops a trailing empty field, so
  // "a,b," gives two fields; an empty line gives an empty row.
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The video packets of a file as ffprobe reads them, in presentation order.
struct VideoPackets {
  // In presentation order after sorting, so pts[i] is the time of the i-th picture shown.
  std::vector<double> pts;  // seconds
  double end = 0;           // the last picture's end: pts + duration, seconds
  // Count of packets whose flags contain K.
  int keyFrames = 0;
  // Taken from the first packet in file order, before the sort.
  bool firstIsKey = false;
};

// ffprobe lists packets in file order, which is decode order. The list is sorted by time so that
// index i is the i-th picture shown; firstIsKey is read before that sort. Any failure leaves an
// empty result, which the callers' size assertions reject.
VideoPackets videoPackets(const std::string& path) {
  VideoPackets packets;
  std::string text;
  if (testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=pts_time,duration_time,flags", "-of", "csv=p=0", path},
                              &text) != 0) {
    return packets;
  }
  struct Packet {
    double pts;
    double duration;
    bool key;
  };
  std::vector<Packet> list;
  for (const std::vector<std::string>& fields : csvRows(text)) {
    // Rows with fewer than three fields, or with no time stamp ("N/A"), are skipped and not
    // counted.
    if (fields.size() < 3 || fields[0].empty() || fields[0] == "N/A") continue;
    // A missing duration counts as 0, so end then falls back to that packet's own time.
    const double duration = fields[1] == "N/A" ? 0.0 : std::stod(fields[1]);
    list.push_back(
        Packet{std::stod(fields[0]), duration, fields[2].find('K') != std::string::npos});
  }
  if (list.empty()) return packets;
  packets.firstIsKey = list.front().key;
  std::sort(list.begin(), list.end(),
            [](const Packet& a, const Packet& b) { return a.pts < b.pts; });
  for (const Packet& p : list) {
    packets.pts.push_back(p.pts);
    // end is the latest time plus duration over all packets. For 60 pictures at 30 fps from 0, the
    // last one is at 1.9667 s plus 0.0333 s, which gives 2.0.
    packets.end = std::max(packets.end, p.pts + p.duration);
    if (p.key) ++packets.keyFrames;
  }
  return packets;
}

// "h264:video aac:audio ..." in stream order.
std::string streamCodecs(const std::string& path) {
  // ffprobe's status is ignored; a failure gives an empty or partial string, which the expected
  // text does not match.
  std::string text;
  testsupport::runProgram({"ffprobe", "-v", "error", "-show_entries",
                           "stream=index,codec_name,codec_type", "-of", "csv=p=0", path},
                          &text);
  // A transport stream lists its streams once more under its program.
  std::map<int, std::string> byIndex;
  for (const std::vector<std::string>& fields : csvRows(text)) {
    if (fields.size() < 3 || fields[0].empty()) continue;
    // A row reads like "0,h264,video". Keying by index makes a repeated listing overwrite the same
    // entry, and orders the result by index.
    byIndex[std::stoi(fields[0])] = fields[1] + ":" + fields[2];
  }
  std::string codecs;
  // A space separates entries, so the result reads like "h264:video aac:audio".
  for (const auto& [index, codec] : byIndex) codecs += (codecs.empty() ? "" : " ") + codec;
  return codecs;
}

// The rotation of the first video stream in degrees as ffprobe reports it; 0
// when it has none.
int rotation(const std::string& path) {
  std::string text;
  // -show_streams prints key=value lines; the first "rotation=" line is taken, sign included.
  testsupport::runProgram(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", path}, &text);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("rotation=(-?[0-9]+)"))) return 0;
  return std::stoi(match[1]);
}

// Inputs made by the ffmpeg tool, without B-frames (every picture comes out
// of a real-time decoder as its access unit goes in):
//   av.mp4   2 s at 30 fps, AAC audio, shown rotated by 90 degrees;
//   vfr.mkv  60 pictures, the first 30 at 30 fps and the rest at 15 fps
//            (3 s), Opus audio;
//   plain.h264  the video of av.mp4 as an Annex B stream.
class ContainerTest : public ::testing::Test {
 protected:
  // The picture count of both av.mp4 and vfr.mkv.
  static constexpr int kPictures = 60;

  // Builds the shared inputs once for the suite: plain.mp4 has 60 pictures with no B-frames and a
  // key frame every 30, plus 2 s of AAC; the others are copied or made from it and from lavfi
  // sources.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::string err;
    // Intermediate file from which av.mp4 and plain.h264 are copied.
    const std::string plain = path("plain.mp4");
    ASSERT_TRUE(
        testsupport::ffmpeg({"-f",        "lavfi",   "-i",   "testsrc2=size=320x240:rate=30",
                             "-f",        "lavfi",   "-i",   "sine=frequency=440:sample_rate=48000",
                             "-frames:v", "60",      "-t",   "2",
                             "-c:v",      "libx264", "-bf",  "0",
                             "-g",        "30",      "-c:a", "aac",
                             plain},
                            &err))
        << err;
    // A rotation is stored when the stream is copied, not when it is encoded.
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", path("av.mp4")}, &err))
        << err;
    // h264_mp4toannexb rewrites the stream to start codes, which a raw .h264 file needs; -an
    // leaves the audio out.
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-i", plain, "-an", "-c:v", "copy", "-bsf:v", "h264_mp4toannexb", path("plain.h264")},
        &err))
        << err;
    // The setpts expression gives picture N the time N/30 s for N below 30, and (30+(N-30)*2)/30 s
    // from then on: N=31 is at 1.0667 s and N=59 at 2.9333 s, so the intervals are 1/30 s and then
    // 2/30 s. -fps_mode vfr keeps those times without dropping or duplicating pictures, and -t 3
    // matches the audio length.
    ASSERT_TRUE(testsupport::ffmpeg({"-f",           "lavfi",
                                     "-i",           "testsrc2=size=320x240:rate=30",
                                     "-f",           "lavfi",
                                     "-i",           "sine=frequency=440:sample_rate=48000",
                                     "-frames:v",    "60",
                                     "-t",           "3",
                                     "-vf",          "setpts='if(lt(N,30),N,30+(N-30)*2)/(30*TB)'",
                                     "-fps_mode",    "vfr",
                                     "-c:v",         "libx264",
                                     "-bf",          "0",
                                     "-g",           "30",
                                     "-c:a",         "libopus",
                                     path("vfr.mkv")},
                                    &err))
        << err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Every name is placed in the suite's directory.
  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  // Like TranscodeTest::transcode, but the input is chosen by the caller.
  ProgramRun transcode(const std::string& input, const std::string& output,
                       const std::string& extra) {
    return run(shellQuoted(coreclient()) + " transcode --input " + shellQuoted(input) +
               " --output " + shellQuoted(output) + " --work-dir " + shellQuoted(path("work")) +
               " " + extra);
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* ContainerTest::dir_ = nullptr;

struct ContainerCase {
  // Suffix of the instance's name.
  const char* name;
  const char* input;   // one of ContainerTest's inputs
  const char* output;  // file name: its extension chooses the container
  // Appended before " --gop 30".
  const char* options;
  const char* streams;  // ffprobe's codecs of the output, in order
  int rotation;         // degrees the output is shown rotated by
  const char* notice;   // expected on standard error; "" for none
};
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class ContainerOutputTest : public ContainerTest,
                            public ::testing::WithParamInterface<ContainerCase> {};

// Every picture, at the input's times (relative to the first: a container
// may shift the whole file), each picture's interval kept for a variable
// frame rate, the same end within one picture, key frames where the
// encoder put them, the audio copied where the container takes it.
TEST_P(ContainerOutputTest, OutputKeepsPicturesTimesAudioAndRotation) {
  const ContainerCase& c = GetParam();
  const std::string output = path(c.output);
  // --gop 30 places key frames at pictures 0 and 30, which gives the 2 key frames checked below.
  const ProgramRun r = transcode(path(c.input), output, std::string(c.options) + " --gop 30");
  ASSERT_EQ(0, r.status) << r.output;
  // An empty notice means none is expected. The run then must not mention "left out" at all.
  if (*c.notice != '\0') {
    EXPECT_NE(std::string::npos, r.output.find(c.notice)) << r.output;
  } else {
    EXPECT_EQ(std::string::npos, r.output.find("left out")) << r.output;
  }
  EXPECT_EQ(c.streams, streamCodecs(output));
  EXPECT_EQ(c.rotation, rotation(output));

  const VideoPackets in = videoPackets(path(c.input));
  const VideoPackets out = videoPackets(output);
  // Both inputs have 60 packets; the output must have as many as its input.
  ASSERT_EQ(static_cast<size_t>(kPictures), in.pts.size());
  ASSERT_EQ(in.pts.size(), out.pts.size());
  for (size_t i = 0; i < in.pts.size(); ++i) {
    // Times relative to each file's first picture must match within 2 ms. For vfr.mkv, picture 31
    // must be 1.0667 s after the first.
    EXPECT_NEAR(in.pts[i] - in.pts[0], out.pts[i] - out.pts[0], 0.002) << "picture " << i;
  }
  // The end of the last picture may differ by at most one picture at 30 fps, 0.0333 s.
  EXPECT_NEAR(in.end - in.pts[0], out.end - out.pts[0], 1.0 / 30) << "duration";
  EXPECT_TRUE(out.firstIsKey);
  EXPECT_EQ(2, out.keyFrames);  // one every 30 pictures
  // Decoding is checked too, beyond counting packets.
  EXPECT_EQ(kPictures, countPictures(output));
}

// The 90-degree rotation is kept only in .mp4; .mkv and .ts drop it with a notice. .webm drops the
// AAC audio and .flv the Opus audio, each with a notice. --no-audio leaves only video and prints
// no notice; an upper-case extension works like a lower-case one.
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerOutputTest,
    ::testing::Values(
        ContainerCase{"Mp4H264", "av.mp4", "h264.mp4", "--codec H264", "h264:video aac:audio", 90,
                      ""},
        ContainerCase{"Mp4VariableRate", "vfr.mkv", "vfr.mp4", "--codec H264",
                      "h264:video opus:audio", 0, ""},
        ContainerCase{"Mp4Mpeg1", "av.mp4", "mpeg1.mp4", "--codec MPEG1 --bitrate 3000000",
                      "mpeg1video:video aac:audio", 90, ""},
        ContainerCase{"WebmVp8VariableRate", "vfr.mkv", "vp8.webm", "--codec VP8",
                      "vp8:video opus:audio", 0, ""},
        ContainerCase{"WebmLeavesAacOut", "av.mp4", "aac.webm", "--codec VP8", "vp8:video", 0,
                      "audio stream #1 (aac) left out: .webm does not take it"},
        ContainerCase{"MkvVp8", "av.mp4", "vp8.mkv", "--codec VP8", "vp8:video aac:audio", 0,
                      "display rotation (90 degrees) left out: .mkv does not store it"},
        ContainerCase{"TsH264", "av.mp4", "h264.ts", "--codec H264", "h264:video aac:audio", 0,
                      "display rotation (90 degrees) left out"},
        ContainerCase{"FlvH264", "vfr.mkv", "h264.flv", "--codec H264", "h264:video", 0,
                      "audio stream #1 (opus) left out: .flv does not take it"},
        ContainerCase{"NoAudio", "vfr.mkv", "silent.mkv", "--codec H264 --no-audio", "h264:video",
                      0, ""},
        ContainerCase{"UpperCaseExtension", "vfr.mkv", "LOUD.MKV", "--codec H264",
                      "h264:video opus:audio", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContainerTest, CodecTheContainerDoesNotTakeIsRefusedBeforeAnythingIsWritten) {
  // Each mismatch must fail as a usage error, with status 2. The message also lists the forms that
  // do take the codec.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"--codec H264 --output out.webm",
       ".webm does not take H264 video; for H264 use .h264, .mp4, .mkv, .ts, .flv"},
      {"--codec MPEG1 --output out.webm", ".webm does not take MPEG1 video"},
      {"--codec VP8 --output out.mp4",
       ".mp4 does not take VP8 video; for VP8 use .ivf, .mkv, .webm"},
      {"--codec MPEG1 --output out.flv", ".flv does not take MPEG1 video"},
      {"--codec VP8 --output out.h264", ".h264 does not take VP8 video"},
      {"--codec H264 --output out.avi", "no output form .avi"},
      {"--codec H264 --output noextension", "no output form for \"noextension\""},
      {"--codec H264 --output - --format wav", "no output form .wav"},
  };
  for (const auto& [arguments, message] : table) {
    // The cd makes av.mp4, work and the relative output names resolve inside the suite's
    // directory, where the loop below looks for them.
    const ProgramRun r =
        run("cd " + shellQuoted(dir_->path()) + " && " + shellQuoted(coreclient()) +
            " transcode --input av.mp4 --quiet --work-dir work " + arguments);
    EXPECT_EQ(2, r.status) << arguments;
    EXPECT_NE(std::string::npos, r.output.find(message)) << arguments << ": " << r.output;
  }
  // A refused run must create no output file, even an empty one.
  for (const char* name :
       {"out.webm", "out.mp4", "out.flv", "out.h264", "out.avi", "noextension"}) {
    EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
  }
}

// Pictures leave the decoder in another order than their access units went
// in; each still gets its own time.
TEST_F(ContainerTest, BFrameInputKeepsEachPicturesTime) {
  std::string err;
  const std::string input = path("bframes.mp4");
  // -bf 3 puts pictures in the file in an order other than their display order.
  ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "60",
                                   "-c:v", "libx264", "-bf", "3", "-g", "30", input},
                                  &err))
      << err;
  const std::string output = path("bframes.mkv");
  const ProgramRun r = transcode(input, output, "--codec H264 --quiet");
  ASSERT_EQ(0, r.status) << r.output;
  const VideoPackets in = videoPackets(input);
  const VideoPackets out = videoPackets(output);
  ASSERT_EQ(static_cast<size_t>(kPictures), in.pts.size());
  // The pictures the decoder still holds when the input ends come out when
  // it is drained, each on its own time too.
  ASSERT_EQ(in.pts.size(), out.pts.size());
  // After sorting, picture i of the output must keep the time of picture i of the input, within 2
  // ms.
  for (size_t i = 0; i < out.pts.size(); ++i) {
    EXPECT_NEAR(in.pts[i] - in.pts[0], out.pts[i] - out.pts[0], 0.002) << "picture " << i;
  }
}

// H.264 takes only even sizes: the encoder scales odd pictures to the even
// size below, and the client says so; VP8 and MPEG-1 keep the odd size.
TEST_F(ContainerTest, OddSizeIsEncodedAtAnEvenSizeOnlyForH264) {
  std::string err;
  const std::string odd = path("odd.webm");
  // The source is made with libvpx at 321x241, both sides odd.
  ASSERT_TRUE(
      testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-vf",
                           "scale=321:241", "-frames:v", "30", "-c:v", "libvpx", "-b:v", "2M", odd},
                          &err))
      << err;
  struct OddCase {
    const char* codec;
    const char* output;
    const char* size;  // as ffprobe reports it
    bool notice;
  };
  // Both H.264 outputs, in .mp4 and raw .h264, shrink to 320x240 with the notice. VP8 and MPEG1
  // keep 321x241 without it.
  const OddCase table[] = {{"H264", "odd.mp4", "320x240", true},
                           {"H264", "odd.h264", "320x240", true},
                           {"VP8", "odd.ivf", "321x241", false},
                           {"MPEG1", "odd.mkv", "321x241", false}};
  for (const OddCase& c : table) {
    const std::string output = path(c.output);
    const ProgramRun r =
        transcode(odd, output, std::string("--codec ") + c.codec + " --bitrate 2000000");
    ASSERT_EQ(0, r.status) << c.output << ": " << r.output;
    // The notice must appear exactly when the case expects it, and never otherwise.
    EXPECT_EQ(
        c.notice,
        r.output.find("H264 needs an even size: the 321x241 pictures are encoded at 320x240") !=
            std::string::npos)
        << c.output << ": " << r.output;
    std::string size;
    // The s=x separator makes ffprobe print the size as "321x241" followed by a newline.
    testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0:s=x", output},
                            &size);
    EXPECT_EQ(std::string(c.size) + "\n", size) << c.output;
    // Scaling must not lose any of the 30 pictures.
    EXPECT_EQ(30, countPictures(output)) << c.output;
  }
}

struct StreamingCase {
  const char* name;
  const char* input;
  const char* options;
  const char* output;  // where standard output goes
  const char* streams;
};
void PrintTo(const StreamingCase& c, std::ostream* os) { *os << c.name; }

class StreamingTest : public ContainerTest, public ::testing::WithParamInterface<StreamingCase> {};

// "-" reads standard input and writes standard output; the summary and the
// router's lines stay off the media stream.
TEST_P(StreamingTest, StandardInputToStandardOutput) {
  const StreamingCase& c = GetParam();
  const std::string output = path(c.output);
  // The parentheses make a subshell, and run appends "2>&1" after them. So only standard error
  // reaches the captured output, while the media stream goes to the file. The summary found in
  // r.output therefore proves that it was written to standard error.
  const ProgramRun r = run("(" + shellQuoted(coreclient()) + " transcode --input - --output - " +
                           c.options + " --work-dir " + shellQuoted(path("work")) + " < " +
                           shellQuoted(path(c.input)) + " > " + shellQuoted(output) + ")");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("60 decoded, 60 encoded")) << r.output;
  // Streams and picture count are read from the file that standard output produced.
  EXPECT_EQ(c.streams, streamCodecs(output));
  EXPECT_EQ(kPictures, countPictures(output));
}

// With "-" as output there is no extension, so --format chooses the container in all but the raw
// H.264 to IVF case. Both inputs arrive through standard input.
INSTANTIATE_TEST_SUITE_P(
    Pipes, StreamingTest,
    ::testing::Values(
        StreamingCase{"RawH264ToIvf", "plain.h264", "--codec VP8", "pipe.ivf", "vp8:video"},
        StreamingCase{"MatroskaToMatroska", "vfr.mkv", "--codec H264 --format mkv", "pipe.mkv",
                      "h264:video opus:audio"},
        StreamingCase{"MatroskaToFragmentedMp4", "vfr.mkv", "--codec H264 --format mp4", "pipe.mp4",
                      "h264:video opus:audio"},
        StreamingCase{"MatroskaToTransportStream", "vfr.mkv",
                      "--codec MPEG1 --format ts --bitrate 3000000", "pipe.ts",
                      "mpeg1video:video opus:audio"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
