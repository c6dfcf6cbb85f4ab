/*
 * Builds small test clips by running the ffmpeg command-line tool and loads each into a Clip:
 * per-unit bytes, presentation time stamps, key flags, and an oracle of per-picture size and md5
 * from the tool's own decode. Annex B H.264 clips are split into access units, and a unit is key
 * when it holds an IDR slice. VP8 clips are read as IVF frames, and container clips are demuxed
 * with libavformat, which also supplies extradata and size. Each accessor builds its clip once per
 * program through a function-local static, and cachedDir shares the files between programs. The
 * check helpers compare per-call decode Outcomes with the oracle by md5 and size, or with the
 * tool's raw pictures by a PSNR floor.
 */
#include "DecodeClips.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "EncodeMedia.h"
#include "WorkerHarness.h"
#include "ffmpeg_ptr.h"
#include "media_limits.h"

namespace decodetest {

using testsupport::ffmpeg;
using testsupport::frameMd5;

namespace {

// Clips are made once per machine and ffmpeg version and shared by every
// test program (each test case runs as a program of its own): a directory
// per recipe under the temporary directory, made privately and renamed into
// place, so programs running at once never see half a clip.
std::string cachedDir(const std::vector<std::string>& recipe,
                      const std::function<void(const std::string&)>& make) {
  // Only the first line of `ffmpeg -version` enters the key, so clips made by another ffmpeg build
  // get another directory.
  static const std::string version = [] {
    std::string text;
    testsupport::runProgram({"ffmpeg", "-version"}, &text);
    return text.substr(0, text.find('\n'));
  }();
  std::string key = version;
  // The 0x1f separator keeps recipes such as {"ab","c"} and {"a","bc"} from joining to the same
  // key before hashing.
  for (const std::string& part : recipe) key += '\x1f' + part;
  std::ostringstream name;
  name << std::hex << std::hash<std::string>{}(key);
  namespace fs = std::filesystem;
  // One root per user id keeps users from sharing or blocking each other's clip directories.
  const fs::path root = fs::temp_directory_path() / ("transcoder-decode-clips-" + std::to_string(getuid()));
  const fs::path dir = root / name.str();
  std::error_code ec;
  // The "done" file is written before the rename, so a directory holding it is complete.
  if (fs::exists(dir / "done", ec)) return dir.string();
  fs::create_directories(root, ec);
  // The process id in the scratch name keeps programs running at once from writing into the same
  // scratch directory.
  const fs::path scratch = root / (name.str() + ".tmp" + std::to_string(getpid()));
  fs::remove_all(scratch, ec);
  // This call has no error_code, so a failure to create the scratch directory throws.
  fs::create_directories(scratch);
  make(scratch.string());
  std::ofstream(scratch / "done") << "ok\n";
  fs::rename(scratch, dir, ec);  // fails when another program got there first
  // The other program's complete directory stays in place and is returned below; only this
  // program's scratch is removed.
  if (ec) fs::remove_all(scratch, ec);
  return dir.string();
}

// Writes one line per frame: pts, size and md5, separated by spaces. readOracle reads the same
// three fields back.
void writeOracle(const std::string& path, const std::vector<testsupport::OracleFrame>& frames) {
  std::ofstream out(path);
  for (const auto& f : frames) out << f.pts << ' ' << f.size << ' ' << f.md5 << '\n';
}

// Reading stops at the first line whose fields fail to parse; a missing file gives an empty list.
std::vector<testsupport::OracleFrame> readOracle(const std::string& path) {
  std::vector<testsupport::OracleFrame> frames;
  std::ifstream in(path);
  testsupport::OracleFrame f;
  while (in >> f.pts >> f.size >> f.md5) frames.push_back(f);
  return frames;
}

void writeNumbers(const std::string& path, const std::vector<int64_t>& numbers) {
  std::ofstream out(path);
  for (int64_t n : numbers) out << n << '\n';
}

// Reads one integer per line until the first failure, with the same stopping rule as readOracle.
std::vector<int64_t> readNumbers(const std::string& path) {
  std::vector<int64_t> numbers;
  std::ifstream in(path);
  int64_t n = 0;
  while (in >> n) numbers.push_back(n);
  return numbers;
}

// Start offsets of the NAL units of an Annex B unit: (start code, payload).
std::vector<std::pair<size_t, size_t>> nalOffsets(const std::string& unit) {
  std::vector<std::pair<size_t, size_t>> offsets;
  const auto* d = reinterpret_cast<const unsigned char*>(unit.data());
  // i + 3 <= size keeps d[i + 2] in range. A match skips two bytes, which with ++i moves past the
  // three-byte start code.
  for (size_t i = 0; i + 3 <= unit.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // A zero before 00 00 01 makes it a four-byte start code, so the NAL unit starts one byte
      // earlier. For 00 00 00 01 65, the pair is (0, 4).
      offsets.emplace_back((i > 0 && d[i - 1] == 0) ? i - 1 : i, i + 3);
      i += 2;
    }
  }
  return offsets;
}

// Keeps the NAL units of `unit` for which keep(type) holds.
template <typename Keep>
std::string filterNals(const std::string& unit, Keep keep) {
  const auto offsets = nalOffsets(unit);
  std::string out;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Each NAL unit runs from its own start code to the next unit's start code, or to the end of
    // the access unit.
    const size_t end = i + 1 < offsets.size() ? offsets[i + 1].first : unit.size();
    // A start code at the very end has no header byte and is dropped.
    if (offsets[i].second >= unit.size()) continue;
    // The low five bits of the NAL header byte are the H.264 nal_unit_type.
    const int type = static_cast<unsigned char>(unit[offsets[i].second]) & 0x1f;
    if (keep(type)) out += unit.substr(offsets[i].first, end - offsets[i].first);
  }
  return out;
}

void make(const std::vector<std::string>& args) {
  std::string err;
  if (!ffmpeg(args, &err)) throw std::runtime_error("ffmpeg failed: " + err);
}

// An H.264 clip: encoded into Matroska (which keeps every packet's pts), then
// rewritten as Annex B with access-unit delimiters.
Clip annexBClip(const std::string& name, const std::string& profile, const std::string& params,
                int width, int height, int frames) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string dir = cachedDir(
      {"annexB", profile, params, size, std::to_string(frames)}, [&](const std::string& d) {
        const std::string mkv = d + "/clip.mkv";
        const std::string h264 = d + "/clip.h264";
        // The first pass encodes into Matroska so that packetPts can read every packet's pts. The
        // second pass copies the stream without re-encoding, converts it to Annex B and inserts
        // access-unit delimiters.
        make({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v",
              std::to_string(frames), "-c:v", "libx264", "-preset", "fast", "-profile:v", profile,
              "-x264-params", params, "-pix_fmt", "yuv420p", mkv});
        make({"-i", mkv, "-c", "copy", "-bsf:v", "h264_mp4toannexb,h264_metadata=aud=insert",
              "-f", "h264", h264});
        writeNumbers(d + "/pts.txt", testsupport::packetPts(mkv));
        // The oracle comes from the tool decoding the Annex B file itself, the same bytes the
        // tests feed in.
        writeOracle(d + "/oracle.txt", frameMd5(h264));
      });
  Clip clip;
  clip.file = dir + "/clip.h264";
  clip.units = testsupport::splitAnnexB(testsupport::readBytes(clip.file));
  clip.pts = readNumbers(dir + "/pts.txt");
  for (const std::string& unit : clip.units) {
    const std::vector<int> types = nalTypes(unit);
    // Type 5 is an IDR slice; a unit holding one is marked as a key unit.
    clip.key.push_back(std::find(types.begin(), types.end(), 5) != types.end());
  }
  clip.oracle = readOracle(dir + "/oracle.txt");
  clip.width = width;
  clip.height = height;
  // Throws when the Annex B split, the Matroska packet count and the requested frame count
  // disagree, because pts[i] must belong to units[i].
  if (clip.units.size() != clip.pts.size() || clip.units.size() != static_cast<size_t>(frames)) {
    throw std::runtime_error("clip " + name + ": " + std::to_string(clip.units.size()) +
                             " access units, " + std::to_string(clip.pts.size()) + " packets");
  }
  return clip;
}

// Packets, time stamps, key flags and configuration bytes of the first video
// stream of a container file, read with libavformat.
void demux(const std::string& file, Clip& clip) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) {
    throw std::runtime_error("cannot open " + file);
  }
  // From here the context is freed by avformat_close_input on every exit, including the throws
  // below.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(
      raw, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) throw std::runtime_error("no info");
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) throw std::runtime_error("no video in " + file);
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  // Extradata, width and height come from the stream's codec parameters. Fields are appended to,
  // not cleared.
  clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  clip.width = par->width;
  clip.height = par->height;
  ffmpeg::PacketPtr pkt(av_packet_alloc());
  // The one packet is reused: av_packet_unref after each read lets it take the next packet.
  // Packets of other streams are dropped.
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == stream) {
      clip.units.emplace_back(reinterpret_cast<const char*>(pkt->data), pkt->size);
      clip.pts.push_back(pkt->pts);
      clip.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
    }
    av_packet_unref(pkt.get());
  }
}

}  // namespace

// Lists the types of NAL units that have a header byte, in the order they appear.
std::vector<int> nalTypes(const std::string& unit) {
  std::vector<int> types;
  for (const auto& nal : nalOffsets(unit)) {
    if (nal.second < unit.size()) types.push_back(static_cast<unsigned char>(unit[nal.second]) & 0x1f);
  }
  return types;
}

// Types 7 and 8 are the H.264 SPS and PPS. Every other unit, delimiters included, is kept.
std::string dropParameterSets(const std::string& unit) {
  return filterNals(unit, [](int type) { return type != 7 && type != 8; });
}

std::string parameterSets(const std::string& unit) {
  return filterNals(unit, [](int type) { return type == 7 || type == 8; });
}

// Returns units.size() when no key unit follows from.
size_t nextKey(const Clip& clip, size_t from) {
  for (size_t i = from; i < clip.units.size(); ++i) {
    if (clip.key[i]) return i;
  }
  return clip.units.size();
}

::testing::AssertionResult matchesOracle(const std::vector<Outcome>& outcomes,
                                         const std::vector<testsupport::OracleFrame>& oracle,
                                         size_t first, size_t maxDelay) {
  // lead counts the calls before the first picture. A decoder may hold back up to maxDelay calls.
  size_t lead = 0;
  while (lead < outcomes.size() && !outcomes[lead].got) ++lead;
  if (lead > maxDelay) {
    return ::testing::AssertionFailure()
           << lead << " calls without a picture before the first (at most " << maxDelay << ")";
  }
  // Pictures are compared in order from oracle[first], so a test that starts mid-clip passes that
  // clip's index. The oracle need not be used up.
  size_t next = first;
  for (size_t i = lead; i < outcomes.size(); ++i) {
    // After the first picture, each call must give a picture. For got = F,F,T,T with maxDelay 2,
    // calls 2 and 3 are compared with oracle[first] and oracle[first+1].
    if (!outcomes[i].got) {
      return ::testing::AssertionFailure() << "no picture from call " << i << " after the first";
    }
    if (next >= oracle.size()) {
      return ::testing::AssertionFailure() << "call " << i << " gave a picture the tool never made";
    }
    if (outcomes[i].md5 != oracle[next].md5 || outcomes[i].size != oracle[next].size) {
      return ::testing::AssertionFailure()
             << "call " << i << ": picture differs from the tool's picture " << next << " ("
             << outcomes[i].size << " bytes " << outcomes[i].md5 << " vs " << oracle[next].size
             << " bytes " << oracle[next].md5 << ")";
    }
    ++next;
  }
  // Also fails when there are no outcomes, or when every call came back empty within maxDelay.
  if (next == first) return ::testing::AssertionFailure() << "no picture at all";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult givesEveryPicture(const std::vector<Outcome>& outcomes,
                                             const std::vector<testsupport::OracleFrame>& oracle) {
  // Empty calls are allowed anywhere, but the pictures, in order, must equal the whole oracle with
  // no extra and no missing pictures.
  size_t next = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].got) continue;
    if (next >= oracle.size()) {
      return ::testing::AssertionFailure() << "call " << i << " gave a picture the tool never made";
    }
    if (outcomes[i].md5 != oracle[next].md5 || outcomes[i].size != oracle[next].size) {
      return ::testing::AssertionFailure()
             << "call " << i << ": picture differs from the tool's picture " << next;
    }
    ++next;
  }
  if (next != oracle.size()) {
    return ::testing::AssertionFailure()
           << next << " pictures where the tool decodes " << oracle.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> toolPictures(const std::string& file, int width, int height,
                                      const std::string& pixFmt) {
  testsupport::TempDir dir;
  const std::string raw = dir.path() + "/pictures.yuv";
  // Passthrough keeps every decoded frame without dropping or duplicating any, so picture k lines
  // up with the codec's k-th picture.
  make({"-i", file, "-map", "0:v:0", "-fps_mode", "passthrough", "-pix_fmt", pixFmt, "-f",
        "rawvideo", raw});
  const std::string bytes = testsupport::readBytes(raw);
  const size_t size = static_cast<size_t>(media::yuv420Size(width, height));
  std::vector<std::string> pictures;
  // Splits the raw output into chunks of yuv420Size bytes; a trailing partial chunk is dropped.
  for (size_t at = 0; at + size <= bytes.size(); at += size) pictures.push_back(bytes.substr(at, size));
  return pictures;
}

::testing::AssertionResult givesEveryPictureWithin(const std::vector<Outcome>& outcomes,
                                                   const std::vector<std::string>& reference,
                                                   double minPsnr) {
  // Works like givesEveryPicture, but the sizes must match exactly and the content only needs to
  // reach minPsnr dB, which allows near matches.
  size_t next = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].got) continue;
    if (next >= reference.size()) {
      return ::testing::AssertionFailure() << "call " << i << " gave a picture the tool never made";
    }
    const std::string& picture = outcomes[i].picture;
    if (picture.size() != reference[next].size()) {
      return ::testing::AssertionFailure() << "call " << i << ": " << picture.size()
                                           << " bytes where the tool's picture " << next
                                           << " has " << reference[next].size();
    }
    const double db = encodetest::psnr(reinterpret_cast<const uint8_t*>(picture.data()),
                                       reinterpret_cast<const uint8_t*>(reference[next].data()),
                                       picture.size());
    if (db < minPsnr) {
      return ::testing::AssertionFailure() << "call " << i << ": " << db
                                           << " dB against the tool's picture " << next;
    }
    ++next;
  }
  if (next != reference.size()) {
    return ::testing::AssertionFailure()
           << next << " pictures where the tool decodes " << reference.size();
  }
  return ::testing::AssertionSuccess();
}

// Three pyramid B frames, four CABAC slices and a fixed GOP of 24 with scene cuts off give exactly
// two GOPs over 48 frames.
const Clip& h264High() {
  static const Clip clip = annexBClip(
      "high", "high",
      "bframes=3:b-adapt=0:b-pyramid=normal:slices=4:cabac=1:keyint=24:min-keyint=24:scenecut=0",
      320, 240, 48);
  return clip;
}

const Clip& h264IdrAfterHeldPicture() {
  // As the ffmpeg tool's "-bf 3 -g 25" makes it: the P picture before the
  // first key-frame boundary is still held for reordering when the IDR
  // picture comes.
  static const Clip clip = annexBClip("idr_after_held", "high", "bframes=3:keyint=25", 320, 240,
                                      100);
  return clip;
}

// Baseline has no B frames. With a fixed GOP of 12 over 36 frames there are three key units.
const Clip& h264Baseline() {
  static const Clip clip = annexBClip(
      "baseline", "baseline", "slices=1:keyint=12:min-keyint=12:scenecut=0", 320, 240, 36);
  return clip;
}

// Only 8 frames at a fixed GOP of 12, so only the first unit is key.
const Clip& h264Baseline640() {
  static const Clip clip = annexBClip(
      "baseline640", "baseline", "slices=1:keyint=12:min-keyint=12:scenecut=0", 640, 360, 8);
  return clip;
}

const Clip& vp8() {
  static const Clip clip = [] {
    const std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "36", "-c:v",
        "libvpx", "-b:v", "400k", "-g", "12", "-keyint_min", "12", "-auto-alt-ref", "0",
        "-lag-in-frames", "0", "-deadline", "realtime", "-cpu-used", "8"};
    // The ffmpeg arguments are themselves the cache key; the output path is appended only for the
    // real run.
    const std::string dir = cachedDir(args, [&](const std::string& d) {
      std::vector<std::string> full = args;
      full.push_back(d + "/clip.ivf");
      make(full);
      writeOracle(d + "/oracle.txt", frameMd5(d + "/clip.ivf"));
    });
    Clip c;
    c.file = dir + "/clip.ivf";
    c.units = testsupport::readIvfFrames(c.file);
    for (size_t i = 0; i < c.units.size(); ++i) {
      // IVF frames are in order, so the frame index serves as pts.
      c.pts.push_back(static_cast<int64_t>(i));
      // Bit 0 of a VP8 frame tag is 0 on key frames.
      c.key.push_back(!c.units[i].empty() && (c.units[i][0] & 1) == 0);
    }
    c.oracle = readOracle(dir + "/oracle.txt");
    c.width = 320;
    c.height = 240;
    return c;
  }();
  return clip;
}

const Clip& h264Mp4() {
  static const Clip clip = [] {
    const std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "36", "-c:v",
        "libx264", "-preset", "fast", "-profile:v", "high", "-x264-params",
        "bframes=2:b-adapt=0:keyint=12:min-keyint=12:scenecut=0", "-pix_fmt", "yuv420p"};
    // Two B frames make decode order differ from display order. demux supplies the pts, key flags,
    // extradata and size.
    const std::string dir = cachedDir(args, [&](const std::string& d) {
      std::vector<std::string> full = args;
      full.push_back(d + "/clip.mp4");
      make(full);
      writeOracle(d + "/oracle.txt", frameMd5(d + "/clip.mp4"));
    });
    Clip c;
    c.file = dir + "/clip.mp4";
    demux(c.file, c);
    c.oracle = readOracle(dir + "/oracle.txt");
    return c;
  }();
  return clip;
}

const Clip& mjpegHuge() {
  // A single 2592x1944 frame, with the oracle taken in yuvj420p to match the encoder's format.
  static const Clip clip = containerClip(
      "huge", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "10"}, 2592, 1944, 1, "yuvj420p");
  return clip;
}

const Clip& hevcBFrames() {
  static const Clip clip = containerClip(
      "hevc_b", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                 "log-level=error:bframes=3:b-adapt=0:keyint=20:min-keyint=20:scenecut=0"},
      176, 144, 40);
  return clip;
}

const Clip& mpeg2BFrames() {
  static const Clip clip =
      containerClip("mpeg2_b", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-q:v", "3"}, 176,
                    144, 40);
  return clip;
}

Clip containerClip(const std::string& name, const std::vector<std::string>& encoderArgs,
                   int width, int height, int frames, const std::string& oraclePixFmt) {
  // The test source rounds odd sizes down; the scaler makes them exactly.
  const std::string even =
      std::to_string(width + (width & 1)) + "x" + std::to_string(height + (height & 1));
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + even + ":rate=25",
                                   "-frames:v", std::to_string(frames), "-vf",
                                   "scale=" + std::to_string(width) + ":" + std::to_string(height)};
  // Encoder arguments follow the scale filter, so they apply to the scaled picture.
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  std::vector<std::string> recipe = args;
  // The oracle pixel format joins the cache key, so oracles in different formats never share a
  // directory.
  recipe.push_back(oraclePixFmt);
  const std::string dir = cachedDir(recipe, [&](const std::string& d) {
    std::vector<std::string> full = args;
    full.push_back(d + "/clip.nut");
    make(full);
    writeOracle(d + "/oracle.txt", frameMd5(d + "/clip.nut", {}, {}, oraclePixFmt));
  });
  Clip clip;
  clip.file = dir + "/clip.nut";
  demux(clip.file, clip);
  clip.oracle = readOracle(dir + "/oracle.txt");
  // Throws when clip.valid() rejects the demuxed clip.
  if (!clip.valid()) throw std::runtime_error("clip " + name + " is empty");
  return clip;
}

}  // namespace decodetest
