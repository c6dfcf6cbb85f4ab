// The core client's media logic in-process: which time each decoded picture
// gets, and how an output's form is chosen from its name and the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "MediaFiles.h"
#include "MediaOracle.h"
#include "PresentationTimes.h"
#include "WorkerHarness.h"

namespace {

using coreclient::OutputPlan;
using coreclient::PresentationTimes;
using coreclient::VideoInput;

struct ReorderCase {
  const char* name;
  std::vector<int64_t> decodeOrder;  // the access units' pts as they are sent
  size_t delay;                      // units the decoder holds before its first picture
  bool carriesTimes;                 // the decoder names each picture's time
};

// A decoder that holds `delay` units gives its pictures in presentation
// order; each must get its own unit's time and duration, also the pictures
// drained at the end, whether or not the decoder names the times.
TEST(PresentationTimesTest, PicturesGetTheirUnitsTimesInPresentationOrder) {
  const std::vector<ReorderCase> table = {
      {"in order", {0, 1, 2, 3, 4}, 0, false},
      {"B-frames", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, 2, false},
      {"B-frames, times named", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, 2, true},
      {"B-pyramid", {0, 4, 2, 1, 3, 8, 6, 5, 7}, 3, false},
      {"repeated time", {0, 2, 2, 1, 3}, 2, false},
      {"negative start", {-2, 1, -1, 0}, 1, true},
  };
  for (const ReorderCase& c : table) {
    std::vector<int64_t> expected = c.decodeOrder;
    std::sort(expected.begin(), expected.end());
    PresentationTimes times;
    std::vector<PresentationTimes::Time> pictures;
    auto takeNext = [&] {
      const std::optional<int64_t> named =
          c.carriesTimes ? std::optional<int64_t>(expected[pictures.size()]) : std::nullopt;
      pictures.push_back(*times.take(named));
    };
    for (int64_t pts : c.decodeOrder) {
      times.sent(pts, pts * 10 + 7);  // a duration that names its unit
      if (times.pending() > c.delay) takeNext();
    }
    while (times.pending() > 0) takeNext();
    EXPECT_FALSE(times.take(std::nullopt).has_value()) << c.name;

    ASSERT_EQ(expected.size(), pictures.size()) << c.name;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i], pictures[i].pts) << c.name << ", picture " << i;
      EXPECT_EQ(expected[i] * 10 + 7, pictures[i].duration) << c.name << ", picture " << i;
    }
  }
}

// A unit that never gives a picture (damaged input) leaves its time
// pending; a decoder that names its pictures' times keeps every later
// picture on its own time, while the earliest rule falls one behind.
TEST(PresentationTimesTest, NamedTimesStayRightAfterALostPicture) {
  for (const bool named : {true, false}) {
    PresentationTimes times;
    std::vector<int64_t> got;
    for (int64_t pts = 0; pts < 5; ++pts) {
      times.sent(pts, 1);
      if (pts == 1) continue;  // no picture for this unit
      got.push_back(times.take(named ? std::optional<int64_t>(pts) : std::nullopt)->pts);
    }
    EXPECT_EQ(named ? std::vector<int64_t>({0, 2, 3, 4}) : std::vector<int64_t>({0, 1, 2, 3}), got);
    EXPECT_EQ(1u, times.pending());
  }
}

// Inputs made by the ffmpeg tool: H.264 with AAC, shown rotated; H.264 with
// Opus and MP3; H.264 with FLAC and PCM; H.264 alone, and with subtitles.
class OutputPlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::string err;
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=sample_rate=48000"};
    auto make = [&err](std::vector<std::string> args) {
      ASSERT_TRUE(testsupport::ffmpeg(args, &err)) << err;
    };
    std::vector<std::string> args = video;
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), {"-t", "1", "-c:v", "libx264", "-c:a", "aac", path("plain.mp4")});
    make(args);
    make({"-i", path("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=270",
          path("aac-rotated.mp4")});
    args = video;
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), {"-map", "0", "-map", "1", "-map", "2", "-t", "1", "-c:v", "libx264",
                             "-c:a:0", "libopus", "-c:a:1", "libmp3lame", path("opus-mp3.mkv")});
    make(args);
    args = video;
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), {"-map", "0", "-map", "1", "-map", "2", "-t", "1", "-c:v", "libx264", "-c:a:0",
                             "flac", "-c:a:1", "pcm_s16le", path("flac-pcm.mkv")});
    make(args);
    args = video;
    args.insert(args.end(), {"-t", "1", "-c:v", "libx264", path("silent.mp4")});
    make(args);
    FILE* subtitles = std::fopen(path("words.srt").c_str(), "w");
    ASSERT_NE(nullptr, subtitles);
    std::fputs("1\n00:00:00,000 --> 00:00:00,500\nhello\n", subtitles);
    std::fclose(subtitles);
    make({"-i", path("silent.mp4"), "-i", path("words.srt"), "-map", "0", "-map", "1", "-c:v", "copy",
          "-c:s", "srt", path("subtitled.mkv")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* OutputPlanTest::dir_ = nullptr;

TEST_F(OutputPlanTest, InputDescribesItsTimeBaseAudioAndRotation) {
  VideoInput rotated(path("aac-rotated.mp4"), true);
  EXPECT_GT(rotated.timeBase().den, 0);
  EXPECT_EQ(9u, rotated.displayMatrix().size());
  EXPECT_DOUBLE_EQ(-90, rotated.rotationDegrees());  // tagged "rotate=270"
  ASSERT_EQ(1u, rotated.audioTracks().size());
  EXPECT_EQ("aac", rotated.audioTracks()[0].codecName);
  EXPECT_EQ(1, rotated.audioTracks()[0].inputIndex);

  // Without keepAudio the input neither lists nor keeps audio.
  VideoInput videoOnly(path("opus-mp3.mkv"));
  EXPECT_TRUE(videoOnly.audioTracks().empty());
  EXPECT_TRUE(videoOnly.displayMatrix().empty());
  coreclient::AccessUnit unit;
  while (videoOnly.next(&unit)) {
  }
  EXPECT_TRUE(videoOnly.takeAudioPackets().empty());

  // With it, every audio packet is set aside, attributed to its track.
  VideoInput withAudio(path("opus-mp3.mkv"), true);
  ASSERT_EQ(2u, withAudio.audioTracks().size());
  int64_t units = 0;
  while (withAudio.next(&unit)) ++units;
  EXPECT_EQ(10, units);
  std::vector<size_t> packetsPerTrack(2, 0);
  for (const coreclient::AudioPacket& p : withAudio.takeAudioPackets())
    ++packetsPerTrack.at(p.track);
  EXPECT_GT(packetsPerTrack[0], 10u);
  EXPECT_GT(packetsPerTrack[1], 10u);
  EXPECT_TRUE(withAudio.takeAudioPackets().empty());
}

struct PlanCase {
  const char* input;
  const char* codec;
  const char* path;
  const char* format;
  bool keepAudio;
  const char* muxer;  // "" when refused
  std::vector<size_t> audioTracks;
  bool keepDisplayMatrix;
  std::vector<std::string> notices;  // or the refusal's text
};

TEST_F(OutputPlanTest, FormFollowsTheNameAndCarriesWhatTheContainerTakes) {
  const std::vector<PlanCase> table = {
      {"aac-rotated.mp4", "H264", "out.mp4", "", true, "mp4", {0}, true, {}},
      {"aac-rotated.mp4", "H264", "OUT.Mp4", "", true, "mp4", {0}, true, {}},
      {"aac-rotated.mp4", "H264", "out.mp4", "", false, "mp4", {}, true, {}},
      {"aac-rotated.mp4",
       "H264",
       "out.mkv",
       "",
       true,
       "matroska",
       {0},
       false,
       {"display rotation (-90 degrees) left out: .mkv does not store it"}},
      {"aac-rotated.mp4",
       "VP8",
       "out.webm",
       "",
       true,
       "webm",
       {},
       false,
       {"audio stream #1 (aac) left out: .webm does not take it",
        "display rotation (-90 degrees) left out: .webm does not store it"}},
      {"aac-rotated.mp4",
       "H264",
       "out.h264",
       "",
       true,
       "h264",
       {},
       false,
       {"audio stream #1 (aac) left out: .h264 does not take it",
        "display rotation (-90 degrees) left out: .h264 does not store it"}},
      {"opus-mp3.mkv",
       "VP8",
       "out.webm",
       "",
       true,
       "webm",
       {0},
       false,
       {"audio stream #2 (mp3) left out: .webm does not take it"}},
      {"opus-mp3.mkv", "H264", "out.ts", "", true, "mpegts", {0, 1}, false, {}},
      {"opus-mp3.mkv",
       "H264",
       "out.flv",
       "",
       true,
       "flv",
       {1},
       false,
       {"audio stream #1 (opus) left out: .flv does not take it"}},
      {"opus-mp3.mkv", "MPEG1", "out.m1v", "", false, "mpeg1video", {}, false, {}},
      // MP4 lists FLAC but refuses it as experimental when it sets up.
      {"flac-pcm.mkv", "H264", "out.mp4", "", true, "mp4", {}, false,
       {"audio stream #1 (flac) left out: .mp4 does not take it",
        "audio stream #2 (pcm_s16le) left out: .mp4 does not take it"}},
      {"flac-pcm.mkv", "H264", "out.mkv", "", true, "matroska", {0, 1}, false, {}},
      // FLV lists PCM but takes it only at 44.1 kHz and below.
      {"flac-pcm.mkv", "H264", "out.flv", "", true, "flv", {}, false,
       {"audio stream #1 (flac) left out: .flv does not take it",
        "audio stream #2 (pcm_s16le) left out: .flv does not take it"}},
      {"flac-pcm.mkv", "MPEG1", "out.ts", "", true, "mpegts", {}, false,
       {"audio stream #1 (flac) left out: .ts does not take it",
        "audio stream #2 (pcm_s16le) left out: .ts does not take it"}},
      // Subtitles are never carried, also where the container could.
      {"subtitled.mkv", "H264", "out.mkv", "", true, "matroska", {}, false,
       {"stream #1 (subrip subtitle) left out: only video and audio are carried"}},
      // Standard output: the form named, else the codec's raw stream.
      {"silent.mp4", "H264", "-", "", true, "h264", {}, false, {}},
      {"silent.mp4", "VP8", "-", "", true, "ivf", {}, false, {}},
      {"silent.mp4", "MPEG1", "-", "", true, "mpeg1video", {}, false, {}},
      {"silent.mp4", "H264", "-", "MKV", true, "matroska", {}, false, {}},
      {"silent.mp4", "H264", "-", ".ts", true, "mpegts", {}, false, {}},
      // A form named wins over the file name.
      {"silent.mp4", "VP8", "out.bin", "webm", true, "webm", {}, false, {}},
      // Refusals.
      {"silent.mp4",
       "THEORA",
       "out.mkv",
       "",
       true,
       "",
       {},
       false,
       {"no output format for codec THEORA (H264, VP8 or MPEG1)"}},
      {"silent.mp4",
       "H264",
       "out.webm",
       "",
       true,
       "",
       {},
       false,
       {".webm does not take H264 video; for H264 use .h264, .mp4, .mkv, .ts, .flv"}},
      {"silent.mp4", "H264", "out.ivf", "", true, "", {}, false, {".ivf does not take H264 video"}},
      {"silent.mp4", "H264", "out", "", true, "", {}, false, {"no output form for \"out\""}},
      {"silent.mp4",
       "H264",
       "dir.mp4/out",
       "",
       true,
       "",
       {},
       false,
       {"no output form for \"dir.mp4/out\""}},
      {"silent.mp4", "H264", ".mp4", "", true, "", {}, false, {"no output form for \".mp4\""}},
      {"silent.mp4", "H264", "-", "avi", true, "", {}, false, {"no output form .avi"}},
  };
  for (const PlanCase& c : table) {
    const std::string label =
        std::string(c.input) + " " + c.codec + " -> " + c.path + " " + c.format;
    VideoInput input(path(c.input), c.keepAudio);
    if (*c.muxer == '\0') {
      try {
        coreclient::planOutput(c.codec, c.path, c.format, input, c.keepAudio);
        ADD_FAILURE() << label << ": accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.notices.at(0)))
            << label << ": " << e.what();
      }
      continue;
    }
    const OutputPlan plan = coreclient::planOutput(c.codec, c.path, c.format, input, c.keepAudio);
    EXPECT_EQ(c.muxer, plan.muxer) << label;
    EXPECT_EQ(c.audioTracks, plan.audioTracks) << label;
    EXPECT_EQ(c.keepDisplayMatrix, plan.keepDisplayMatrix) << label;
    EXPECT_EQ(c.notices, plan.notices) << label;
  }
}

}  // namespace
