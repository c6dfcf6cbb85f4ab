// Writes the decode tests' clips for the JVM tests, which cannot link the
// C++ clip makers: `host_clips <clip> <directory>` leaves there
//   <clip>.units   the access units in decode order, each as a 4-byte
//                  big-endian length followed by its bytes;
//   <clip>.oracle  one line per picture, presentation order: the ffmpeg
//                  tool's MD5 of the planar 4:2:0 picture;
//   <clip>.info    "<codec name> <width> <height>";
//   <clip>.extra   the container's configuration bytes (may be empty);
//   <clip>.stream  the stream as a file (Annex B for the H.264 clips).
// Exit status 0 when the clip was made, 1 otherwise.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "DecodeClips.h"

namespace {

struct Recipe {
  const char* name;
  const char* codec;  // as the core names it
  decodetest::Clip (*make)();
};

const Recipe kRecipes[] = {
    {"high", "H264", [] { return decodetest::h264High(); }},
    {"baseline", "H264", [] { return decodetest::h264Baseline(); }},
    {"vp8", "VP8", [] { return decodetest::vp8(); }},
    // Odd sizes: chroma planes of ceil(w/2) x ceil(h/2).
    {"odd", "MPEG4",
     [] { return decodetest::containerClip("odd_mpeg4", {"-c:v", "mpeg4"}, 175, 143, 8); }},
    // The benchmark's clip: 1280x720, 600 pictures, B-frames.
    {"bench720", "H264",
     [] {
       return decodetest::containerClip(
           "bench720_h264",
           {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "60"}, 1280, 720, 600);
     }},
};

void writeUnits(const std::string& path, const decodetest::Clip& clip) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& unit : clip.units) {
    const uint32_t n = static_cast<uint32_t>(unit.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    out.write(length, 4);
    out.write(unit.data(), static_cast<std::streamsize>(unit.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_clips <clip> <directory>\n");
    return 1;
  }
  const std::string wanted = argv[1];
  const std::filesystem::path dir = argv[2];
  for (const Recipe& recipe : kRecipes) {
    if (wanted != recipe.name) continue;
    const decodetest::Clip clip = recipe.make();
    if (!clip.valid()) {
      std::fprintf(stderr, "host_clips: could not make clip \"%s\"\n", recipe.name);
      return 1;
    }
    const std::string base = (dir / recipe.name).string();
    writeUnits(base + ".units", clip);
    std::ofstream oracle(base + ".oracle");
    for (const auto& frame : clip.oracle) oracle << frame.md5 << '\n';
    std::ofstream(base + ".info") << recipe.codec << ' ' << clip.width << ' ' << clip.height
                                  << '\n';
    std::ofstream(base + ".extra", std::ios::binary)
        .write(reinterpret_cast<const char*>(clip.extradata.data()),
               static_cast<std::streamsize>(clip.extradata.size()));
    std::filesystem::copy_file(clip.file, base + ".stream",
                               std::filesystem::copy_options::overwrite_existing);
    return 0;
  }
  std::fprintf(stderr, "host_clips: unknown clip \"%s\"\n", wanted.c_str());
  return 1;
}
