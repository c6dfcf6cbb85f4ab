// The output of a transcode: its form chosen from its name (the output
// plan), and the writer that puts the encoded pictures and the input's
// audio into that container.
#ifndef TOOLS_CORECLIENT_MEDIA_OUTPUT_H
#define TOOLS_CORECLIENT_MEDIA_OUTPUT_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MediaInput.h"

struct AVRational;

namespace coreclient {

// Writing the output failed (a full disk, a closed pipe).
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
