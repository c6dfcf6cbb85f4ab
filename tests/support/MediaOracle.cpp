/*
 * Wraps the ffmpeg and ffprobe tools as reference decoders for tests, plus byte-level helpers that
 * cut raw streams into the units a caller feeds a decoder. Every tool call goes through
 * runProgram, which forks, execs without a shell and drains stdout and stderr together. ffmpeg,
 * frameMd5 and packetPts build argument lists around it and parse the captured text. md5Hex uses
 * the same digest as the tool, so callers can compare their own pictures with frameMd5 entries.
 * splitAnnexB and readIvfFrames run no tool.
 */
#include "MediaOracle.h"

extern "C" {
#include <libavutil/md5.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // Closes early and forgets the descriptor, so the destructor does not close it a second time.
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Empty fields between separators are kept, but a trailing separator adds none, e.g. "a,,b," gives
// {"a", "", "b"}.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // An empty argv names no program, so it fails with -1 like a failed spawn.
  if (argv.empty()) return -1;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the exec'd program; dup2 onto 1 and 2 makes copies
  // without that flag, so only the redirected ends survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  // execvp needs a null-terminated char* array; the pointers stay valid because argv outlives the
  // exec in the child.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child's stdin is always /dev/null, and any stream the caller did not ask for goes there
    // too, so the tool cannot block on input or write into the test's own output.
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(out != nullptr ? outWrite.fd : devnull, STDOUT_FILENO);
    dup2(err != nullptr ? errWrite.fd : devnull, STDERR_FILENO);
    execvp(args[0], args.data());
    // Reached only when exec failed; 127 becomes the value runProgram returns.
    _exit(127);
  }
  // The parent must close its write ends, otherwise read would never return 0 and the drain loop
  // below would wait forever after the child exits.
  outWrite.reset();
  errWrite.reset();

  // Drain both pipes together so neither can fill up and stall the child.
  std::string outText, errText;
  pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
  std::string* sinks[2] = {&outText, &errText};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative fd; POLLHUP or POLLERR without data still leads to a read, which
      // returns 0 or an error and retires that pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a non-interrupt error retires the pipe; an interrupted read keeps it for
        // the next poll.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = std::move(outText);
  if (err != nullptr) *err = std::move(errText);
  // A normal exit returns its code (127 when exec failed); death by a signal returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveFfmpeg() {
  // Computed once per process on the first call; ffprobe is not tried when ffmpeg fails.
  static const bool present = runProgram({"ffmpeg", "-version"}) == 0 &&
                              runProgram({"ffprobe", "-version"}) == 0;
  return present;
}

bool ffmpeg(const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                   "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string errors;
  // stdout is discarded; *err receives stderr whether or not the run succeeded.
  const int rc = runProgram(argv, nullptr, &errors);
  if (err != nullptr) *err = errors;
  return rc == 0;
}

std::vector<OracleFrame> frameMd5(const std::string& file,
                                  const std::vector<std::string>& outputOptions,
                                  const std::vector<std::string>& inputOptions,
                                  const std::string& pixFmt) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
  argv.insert(argv.end(), {"-i", file, "-map", "0:v:0"});
  argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
  // Every decoded picture exactly once: no frame-rate conversion.
  argv.insert(argv.end(), {"-fps_mode", "passthrough", "-pix_fmt", pixFmt, "-f", "framemd5", "-"});
  std::string text;
  std::vector<OracleFrame> frames;
  // A failed run yields no frames at all, even if some lines were printed before the failure.
  if (runProgram(argv, &text) != 0) return frames;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, md5
    const std::vector<std::string> fields = split(line, ',');
    if (fields.size() < 6) continue;
    OracleFrame f;
    // For a line "0, 0, 0, 1, 115200, <md5>" this gives pts 0 and size 115200, which is 320×240
    // luma plus two 160×120 chroma planes.
    f.pts = std::stoll(trim(fields[2]));
    f.size = std::stoll(trim(fields[4]));
    f.md5 = trim(fields[5]);
    frames.push_back(f);
  }
  return frames;
}

std::string md5Hex(const void* data, size_t size) {
  uint8_t digest[16];
  av_md5_sum(digest, static_cast<const uint8_t*>(data), size);
  static const char* kHex = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lower-case digits, high nibble first, e.g. 0xa7 gives "a7", for 32
  // characters in all.
  for (uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

std::vector<int64_t> packetPts(const std::string& file) {
  std::string text;
  std::vector<int64_t> pts;
  if (runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pts", "-of", "csv=p=0", file},
                 &text) != 0) {
    return pts;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Packets without a pts print N/A and are skipped, so the result can be shorter than the
    // packet count.
    if (!line.empty() && line != "N/A") pts.push_back(std::stoll(line));
  }
  return pts;
}

std::vector<std::string> splitAnnexB(const std::string& stream, bool hevc) {
  // Start offsets of every NAL unit (just past its start code) and of the
  // start code itself, so units keep their start codes.
  struct Nal {
    size_t codeStart;
    size_t payload;
  };
  std::vector<Nal> nals;
  const auto* d = reinterpret_cast<const unsigned char*>(stream.data());
  const size_t n = stream.size();
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // A zero just before 00 00 01 is taken as the first byte of a four-byte start code and kept
      // with the unit.
      const size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
      nals.push_back({start, i + 3});
      // Together with ++i this resumes just after the 01, so those bytes are not scanned again.
      i += 2;
    }
  }

  std::vector<std::string> units;
  // Bytes before the first start code belong to no unit and are dropped; with no start code the
  // result is empty.
  size_t unitStart = nals.empty() ? n : nals[0].codeStart;
  // A unit is only closed once it holds a slice, so parameter sets and SEI ahead of a picture stay
  // in the same unit as that picture.
  bool sawPicture = false;
  for (const Nal& nal : nals) {
    // A start code at the very end has no header byte to read.
    if (nal.payload >= n) break;
    bool vcl = false;
    bool firstSlice = false;
    bool startsUnit = false;
    if (!hevc) {
      // E.g. header byte 0x65 gives type 5, a slice; a following byte 0x88 has its top bit set, so
      // that slice starts a picture.
      const int type = d[nal.payload] & 0x1f;
      vcl = type >= 1 && type <= 5;
      // first_mb_in_slice == 0 is ue(v) "1": the top bit of the next byte.
      firstSlice = vcl && nal.payload + 1 < n && (d[nal.payload + 1] & 0x80) != 0;
      startsUnit = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18);
    } else {
      // The type sits in bits 1 to 6 of the first header byte, e.g. 0x26 gives 19, which counts as
      // a slice here.
      const int type = (d[nal.payload] >> 1) & 0x3f;
      vcl = type <= 31;
      // first_slice_segment_in_pic_flag: the top bit after the 2-byte header.
      firstSlice = vcl && nal.payload + 2 < n && (d[nal.payload + 2] & 0x80) != 0;
      startsUnit = type == 35 || (type >= 32 && type <= 34) || type == 39 ||
                   (type >= 41 && type <= 44);
    }
    // The unit ends before this NAL's start code, so the next unit begins with it.
    if (sawPicture && (startsUnit || firstSlice)) {
      units.push_back(stream.substr(unitStart, nal.codeStart - unitStart));
      unitStart = nal.codeStart;
      sawPicture = false;
    }
    if (vcl) sawPicture = true;
  }
  if (unitStart < n) units.push_back(stream.substr(unitStart));
  return units;
}

std::vector<std::string> readIvfFrames(const std::string& file) {
  const std::string bytes = readBytes(file);
  std::vector<std::string> frames;
  if (bytes.size() < 32 || bytes.compare(0, 4, "DKIF") != 0) return frames;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  // The header length comes from bytes 6 and 7, little-endian, so frames start wherever the file
  // says.
  const size_t headerSize = d[6] | (d[7] << 8);
  size_t pos = headerSize;
  while (pos + 12 <= bytes.size()) {
    // Each frame has a 12-byte header whose first four bytes give the little-endian payload size,
    // e.g. 34 12 00 00 gives 4660; the other eight are skipped.
    const size_t size = d[pos] | (d[pos + 1] << 8) | (d[pos + 2] << 16) |
                        (static_cast<size_t>(d[pos + 3]) << 24);
    pos += 12;
    // Comparing with the remaining length avoids overflowing pos + size; a cut-off payload
    // discards every frame read so far, while trailing bytes shorter than a frame header just end
    // the loop.
    if (size > bytes.size() - pos) return {};
    frames.push_back(bytes.substr(pos, size));
    pos += size;
  }
  return frames;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), e.g. it's gives 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace testsupport
