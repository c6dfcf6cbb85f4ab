// Media files for the core client: a generated test clip, demuxing of the
// input of a transcode, and writers for the encoded output.
#ifndef TOOLS_CORECLIENT_MEDIA_FILES_H
#define TOOLS_CORECLIENT_MEDIA_FILES_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace coreclient {

// ---- Test clip ------------------------------------------------------------------

struct ClipSettings {
  int width = 1280;
  int height = 720;
  int frames = 300;
  int fps = 30;
  int gopSize = 60;
  int crf = 16;  // high quality: the clip is the reference of a transcode
};

// Encodes a synthetic moving picture (gradients, moving shapes, fine
// texture) with libx264 through libavcodec, without B-frames, into `path`;
// the container follows the file name (.mp4, .mkv, .h264 ...). Throws
// std::runtime_error with the reason on failure.
void generateClip(const std::string& path, const ClipSettings& settings);

// ---- Input ----------------------------------------------------------------------

// One compressed access unit of the input's video stream, in the form the
// decoder takes (Annex B for H.264 and H.265).
struct AccessUnit {
  std::vector<uint8_t> data;
  int64_t pts = 0;  // in the stream's time base
  bool key = false;
};

// The best video stream of a media file, demuxed with libavformat.
class VideoInput {
 public:
  // Throws std::runtime_error when the file cannot be opened or has no
  // video stream the transcoder can decode.
  explicit VideoInput(const std::string& path);
  ~VideoInput();
  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;

  // The next access unit; false at the end of the stream.
  bool next(AccessUnit* unit);

  const std::string& codecName() const { return codecName_; }  // as the core names it: "H264" ...
  int width() const { return width_; }
  int height() const { return height_; }
  int fpsNum() const { return fpsNum_; }
  int fpsDen() const { return fpsDen_; }
  int64_t frameCountHint() const { return frameCountHint_; }  // 0 when unknown
  // Codec configuration bytes for codecs that need them out of band; empty
  // for H.264/H.265 (carried in band after conversion to Annex B).
  const std::vector<uint8_t>& extraData() const { return extraData_; }

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* c) const;
  };
  struct BsfFreer {
    void operator()(AVBSFContext* c) const;
  };
  struct PacketFreer {
    void operator()(AVPacket* p) const;
  };

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVBSFContext, BsfFreer> bsf_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  int streamIndex_ = -1;
  bool draining_ = false;
  std::string codecName_;
  int width_ = 0;
  int height_ = 0;
  int fpsNum_ = 25;
  int fpsDen_ = 1;
  int64_t frameCountHint_ = 0;
  std::vector<uint8_t> extraData_;
};

// ---- Output ---------------------------------------------------------------------

// Writes the fragments of encoded pictures as a playable file.
class EncodedWriter {
 public:
  virtual ~EncodedWriter() = default;
  // One picture's fragments, in order, as the encoder returned them.
  virtual void writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                            int64_t pts) = 0;
  // Completes the file (headers that need totals); called once at the end.
  virtual void finish() = 0;
  uint64_t bytesWritten() const { return bytes_; }

 protected:
  uint64_t bytes_ = 0;
};

// H264: Annex B (each NAL unit behind a start code). VP8: IVF. MPEG1: the
// video elementary stream, each packet's 4-byte RFC 2250 header removed.
// Throws std::runtime_error for another codec or a file that cannot be
// created.
std::unique_ptr<EncodedWriter> makeEncodedWriter(const std::string& codec, const std::string& path,
                                                 int width, int height, int fpsNum, int fpsDen);

}  // namespace coreclient

#endif
