// Writes the seed corpora of the fuzz targets from small clips the ffmpeg
// tool made at build time: the clips are demuxed with libavformat and cut
// into access units, which become decoder inputs, worker request sequences
// (protobuf requests over the units in the area) and fragmenter inputs.
// Usage: fuzz_seedgen CLIP_DIR OUT_DIR
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "FuzzInput.h"
#include "Requests.h"
#include "message.pb.h"

namespace {

using Bytes = std::string;

struct Clip {
  Bytes extradata;
  std::vector<Bytes> units;
};

// The first video stream's extra data and first `maxUnits` packets.
bool demux(const std::string& path, size_t maxUnits, Clip* clip) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  const int stream = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
  if (stream >= 0) {
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    if (par->extradata_size > 0) {
      clip->extradata.assign(reinterpret_cast<const char*>(par->extradata),
                             static_cast<size_t>(par->extradata_size));
    }
    AVPacket* packet = av_packet_alloc();
    while (clip->units.size() < maxUnits && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == stream) {
        clip->units.emplace_back(reinterpret_cast<const char*>(packet->data),
                                 static_cast<size_t>(packet->size));
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&format);
  return ok && stream >= 0 && !clip->units.empty();
}

void appendSlice(Bytes* out, const Bytes& slice) {
  const size_t n = slice.size() > 0xFFFF ? 0xFFFF : slice.size();
  out->push_back(static_cast<char>(n & 0xFF));
  out->push_back(static_cast<char>(n >> 8));
  out->append(slice, 0, n);
}

void writeSeed(const std::string& dir, const std::string& name, const Bytes& bytes) {
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes serialised(const TranscoderMessage& message) { return message.SerializeAsString(); }

// The seeds' sessions: "7" decodes, "9" encodes. The requests come from the
// protocol's builders, as the core client's do.
TranscoderMessage decodeOpen(const std::string& codec, const std::string& framework) {
  protocol::DecoderSettings settings;
  settings.codec = codec;
  settings.framework = framework;
  settings.width = 64;
  settings.height = 48;
  return protocol::makeDecodeOpen("7", settings);
}

TranscoderMessage decodeUnit(int64_t offset, size_t size, int64_t time) {
  return protocol::makeDecodeRequest("7", static_cast<int32_t>(offset), static_cast<int32_t>(size),
                                     time, time);
}

TranscoderMessage decodeExtra(const Bytes& data, int32_t size) {
  return protocol::makeDecodeExtraData("7", data, size);
}

TranscoderMessage decodeClose() { return protocol::makeDecodeClose("7"); }

TranscoderMessage encodeOpen(const std::string& codec, int level, int sliceSize) {
  protocol::EncoderSettings settings;
  settings.codec = codec;
  settings.width = 64;
  settings.height = 48;
  settings.bitRate = 200000;
  settings.gopSize = 10;
  settings.level = level;
  TranscoderMessage m = protocol::makeEncodeOpen("9", settings);
  // The core's opens leave the slice size 0; the seeds try the cutters'.
  m.mutable_encode()->mutable_open()->set_slicesize(sliceSize);
  return m;
}

TranscoderMessage encodePicture(int64_t offset, int width, int height, int picType) {
  return protocol::makeEncodeRequest("9", static_cast<int32_t>(offset), width * height * 3 / 2,
                                     width, height, picType, 40);
}

// A worker input: the area's bytes, then one request per slice.
Bytes workerInput(const Bytes& areaBytes, const std::vector<TranscoderMessage>& requests) {
  Bytes out;
  appendSlice(&out, areaBytes);
  for (const TranscoderMessage& m : requests) appendSlice(&out, serialised(m));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seedgen CLIP_DIR OUT_DIR\n");
    return 2;
  }
  const std::string clips = argv[1];
  const std::string out = argv[2];
  mkdir(out.c_str(), 0755);
  const std::string decoders = out + "/decoders";
  const std::string worker = out + "/worker_requests";
  const std::string fragmenters = out + "/fragmenters";
  const std::string procStat = out + "/proc_stat";

  // Decoder choices as the decoder target numbers them.
  struct Source {
    const char* file;
    int choice;
    const char* codec;       // for the worker's open
    const char* framework;
  };
  const Source sources[] = {
      {"h264.mp4", 0, "H264", "FFMPEG"},      {"h264.h264", 0, "H264", "FFMPEG"},
      {"hevc.mkv", 1, "HEVC", "FFMPEG"},      {"vp8.ivf", 2, "VP8", "FFMPEG"},
      {"mpeg1.mpg", 3, "MPEG1", "FFMPEG"},    {"mpeg4.mkv", 4, "MPEG4", "FFMPEG"},
      {"h263.h263", 5, "H263", "FFMPEG"},     {"mjpeg.mkv", 6, "MJPEG", "FFMPEG"},
      {"h264.h264", 7, "H264", "OPENH264,FFMPEG"},
  };
  int written = 0;
  for (const Source& source : sources) {
    Clip clip;
    if (!demux(clips + "/" + source.file, 6, &clip)) {
      std::fprintf(stderr, "fuzz_seedgen: can not read %s\n", source.file);
      return 1;
    }
    const std::string name = std::string(source.file) + "." + std::to_string(source.choice);

    Bytes decoderInput(1, static_cast<char>(source.choice));
    appendSlice(&decoderInput, clip.extradata);
    for (const Bytes& unit : clip.units) appendSlice(&decoderInput, unit);
    writeSeed(decoders, name, decoderInput);

    // The units back to back in the area; one request each.
    Bytes areaBytes;
    std::vector<TranscoderMessage> requests{decodeOpen(source.codec, source.framework)};
    if (!clip.extradata.empty()) {
      requests.push_back(decodeExtra(clip.extradata, static_cast<int32_t>(clip.extradata.size())));
    }
    for (size_t i = 0; i < clip.units.size(); ++i) {
      requests.push_back(decodeUnit(fuzz::kUnitOffset + static_cast<int64_t>(areaBytes.size()),
                                    clip.units[i].size(), static_cast<int64_t>(i) * 40));
      areaBytes += clip.units[i];
    }
    requests.push_back(decodeClose());
    writeSeed(worker, "decode." + name, workerInput(areaBytes, requests));

    // Packets as an encoder hands them to the cutters.
    const std::string codec = source.codec;
    const int mode = codec == "H264" ? 0 : codec == "VP8" ? 1 : codec == "MPEG1" ? 2 : -1;
    if (mode >= 0) {
      for (size_t i = 0; i < clip.units.size() && i < 2; ++i) {
        writeSeed(fragmenters, name + "." + std::to_string(i),
                  Bytes{static_cast<char>(mode), static_cast<char>(40)} + clip.units[i]);
        // The same packet through the start-code scanners.
        const char scanner = mode == 2 ? 4 : 3;
        writeSeed(fragmenters, name + ".scan." + std::to_string(i),
                  Bytes{scanner, static_cast<char>(3), 7, 1, 5} + clip.units[i]);
      }
    }
    ++written;
  }

  // Encoding: a raw 64x48 picture in the area, opened and encoded through
  // each of the FFmpeg encoder's fragmenting codecs.
  const Bytes picture = readFile(clips + "/picture.yuv");
  if (picture.size() != 64 * 48 * 3 / 2) {
    std::fprintf(stderr, "fuzz_seedgen: picture.yuv is not a 64x48 YUV 4:2:0 picture\n");
    return 1;
  }
  const struct {
    const char* codec;
    int sliceSize;
  } encoders[] = {{"H264", 0}, {"H264", 300}, {"VP8", 200}, {"MPEG1", 300}, {"FLV1", 0}};
  for (const auto& e : encoders) {
    writeSeed(worker, std::string("encode.") + e.codec + "." + std::to_string(e.sliceSize),
              workerInput(picture, {encodeOpen(e.codec, 0, e.sliceSize),
                                    encodePicture(fuzz::kUnitOffset, 64, 48, 1),
                                    encodePicture(fuzz::kUnitOffset, 64, 48, 0),
                                    protocol::makeEncodeClose("9")}));
  }
  // Refusals: a level x264 does not know, units and pictures outside the
  // area, extra data longer than sent, a request without an open codec, and
  // a payload that does not parse.
  writeSeed(worker, "refused.level", workerInput(picture, {encodeOpen("H264", 2147483647, 0)}));
  writeSeed(worker, "refused.ranges",
            workerInput(picture, {decodeOpen("H264", "FFMPEG"), decodeUnit(4999999, 100, 0),
                                  decodeUnit(-1, 10, 0), decodeExtra("abc", 1000),
                                  encodePicture(4999000, 64, 48, 0)}));
  writeSeed(worker, "refused.unopened", workerInput(picture, {decodeUnit(fuzz::kUnitOffset, 10, 0)}));
  {
    Bytes garbage;
    appendSlice(&garbage, picture);
    appendSlice(&garbage, Bytes("\xff\xff\xff\x0f", 4));
    writeSeed(worker, "refused.garbage", garbage);
  }

  // Process table lines: this process's own, and names with blanks and ')'.
  const Bytes uptime("\x40\x42\x0f\x00\x32", 5);  // 10000 s, 100 Hz
  writeSeed(procStat, "self", uptime + readFile("/proc/self/stat"));
  writeSeed(procStat, "name_with_parens",
            uptime + "4242 (a) b) (c) S 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 "
                     "500 1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  writeSeed(procStat, "cut_short", uptime + "1 (x)");

  std::printf("fuzz_seedgen: seeds from %d clips in %s\n", written, out.c_str());
  return 0;
}
