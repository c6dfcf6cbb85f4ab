// The input of a transcode: its video demuxed into access units with
// libavformat, and its audio set aside for copying.
#ifndef TOOLS_CORECLIENT_MEDIA_INPUT_H
#define TOOLS_CORECLIENT_MEDIA_INPUT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;
struct AVCodecParameters;

namespace coreclient {

// Reading the input failed: the input's fault, not the transcoder's.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Input ----------------------------------------------------------------------

// A ratio of two integers, as libavformat keeps time bases and aspect ratios.
struct Rational {
  int num = 0;
  int den = 1;
};

// One compressed access unit of the input's video stream, in the form the
// decoder takes (Annex B for H.264 and H.265).
struct AccessUnit {
  std::vector<uint8_t> data;
  int64_t pts = 0;       // presentation time, in VideoInput::timeBase()
  int64_t duration = 0;  // in the same unit; 0 when the container does not say
  bool key = false;
  // False when the container gave no presentation time: `pts` then is the
  // decoding time or one counted on at the nominal rate.
  bool presentationTimeKnown = true;
};

// An audio stream of the input, as the output would copy it.
struct AudioTrack {
  int inputIndex = -1;                                  // the stream's index in the input
  std::string codecName;                                // libavcodec's name ("aac", "opus" ...)
  Rational timeBase;                                    // of its packets' time stamps
  std::shared_ptr<const AVCodecParameters> parameters;  // a copy, constant after opening
};

// An audio packet read while demuxing the video, waiting for the writer.
struct AudioPacket {
  size_t track = 0;  // index into VideoInput::audioTracks()
  std::shared_ptr<AVPacket> packet;
};

// The best video stream of a media file, demuxed with libavformat, and
// optionally the file's audio packets for copying into the output.
class VideoInput {
 public:
  // `path` is a file name or a libavformat URL; "-" reads standard input
  // (formats that need no seeking: raw streams, .ts, .mkv, .flv). With
  // `keepAudio`, next() sets every audio packet aside for takeAudioPackets();
  // without it audio is skipped. Throws std::runtime_error when the input
  // cannot be opened or has no video stream the transcoder can decode.
  explicit VideoInput(const std::string& path, bool keepAudio = false);
  ~VideoInput();
  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;

  // The next access unit; false at the end of the stream. A unit without
  // time stamps gets the one after its predecessor's at the nominal rate.
  // Damaged packets (refused by the demuxer or the Annex B filter) are
  // skipped and counted. Throws InputError when an MP4 on standard
  // input yields nothing because its index lies at its end. Called by one
  // thread at a time.
  bool next(AccessUnit* unit);
  // Packets next() skipped as damaged so far; read by next()'s thread.
  int64_t damagedPackets() const { return damagedPackets_; }
  // The file's start time in microseconds (the earliest of its streams);
  // 0 when it does not say.
  int64_t startTime() const { return startTime_; }

  // Audio packets set aside by next() since the last call, in input order.
  // Safe to call from another thread than next()'s.
  std::vector<AudioPacket> takeAudioPackets();

  const std::string& codecName() const { return codecName_; }  // as the core names it: "H264" ...
  int width() const { return width_; }
  int height() const { return height_; }
  int fpsNum() const { return fpsNum_; }
  int fpsDen() const { return fpsDen_; }
  int64_t frameCountHint() const { return frameCountHint_; }  // 0 when unknown
  // Codec configuration bytes for codecs that need them out of band; empty
  // for H.264/H.265 (carried in band after conversion to Annex B).
  const std::vector<uint8_t>& extraData() const { return extraData_; }
  Rational timeBase() const { return timeBase_; }
  // Pixel aspect ratio; 0/1 when the input does not say.
  Rational sampleAspectRatio() const { return sampleAspectRatio_; }
  // The display matrix (rotation, flips) of the video stream as libavutil's
  // display.h lays it out, 9 values; empty when the input has none.
  const std::vector<int32_t>& displayMatrix() const { return displayMatrix_; }
  // Counter-clockwise rotation of the display matrix in degrees; 0 without one.
  double rotationDegrees() const;
  // Empty unless opened with keepAudio.
  const std::vector<AudioTrack>& audioTracks() const { return audioTracks_; }
  // The streams that are neither the video nor audio (subtitles, data, a
  // second video), each as "#<index> (<codec> <kind>)"; never carried.
  const std::vector<std::string>& otherStreams() const { return otherStreams_; }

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

  // Sets an audio packet aside when it belongs to a kept track; true if it did.
  bool keepAudioPacket(AVPacket* pkt);
  bool readNext(AccessUnit* unit);

  // Constant after construction.
  std::string codecName_;
  int streamIndex_ = -1;
  int width_ = 0;
  int height_ = 0;
  int fpsNum_ = 25;
  int fpsDen_ = 1;
  int64_t frameCountHint_ = 0;
  std::vector<uint8_t> extraData_;
  Rational timeBase_;
  Rational sampleAspectRatio_;
  std::vector<int32_t> displayMatrix_;
  std::vector<AudioTrack> audioTracks_;
  std::vector<std::string> otherStreams_;
  bool fromPipe_ = false;
  int64_t startTime_ = 0;

  // Used by next() only.
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVBSFContext, BsfFreer> bsf_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  bool draining_ = false;
  int64_t nextPts_ = 0;  // for units without time stamps
  int64_t units_ = 0;
  int64_t damagedPackets_ = 0;

  // Guarded by audioMutex_.
  std::mutex audioMutex_;
  std::vector<AudioPacket> audioPackets_;
};

}  // namespace coreclient

#endif
