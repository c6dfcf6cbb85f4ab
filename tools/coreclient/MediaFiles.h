// Media files for the core client: a generated test clip, demuxing of the
// input of a transcode, and writers for the encoded output.
#ifndef TOOLS_CORECLIENT_MEDIA_FILES_H
#define TOOLS_CORECLIENT_MEDIA_FILES_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;
struct AVCodecParameters;
struct AVRational;

namespace coreclient {

// Reading the input failed: the input's fault, not the transcoder's.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writing the output failed (a full disk, a closed pipe).
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// ---- Output ---------------------------------------------------------------------

// How an output is written: the container chosen from the file name, the
// input streams it carries over, and what it leaves out.
struct OutputPlan {
  std::string codec;                 // the output's video codec: H264, VP8 or MPEG1
  std::string path;                  // a file name, or "-" for standard output
  std::string muxer;                 // libavformat's name of the container
  std::string extension;             // the form's name as the user gives it: "mp4", "h264" ...
  bool raw = false;                  // an elementary stream: no audio, no metadata
  std::vector<size_t> audioTracks;   // indices into the input's audioTracks() to copy
  bool keepDisplayMatrix = false;    // the rotation goes into the container
  // Microseconds taken off every time stamp: the input's start time, so
  // that the output starts at 0 as players expect; 0 keeps the input's
  // times. Not set by planOutput.
  int64_t timeShift = 0;
  std::vector<std::string> notices;  // one line each: what the output leaves out and why
};

// Chooses the output's form from the extension of `path`, or from `format`
// (an extension without the dot) when it is given, which standard output
// ("-") needs unless the codec's raw stream is wanted. Forms: .h264 (Annex
// B), .ivf (VP8), .m1v (MPEG-1 video), .mp4, .mkv, .webm, .ts, .flv.
// Throws std::runtime_error for a codec other than H264, VP8 and MPEG1 ("no
// output format for codec ..."), an unknown form, or a form that does not
// take the codec (for example H264 in .webm). Audio tracks are copied when
// `keepAudio` and the container lists their codec and sets its header up
// with them; each one left out, each of the input's other streams, and a
// rotation the container cannot store (all but .mp4) gives a notice.
OutputPlan planOutput(const std::string& codec, const std::string& path, const std::string& format,
                      const VideoInput& input, bool keepAudio);

// Why planOutput would refuse an output of `codec` to `path` in `format`
// before looking at the input (an unknown codec or form, a form that does
// not take the codec), or empty when it would not.
std::string outputFormRefusal(const std::string& codec, const std::string& path,
                              const std::string& format);

// Writes encoded pictures, and the input's audio packets the plan carries,
// as a playable file. The file is created, and the container's header
// written, with the first picture that has data (H.264 in MP4, Matroska
// and FLV takes its configuration record from that picture's parameter
// sets); a writer that never got one creates nothing. `input` must outlive
// the writer; the writer takes its audio packets from the thread it runs on.
// Used by one thread.
class EncodedWriter {
 public:
  // `width` x `height`: the encoded pictures' size. Touches no file yet.
  EncodedWriter(const OutputPlan& plan, VideoInput& input, int width, int height);
  ~EncodedWriter();
  EncodedWriter(const EncodedWriter&) = delete;
  EncodedWriter& operator=(const EncodedWriter&) = delete;

  // One picture's fragments, in order, as the encoder returned them; `pts`
  // and `duration` (0: unknown) in the input's time base. Pictures come in
  // presentation order. Each picture lasts until the next one's pts; the
  // last one its own duration (else the gap before it, else one picture at
  // the input's nominal rate); so the last picture is written by finish().
  // Fragments that add up to nothing are skipped. Throws OutputError
  // when the file cannot be created, its header or a packet cannot be
  // written, or the first H.264 picture has no parameter sets.
  void writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments, int64_t pts,
                    int64_t duration);
  // Writes what is held back and the container's trailer; called at the
  // end (later calls do nothing). Throws OutputError when writing fails.
  void finish();
  // True once the file was created (the first picture with data came).
  bool started() const { return muxer_ != nullptr; }
  uint64_t bytesWritten() const { return bytes_; }

 private:
  struct Muxer;
  // Opens the file and writes the header; `first` is the first picture.
  void start(const AVPacket& first);
  void writeVideo(AVPacket* packet);
  void writeAudio();
  // Takes the plan's timeShift off a packet's times, given in `timeBase`.
  void shiftTimes(AVPacket* packet, AVRational timeBase) const;

  // Constant after construction.
  OutputPlan plan_;
  VideoInput& input_;
  int width_;
  int height_;

  std::unique_ptr<Muxer> muxer_;      // null until the first picture
  std::shared_ptr<AVPacket> held_;    // the last picture, until its successor fixes its duration
  int64_t lastGap_ = 0;               // between the last two pictures, input time base
  int64_t lastVideoDts_ = INT64_MIN;  // output time base
  uint64_t bytes_ = 0;
  bool finished_ = false;
};

// Moves the process's standard output aside for an output written to "-":
// from here on file descriptor 1 (what this program and the processes it
// starts print) goes to standard error, and the media stream alone to the
// original standard output. Call before starting other processes.
void reserveStandardOutputForMedia();

}  // namespace coreclient

#endif
