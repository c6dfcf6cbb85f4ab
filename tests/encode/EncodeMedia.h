// Media helpers of the encode tests: synthetic pictures, container writers
// that rebuild streams from fragments, an RFC 2250 depacketiser written apart
// from the encoder's packetiser, and the ffmpeg / ffprobe command-line tools
// as the independent decoder.
#ifndef TESTS_ENCODE_ENCODE_MEDIA_H
#define TESTS_ENCODE_ENCODE_MEDIA_H

#include <cstdint>
#include <string>
#include <vector>

#include "CodecRecords.h"

namespace encodetest {

using Bytes = std::vector<uint8_t>;

// An H.264 open record at 30 pictures per second with the given size, bit
// rate and key-frame interval; every other field zero.
EncodeOpenStruct h264OpenRecord(int width, int height, int bitRate, int gopSize);

// A smooth moving test picture (planar YUV 4:2:0): gradients, a moving
// square and slowly changing chroma, so encoders at a generous bit rate reach
// a high PSNR while consecutive pictures still differ.
Bytes makePicture(int width, int height, int index);

// PSNR in dB over all bytes; 100 for identical input.
double psnr(const uint8_t* a, const uint8_t* b, size_t length);

// A directory under the temp dir, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

// One encoded picture: its fragments in order.
using Fragments = std::vector<Bytes>;

// H.264 elementary stream: every NAL unit with a four-byte start code.
Bytes annexBStream(const std::vector<Fragments>& pictures);
// VP8 in IVF: the pieces of each picture joined into one frame.
Bytes ivfStream(const std::vector<Fragments>& pictures, int width, int height);
// Whole frames (FLV1/H.263/PNG): fragments joined, pictures concatenated.
Bytes concatenated(const std::vector<Fragments>& pictures);
// FLV1 frames in an FLV container (video only).
Bytes flvStream(const std::vector<Fragments>& pictures);

// The RFC 2250 MPEG video-specific header.
struct Mpeg1Header {
  int mbz = 0, t = 0, tr = 0, an = 0, n = 0, s = 0, b = 0, e = 0, p = 0;
  int fbv = 0, bfc = 0, ffv = 0, ffc = 0;
};
Mpeg1Header parseMpeg1Header(const uint8_t* four);

// What an RFC 2250 receiver needs: the headers and the payload joined back
// into an elementary stream.
struct Depacketised {
  std::vector<Mpeg1Header> headers;  // one per fragment, in order
  Bytes stream;
  std::string error;                 // empty when every fragment had a header
};
Depacketised depacketiseMpeg1(const std::vector<Fragments>& pictures);

// Runs a shell command; returns its exit status and fills `output` with its
// standard output and error.
int run(const std::string& command, std::string* output);

// Facts ffprobe reports about each decoded frame of a file.
struct FrameFacts {
  int width = 0;
  int height = 0;
  bool key = false;
  std::string pictType;
};
// `format` is the ffmpeg demuxer name ("h264", "ivf", ...). Empty on failure
// (error text in *error when given).
std::vector<FrameFacts> probeFrames(const std::string& path, const std::string& format,
                                    std::string* error = nullptr);

// Decodes a file with the ffmpeg CLI into planar YUV 4:2:0 pictures of
// width x height. Empty on failure.
std::vector<Bytes> decodeFrames(const std::string& path, const std::string& format, int width,
                                int height, std::string* error = nullptr);

// NAL unit type of an H.264 NAL unit without start code.
inline int nalType(const Bytes& nal) { return nal.empty() ? -1 : (nal[0] & 0x1F); }

}  // namespace encodetest

#endif
