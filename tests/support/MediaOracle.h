// The `ffmpeg` command-line tool as an independent oracle for tests and
// benchmarks: making clips, per-frame MD5 of decoded pictures, and splitting
// elementary streams into the access units a core would send.
#ifndef TESTS_SUPPORT_MEDIA_ORACLE_H
#define TESTS_SUPPORT_MEDIA_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Runs `argv` (no shell); stdout is captured into *out when given, stderr
// into *err when given (else discarded). Returns the exit status, or -1 when
// the program could not run or died from a signal.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr);

// True when `ffmpeg` and `ffprobe` can be run.
bool haveFfmpeg();

// Runs `ffmpeg -hide_banner -nostdin -loglevel error -y <args>`; true on
// exit status 0. On failure *err holds the tool's complaint.
bool ffmpeg(const std::vector<std::string>& args, std::string* err = nullptr);

// One decoded frame as the oracle reports it.
struct OracleFrame {
  int64_t pts = 0;   // in the output stream's time base
  int64_t size = 0;  // bytes of the raw picture
  std::string md5;   // lower-case hex
};

// Decodes `file` with the ffmpeg tool and returns every picture in
// presentation order as planar YUV 4:2:0 (`pixFmt`), one MD5 each.
// `outputOptions` go after the input (e.g. {"-vf", "scale=160:120"});
// `inputOptions` before it (e.g. {"-threads", "1"}).
std::vector<OracleFrame> frameMd5(const std::string& file,
                                  const std::vector<std::string>& outputOptions = {},
                                  const std::vector<std::string>& inputOptions = {},
                                  const std::string& pixFmt = "yuv420p");

// Lower-case hex MD5 of a buffer (the same digest the oracle prints).
std::string md5Hex(const void* data, size_t size);

// Presentation time stamps of the packets of the first video stream of a
// container file, in packet (decode) order, as ffprobe reports them.
std::vector<int64_t> packetPts(const std::string& file);

// Splits an H.264 or H.265 Annex B stream into access units: a new unit
// begins at an access-unit delimiter, at parameter sets or SEI following a
// picture, or at the first slice of a new picture.
std::vector<std::string> splitAnnexB(const std::string& stream, bool hevc = false);

// The frames of an IVF file (VP8, VP9), in file order; empty when the file is
// not IVF or is cut short.
std::vector<std::string> readIvfFrames(const std::string& file);

// Whole file as bytes; empty when missing.
std::string readBytes(const std::string& path);

// `text` as one word for a POSIX shell (single-quoted).
std::string shellQuoted(const std::string& text);

}  // namespace testsupport

#endif
