// The ffmpeg tool doing the transcode the benchmarks compare against, run as
// a user would: the decoder with ffmpeg's default threading, libx264 with the
// encoder settings the transcoder's H.264 encoder uses (veryfast,
// zerolatency, no B-frames, one thread, constrained rate).
#ifndef BENCH_ROUTER_FFMPEG_JOB_H
#define BENCH_ROUTER_FFMPEG_JOB_H

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The argument list of `ffmpeg` transcoding `clip` into the raw H.264 file
// `output` at `bitRate` bits per second with an IDR picture every `gop`;
// `decoderThreads` > 0 makes the decoder use that many slice threads, as
// the transcoder's decoder does, instead of ffmpeg's default.
inline std::vector<std::string> ffmpegTranscodeArgs(const std::string& clip,
                                                    const std::string& output, int bitRate,
                                                    int gop, int decoderThreads = 0) {
  const std::string rate = std::to_string(bitRate);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (decoderThreads > 0) {
    args.insert(args.end(),
                {"-threads", std::to_string(decoderThreads), "-thread_type", "slice"});
  }
  args.insert(args.end(), {"-i", clip, "-c:v", "libx264",
          "-preset", "veryfast", "-tune", "zerolatency", "-rc-lookahead", "0",
          "-x264-params", "sync-lookahead=0:bframes=0", "-forced-idr", "1", "-bf", "0",
          "-g", std::to_string(gop), "-b:v", rate, "-maxrate", rate, "-bufsize", rate,
          "-threads", "1", "-f", "h264", output});
  return args;
}

// Starts `args` (looked up on PATH); throws when it cannot be started.
inline pid_t spawnProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("can not start " + args[0]);
  }
  return pid;
}

// Waits for `pid`; throws unless it exited with status 0.
inline void waitSuccess(pid_t pid, const std::string& what) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("lost " + what);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
}

}  // namespace bench

#endif
