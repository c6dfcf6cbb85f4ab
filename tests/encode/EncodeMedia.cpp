/*
 * Builds encoder test inputs and checks encoder output. Synthetic YUV 4:2:0 pictures are made and
 * compared by PSNR. Encoded fragments, grouped per picture, are wrapped as Annex B, IVF, FLV or
 * bare concatenated streams, or have their four-byte MPEG-1 headers stripped. The results are
 * written into a ScratchDir and inspected by shelling out to ffprobe for per-frame facts and to
 * ffmpeg for raw decoded pictures, which psnr can then compare with the originals.
 */
#include "EncodeMedia.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "media_limits.h"

namespace encodetest {

// The luma plane is a sine/cosine pattern that drifts with index, plus a 225-valued square of side
// max(8, width/6) that moves 4 px right and 2 px down per index, wrapping by modulo; for width 64
// the side is 10, and at index 20 sx = 80 % 54 = 26.
Bytes makePicture(int width, int height, int index) {
  Bytes out(static_cast<size_t>(media::yuv420Size(width, height)));
  uint8_t* luma = out.data();
  const int side = std::max(8, width / 6);
  const int sx = (index * 4) % std::max(1, width - side);
  const int sy = (index * 2) % std::max(1, height - side);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = 128 + 50 * std::sin((x + 3 * index) * 0.05) + 40 * std::cos((y - 2 * index) * 0.07);
      if (x >= sx && x < sx + side && y >= sy && y < sy + side) v = 225;
      // Clamped to 16..235, so luma stays inside the video range even where the waves add up.
      luma[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 16.0, 235.0));
    }
  }
  // The chroma planes are rounded up to ceil(w/2) by ceil(h/2) and follow the luma plane in U then
  // V order; a 5x3 picture has 3x2 chroma planes.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  uint8_t* u = luma + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      u[static_cast<size_t>(y) * cw + x] =
          static_cast<uint8_t>(128 + 30 * std::sin((x + index) * 0.08));
      v[static_cast<size_t>(y) * cw + x] =
          static_cast<uint8_t>(128 + 30 * std::cos((y + index) * 0.06));
    }
  }
  return out;
}

// Empty input returns 0, and identical input returns 100 in place of an infinite value; an MSE of
// 1 gives 10*log10(65025), about 48.1 dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t length) {
  if (length == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < length; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(length);
  if (mse == 0) return 100;
  return 10 * std::log10(255.0 * 255.0 / mse);
}

ScratchDir::ScratchDir() {
  std::string templ =
      (std::filesystem::temp_directory_path() / "encode-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failed open and a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, the result is empty and no exception is raised.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

void put16le(Bytes* b, uint32_t v) {
  b->push_back(v & 0xFF);
  b->push_back((v >> 8) & 0xFF);
}
void put32le(Bytes* b, uint32_t v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}
void put64le(Bytes* b, uint64_t v) {
  put32le(b, static_cast<uint32_t>(v));
  put32le(b, static_cast<uint32_t>(v >> 32));
}
// Big-endian: the most significant of the low 24 bits goes first.
void put24be(Bytes* b, uint32_t v) {
  b->push_back((v >> 16) & 0xFF);
  b->push_back((v >> 8) & 0xFF);
  b->push_back(v & 0xFF);
}
void put32be(Bytes* b, uint32_t v) {
  b->push_back(v >> 24);
  put24be(b, v & 0xFFFFFF);
}
void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes joined(const Fragments& fragments) {
  Bytes out;
  for (const Bytes& f : fragments) append(&out, f);
  return out;
}

}  // namespace

// Every NAL gets a four-byte start code; picture boundaries leave no other mark in the stream.
Bytes annexBStream(const std::vector<Fragments>& pictures) {
  Bytes out;
  for (const Fragments& picture : pictures) {
    for (const Bytes& nal : picture) {
      out.insert(out.end(), {0, 0, 0, 1});
      append(&out, nal);
    }
  }
  return out;
}

// Writes a 32-byte header with version 0, header length 32, fourcc, size, rate 30 over scale 1,
// and a frame count. Each nonempty picture then follows as a 4-byte size, an 8-byte pts that
// counts only the frames actually written, and its bytes.
Bytes ivfStream(const std::vector<Fragments>& pictures, int width, int height) {
  Bytes out = {'D', 'K', 'I', 'F'};
  put16le(&out, 0);
  put16le(&out, 32);
  out.insert(out.end(), {'V', 'P', '8', '0'});
  put16le(&out, static_cast<uint32_t>(width));
  put16le(&out, static_cast<uint32_t>(height));
  put32le(&out, 30);  // time base 1/30
  put32le(&out, 1);
  put32le(&out, static_cast<uint32_t>(pictures.size()));
  put32le(&out, 0);
  uint64_t pts = 0;
  for (const Fragments& picture : pictures) {
    const Bytes frame = joined(picture);
    if (frame.empty()) continue;
    put32le(&out, static_cast<uint32_t>(frame.size()));
    put64le(&out, pts++);
    append(&out, frame);
  }
  return out;
}

Bytes concatenated(const std::vector<Fragments>& pictures) {
  Bytes out;
  for (const Fragments& picture : pictures) append(&out, joined(picture));
  return out;
}

Bytes flvStream(const std::vector<Fragments>& pictures) {
  // Version 1 with flags 0x01 (video only), then the 9-byte header length and a zero previous-tag
  // size.
  Bytes out = {'F', 'L', 'V', 1, 0x01};
  put32be(&out, 9);
  put32be(&out, 0);
  uint32_t timestamp = 0;
  bool first = true;
  for (const Fragments& picture : pictures) {
    const Bytes frame = joined(picture);
    if (frame.empty()) continue;
    // One extra byte holds the video header byte; a 100-byte frame gives a dataSize of 101 and a
    // trailing tag size of 11 + 101 = 112.
    const uint32_t dataSize = static_cast<uint32_t>(frame.size()) + 1;
    out.push_back(9);  // video tag
    put24be(&out, dataSize);
    // The timestamp's low 24 bits come first, then its top byte as the extension, then a zero
    // stream id.
    put24be(&out, timestamp & 0xFFFFFF);
    out.push_back((timestamp >> 24) & 0xFF);
    put24be(&out, 0);
    // The upper nibble is 1 for the first written frame and 2 for the rest; the lower nibble is
    // the codec id 2.
    out.push_back(static_cast<uint8_t>(((first ? 1 : 2) << 4) | 2));  // Sorenson H.263
    append(&out, frame);
    put32be(&out, 11 + dataSize);
    // 33 ms per frame, close to 30 frames per second.
    timestamp += 33;
    first = false;
  }
  return out;
}

Mpeg1Header parseMpeg1Header(const uint8_t* four) {
  // Reads the four bytes as one big-endian word and slices fields from the top down; for example,
  // the word 0x00010000 gives tr = 1 and every other field 0.
  const uint32_t w = (static_cast<uint32_t>(four[0]) << 24) | (static_cast<uint32_t>(four[1]) << 16) |
                     (static_cast<uint32_t>(four[2]) << 8) | four[3];
  Mpeg1Header h;
  h.mbz = (w >> 27) & 0x1F;
  h.t = (w >> 26) & 1;
  h.tr = (w >> 16) & 0x3FF;
  h.an = (w >> 15) & 1;
  h.n = (w >> 14) & 1;
  h.s = (w >> 13) & 1;
  h.b = (w >> 12) & 1;
  h.e = (w >> 11) & 1;
  h.p = (w >> 8) & 7;
  h.fbv = (w >> 7) & 1;
  h.bfc = (w >> 4) & 7;
  h.ffv = (w >> 3) & 1;
  h.ffc = w & 7;
  return h;
}

// Each fragment must begin with a 4-byte header, which is parsed and left out of the stream. The
// first fragment shorter than that sets error and returns at once, keeping the headers and bytes
// gathered so far.
Depacketised depacketiseMpeg1(const std::vector<Fragments>& pictures) {
  Depacketised out;
  for (const Fragments& picture : pictures) {
    for (const Bytes& fragment : picture) {
      if (fragment.size() < 4) {
        out.error = "fragment of " + std::to_string(fragment.size()) + " bytes has no header";
        return out;
      }
      out.headers.push_back(parseMpeg1Header(fragment.data()));
      out.stream.insert(out.stream.end(), fragment.begin() + 4, fragment.end());
    }
  }
  return out;
}

int run(const std::string& command, std::string* output) {
  std::string text;
  // Appending 2>&1 folds stderr into the captured text, so ffmpeg and ffprobe error messages reach
  // the caller.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  // Returns -1 when popen fails or the child did not exit normally, and otherwise its exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<FrameFacts> probeFrames(const std::string& path, const std::string& format,
                                    std::string* error) {
  std::string text;
  // With compact=p=0, each frame prints as one line of key=value pairs split by '|', such as
  // width=64|height=48|key_frame=1|pict_type=I.
  const int status = run("ffprobe -v error -f " + format + " -i " + path +
                             " -show_entries frame=width,height,key_frame,pict_type"
                             " -of compact=p=0",
                         &text);
  std::vector<FrameFacts> frames;
  if (status != 0) {
    // On a nonzero exit, the error receives the combined output and the result is empty.
    if (error != nullptr) *error = text;
    return frames;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without width= are skipped; within a line, fields without '=' and unknown keys are
    // ignored.
    if (line.find("width=") == std::string::npos) continue;
    FrameFacts facts;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq);
      const std::string value = field.substr(eq + 1);
      if (key == "width") facts.width = std::atoi(value.c_str());
      if (key == "height") facts.height = std::atoi(value.c_str());
      if (key == "key_frame") facts.key = value == "1";
      if (key == "pict_type") facts.pictType = value;
    }
    frames.push_back(facts);
  }
  return frames;
}

std::vector<Bytes> decodeFrames(const std::string& path, const std::string& format, int width,
                                int height, std::string* error) {
  const std::string out = path + ".yuv";
  std::string text;
  // The output goes next to the input as path + ".yuv"; passthrough keeps decoded frames
  // one-for-one, without duplicating or dropping any to fit a frame rate.
  const int status = run("ffmpeg -v error -nostdin -y -f " + format + " -i " + path +
                             " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out,
                         &text);
  std::vector<Bytes> frames;
  if (status != 0) {
    if (error != nullptr) *error = text;
    return frames;
  }
  const Bytes all = readFile(out);
  const size_t one = static_cast<size_t>(media::yuv420Size(width, height));
  // A size that is not a whole number of pictures of the given width and height means the caller's
  // size is wrong, so no frames are returned.
  if (all.size() % one != 0) {
    if (error != nullptr) {
      *error = "decoded " + std::to_string(all.size()) + " bytes, not a multiple of " +
               std::to_string(one);
    }
    return frames;
  }
  for (size_t at = 0; at < all.size(); at += one) {
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + one));
  }
  return frames;
}

EncodeOpenStruct h264OpenRecord(int width, int height, int bitRate, int gopSize) {
  // Starts zero-initialised, so fields not set here stay zero; the frame rate is 30/1 through
  // nominator and denominator.
  EncodeOpenStruct open{};
  open.nominator = 30;
  open.denominator = 1;
  open.width = width;
  open.height = height;
  open.bitRate = bitRate;
  open.gopSize = gopSize;
  open.codec = "H264";
  return open;
}

}  // namespace encodetest
