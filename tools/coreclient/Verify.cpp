/*
 * Checks a transcode by having two ffmpeg child processes decode the reference and the output to
 * raw YUV 4:2:0 at the reference's size, then comparing the two pipes byte by byte, picture by
 * picture. VideoInput supplies both sizes first, and a size mismatch ends the check before ffmpeg
 * runs. The pipes are read in lockstep. Only pictures present in both are compared, but each
 * stream is still counted to its end.
 */
#include "Verify.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "MediaFiles.h"

namespace coreclient {

namespace {

// Deleter for the popen pipes, so that every early return closes the pipe and waits for its ffmpeg
// child.
struct PipeCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) pclose(f);
  }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// Quotes one argument for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quote, adds an escaped quote, then reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// ffmpeg decoding `path` to raw planar YUV 4:2:0 at width x height on its
// standard output, one picture per input picture (no rate conversion).
PipePtr decodeWithFfmpeg(const std::string& ffmpeg, const std::string& path, int width, int height) {
  const std::string command = quoted(ffmpeg) + " -nostdin -v error -i " + quoted(path) +
                              " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -s " +
                              std::to_string(width) + "x" + std::to_string(height) + " -";
  // A null result means only that popen failed; an ffmpeg that starts and then fails shows up in
  // the pclose status.
  return PipePtr(popen(command.c_str(), "r"));
}

bool readPicture(FILE* in, std::vector<uint8_t>& buffer) {
  // A short read at the end of the stream returns false, so a trailing partial picture is neither
  // counted nor compared.
  return std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size();
}

double psnrOf(double mse) {
  // Identical pictures would otherwise divide by zero.
  if (mse <= 0) return 100.0;  // identical: capped, as ffmpeg's own report does
  // For example, an MSE of 1 gives 10*log10(65025), about 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

VerifyResult verifyTranscode(const std::string& reference, const std::string& output,
                             double minPsnr, const std::string& ffmpeg) {
  VerifyResult result;
  try {
    {
      VideoInput probe(reference);
      result.width = probe.width();
      result.height = probe.height();
    }
    {
      VideoInput probe(output);
      if (probe.width() != result.width || probe.height() != result.height) {
        result.error = "the output is " + std::to_string(probe.width()) + "x" +
                       std::to_string(probe.height()) + ", the reference " +
                       std::to_string(result.width) + "x" + std::to_string(result.height);
        return result;
      }
    }
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }

  PipePtr ref = decodeWithFfmpeg(ffmpeg, reference, result.width, result.height);
  PipePtr out = decodeWithFfmpeg(ffmpeg, output, result.width, result.height);
  if (!ref || !out) {
    result.error = "can not run " + ffmpeg;
    return result;
  }
  // One luma plane plus two quarter-size chroma planes: 1280x720 gives 921600 + 2*230400 = 1382400
  // bytes.
  const size_t pictureSize = static_cast<size_t>(result.width) * result.height * 3 / 2;
  std::vector<uint8_t> a(pictureSize), b(pictureSize);
  double totalSquared = 0;
  double minPsnr_ = std::numeric_limits<double>::infinity();
  bool refOpen = true, outOpen = true;
  // Reading continues until both streams end, so the counts cover every picture and both pipes are
  // drained before pclose.
  while (refOpen || outOpen) {
    if (refOpen) refOpen = readPicture(ref.get(), a);
    if (outOpen) outOpen = readPicture(out.get(), b);
    if (refOpen) ++result.referencePictures;
    if (outOpen) ++result.outputPictures;
    if (!refOpen || !outOpen) continue;
    double squared = 0;
    for (size_t i = 0; i < pictureSize; ++i) {
      const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
      squared += static_cast<double>(d * d);
    }
    totalSquared += squared;
    minPsnr_ = std::min(minPsnr_, psnrOf(squared / static_cast<double>(pictureSize)));
  }
  // release() hands the pipe to pclose here so the deleter does not close it a second time, and
  // keeps the exit status.
  const int refStatus = pclose(ref.release());
  const int outStatus = pclose(out.release());
  if (refStatus != 0 || outStatus != 0) {
    result.error = "ffmpeg could not decode " + (refStatus != 0 ? reference : output);
    return result;
  }
  const int64_t compared = std::min(result.referencePictures, result.outputPictures);
  if (compared == 0) {
    result.error = "no pictures to compare";
    return result;
  }
  // Taken from the mean error over every compared byte, not as an average of per-picture PSNRs.
  result.psnr = psnrOf(totalSquared / (static_cast<double>(pictureSize) * static_cast<double>(compared)));
  result.minPicturePsnr = minPsnr_;
  result.ok = result.referencePictures == result.outputPictures && result.psnr >= minPsnr;
  return result;
}

}  // namespace coreclient
