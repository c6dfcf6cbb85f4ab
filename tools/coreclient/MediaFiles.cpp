/*
 * Reads, writes and generates video with FFmpeg's libraries. generateClip encodes a synthetic test
 * clip with libx264. VideoInput opens a file or standard input and picks its best video stream. It
 * turns H.264 and H.265 into Annex B and hands out one access unit per next() call, queuing the
 * audio packets it meets for the writer. planOutput chooses an output form from the codec and the
 * extension and lists what will be left out; EncodedWriter then builds the muxer on the first
 * encoded picture, holds each picture until the next one gives its duration, and writes the queued
 * audio before each video packet.
 */
#include "MediaFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ffmpeg_ptr.h"

namespace coreclient {

namespace {

// The buffer has the size FFmpeg gives as the longest error text.
std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Frees a context made by avformat_alloc_output_context2; its I/O is closed only for muxers that
// write through pb (not AVFMT_NOFILE), and a pb already cleared to null is left alone.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
// The URL libavformat reads `path` from: "-" is standard input; an existing
// file is named as one, so that a colon in its name is not taken for a
// protocol; anything else is left to libavformat.
std::string inputUrl(const std::string& path) {
  // FFmpeg's pipe protocol on descriptor 0.
  if (path == "-") return "pipe:0";
  std::error_code error;
  // The error_code form does not throw; a path that cannot be checked counts as absent and goes to
  // libavformat unchanged.
  if (std::filesystem::exists(path, error)) return "file:" + path;
  return path;
}

// The synthetic picture of frame `t`: a luma ramp under a moving sine
// pattern, fine diagonal texture, a bright square and a dark disc moving
// across, and slowly drifting chroma. Smooth enough to compress well, busy
// enough that a broken transcode shows up in PSNR.
void paintFrame(AVFrame* frame, int t) {
  const int w = frame->width;
  const int h = frame->height;
  // Filled on the first call in each thread and reused after that: sx holds ±40 over 160 steps, sy
  // ±1024 over 120 (a fixed-point factor divided by 1024 below), fine ±10 over 16, and cu and cv
  // hold 128±50 over 320 and 240 steps.
  static thread_local std::vector<int> sx, sy, fine, cu, cv;
  if (sx.empty()) {
    for (int i = 0; i < 160; ++i) sx.push_back(static_cast<int>(std::lround(40 * std::sin(2 * M_PI * i / 160))));
    for (int i = 0; i < 120; ++i) sy.push_back(static_cast<int>(std::lround(1024 * std::cos(2 * M_PI * i / 120))));
    for (int i = 0; i < 16; ++i) fine.push_back(static_cast<int>(std::lround(10 * std::sin(2 * M_PI * i / 16))));
    for (int i = 0; i < 320; ++i) cu.push_back(128 + static_cast<int>(std::lround(50 * std::sin(2 * M_PI * i / 320))));
    for (int i = 0; i < 240; ++i) cv.push_back(128 + static_cast<int>(std::lround(50 * std::cos(2 * M_PI * i / 240))));
  }
  // The square steps 7 pixels right and 3 down per frame, wrapping inside the picture less a
  // margin; for w 320, squareX is (7t) % 280, so t 50 gives 70. The max(1, …) keeps the modulus
  // non-zero for tiny pictures.
  const int squareX = (t * 7) % std::max(1, w - w / 8);
  const int squareY = (t * 3) % std::max(1, h - h / 6);
  const int squareSize = std::max(8, h / 6);
  // The disc runs 5 pixels left per frame from the right edge and swings up and down around the
  // middle by up to a quarter of the height.
  const int discX = w - 1 - (t * 5) % w;
  const int discY = h / 2 + static_cast<int>((h / 4) * std::sin(t / 20.0));
  const int discR = std::max(6, h / 10);

  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    // The row's factor for the moving sine, shifting 2 rows per frame.
    const int cy = sy[(y + 2 * t) % 120];
    for (int x = 0; x < w; ++x) {
      // A ramp of 0 to 149 across the width, plus the moving sine scaled by the row factor (sx ×
      // cy / 1024 stays within ±40), plus the ±10 diagonal texture; the square and the disc below
      // overwrite it.
      int v = 40 + (x * 150) / w + (sx[(x + 4 * t) % 160] * cy) / 1024 + fine[(x + y + t) % 16];
      if (x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize) {
        v = 225;
      }
      const int dx = x - discX, dy = y - discY;
      if (dx * dx + dy * dy < discR * discR) v = 30;
      // Clamped to 16–235, the limited luma range; the sum can reach 239 before this.
      row[x] = static_cast<uint8_t>(std::clamp(v, 16, 235));
    }
  }
  // The chroma planes are half size in both directions (4:2:0), which is why generateClip demands
  // even sizes; u drifts along x, v along y.
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
    uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      u[x] = static_cast<uint8_t>(cu[(x + 2 * t) % 320]);
      v[x] = static_cast<uint8_t>(cv[(y + t) % 240]);
    }
  }
}

// Drains every packet the encoder has ready: EAGAIN means it needs more frames, EOF means it has
// been flushed empty. Times go from the encoder's time base to the stream's, which the muxer may
// have changed while writing the header.
void writePackets(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                  AVPacket* packet) {
  while (true) {
    const int rc = avcodec_receive_packet(encoder, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) throw std::runtime_error("encoding the clip failed: " + avError(rc));
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const int written = av_interleaved_write_frame(output, packet);
    if (written < 0) throw std::runtime_error("writing the clip failed: " + avError(written));
  }
}

// The transcoder's name for each codec it decodes; null for any other codec, which VideoInput then
// refuses.
const char* coreCodecName(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H264";
    case AV_CODEC_ID_HEVC: return "H265";
    case AV_CODEC_ID_VP8: return "VP8";
    case AV_CODEC_ID_VP9: return "VP9";
    case AV_CODEC_ID_MPEG1VIDEO: return "MPEG1";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG2";
    case AV_CODEC_ID_MPEG4: return "MPEG4";
    case AV_CODEC_ID_H263: return "H263";
    case AV_CODEC_ID_H263P: return "H263P";
    case AV_CODEC_ID_FLV1: return "FLV1";
    case AV_CODEC_ID_MJPEG: return "MJPEG";
    default: return nullptr;
  }
}

}  // namespace

// ---- Test clip ------------------------------------------------------------------

void generateClip(const std::string& path, const ClipSettings& s) {
  // Even sizes because the 4:2:0 chroma planes are half the size (paintFrame); gopSize and crf go
  // to the encoder unchecked.
  if (s.width <= 0 || s.height <= 0 || (s.width % 2) != 0 || (s.height % 2) != 0 ||
      s.frames <= 0 || s.fps <= 0) {
    throw std::runtime_error("the clip needs an even, positive size, frames and frame rate");
  }
  AVFormatContext* rawOutput = nullptr;
  // With no format named, the container is guessed from the path's extension.
  int rc = avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, path.c_str());
  if (rc < 0 || rawOutput == nullptr) {
    throw std::runtime_error("no container for " + path + ": " + avError(rc));
  }
  std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw std::runtime_error("libx264 is not available in this FFmpeg");
  ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw std::runtime_error("out of memory");
  encoder->width = s.width;
  encoder->height = s.height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  // A time base of 1/fps makes each frame's pts its index t.
  encoder->time_base = AVRational{1, s.fps};
  encoder->framerate = AVRational{s.fps, 1};
  encoder->gop_size = s.gopSize;
  // No B-frames: a real-time decoder hands out each picture as its access
  // unit arrives, and the core has no way to drain a reordering delay.
  encoder->max_b_frames = 0;
  // Containers that want the parameter sets in their header, such as MP4, get them as the
  // encoder's extradata instead of only in band.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(encoder->priv_data, "preset", "fast", 0);
  av_opt_set_int(encoder->priv_data, "crf", s.crf, 0);
  rc = avcodec_open2(encoder.get(), codec, nullptr);
  if (rc < 0) throw std::runtime_error("can not open libx264: " + avError(rc));

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) throw std::runtime_error("out of memory");
  stream->time_base = encoder->time_base;
  stream->avg_frame_rate = encoder->framerate;
  // Done after avcodec_open2, when the encoder has filled in its extradata.
  rc = avcodec_parameters_from_context(stream->codecpar, encoder.get());
  if (rc < 0) throw std::runtime_error("can not describe the stream: " + avError(rc));

  // Muxers flagged AVFMT_NOFILE open their output themselves.
  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw std::runtime_error("can not create " + path + ": " + avError(rc));
  }
  rc = avformat_write_header(output.get(), nullptr);
  if (rc < 0) throw std::runtime_error("can not write the header of " + path + ": " + avError(rc));

  ffmpeg::FramePtr frame(av_frame_alloc());
  ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) throw std::runtime_error("out of memory");
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = s.width;
  frame->height = s.height;
  rc = av_frame_get_buffer(frame.get(), 0);
  if (rc < 0) throw std::runtime_error("out of memory");

  for (int t = 0; t < s.frames; ++t) {
    // The encoder may still hold a reference to this buffer from the previous frame; this gives a
    // private one before it is painted over.
    rc = av_frame_make_writable(frame.get());
    if (rc < 0) throw std::runtime_error("out of memory");
    paintFrame(frame.get(), t);
    frame->pts = t;
    rc = avcodec_send_frame(encoder.get(), frame.get());
    if (rc < 0) throw std::runtime_error("encoding the clip failed: " + avError(rc));
    writePackets(encoder.get(), output.get(), stream, packet.get());
  }
  // A null frame flushes the encoder; the next writePackets collects the packets it still held,
  // stopping at EOF.
  avcodec_send_frame(encoder.get(), nullptr);
  writePackets(encoder.get(), output.get(), stream, packet.get());
  // On any throw above, the context, encoder, frame and packet are freed by their owners; what was
  // already written stays in the file.
  rc = av_write_trailer(output.get());
  if (rc < 0) throw std::runtime_error("can not complete " + path + ": " + avError(rc));
}

// ---- Input ----------------------------------------------------------------------

void VideoInput::FormatCloser::operator()(AVFormatContext* c) const { avformat_close_input(&c); }
void VideoInput::BsfFreer::operator()(AVBSFContext* c) const { av_bsf_free(&c); }
void VideoInput::PacketFreer::operator()(AVPacket* p) const { av_packet_free(&p); }

// Opens path, picks the best video stream and reads what the core and the writer need from its
// header. Throws std::runtime_error on failure, with whatever was set up so far freed by its
// owner.
VideoInput::VideoInput(const std::string& path, bool keepAudio) {
  AVFormatContext* raw = nullptr;
  // Kept for next(), which explains an MP4 piped in that gives nothing.
  fromPipe_ = path == "-";
  int rc = avformat_open_input(&raw, inputUrl(path).c_str(), nullptr, nullptr);
  if (rc < 0) throw std::runtime_error("can not open " + path + ": " + avError(rc));
  format_.reset(raw);
  rc = avformat_find_stream_info(format_.get(), nullptr);
  if (rc < 0) throw std::runtime_error("can not read " + path + ": " + avError(rc));
  // libavformat's own ranking; a negative result is an error code.
  streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (streamIndex_ < 0) throw std::runtime_error(path + " has no video stream");
  AVStream* stream = format_->streams[streamIndex_];
  const AVCodecParameters* par = stream->codecpar;
  const char* name = coreCodecName(par->codec_id);
  if (name == nullptr) {
    throw std::runtime_error(std::string("the video of ") + path + " is " +
                             avcodec_get_name(par->codec_id) + ", which the transcoder does not decode");
  }
  codecName_ = name;
  width_ = par->width;
  height_ = par->height;
  // avg_frame_rate first, r_frame_rate when that is unset; when neither is valid, fpsNum_ and
  // fpsDen_ keep their initial values.
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    fpsNum_ = rate.num;
    fpsDen_ = rate.den;
  }
  // The header's own frame count, or else the duration rescaled from the stream time base to frame
  // periods: 900000 in 1/90000 at 25 fps gives 250.
  if (stream->nb_frames > 0) {
    frameCountHint_ = stream->nb_frames;
  } else if (stream->duration > 0) {
    frameCountHint_ = av_rescale_q(stream->duration, stream->time_base, AVRational{fpsDen_, fpsNum_});
  }
  timeBase_ = Rational{stream->time_base.num, stream->time_base.den};
  // start_time is in AV_TIME_BASE units, unlike the stream's own times.
  if (format_->start_time != AV_NOPTS_VALUE) startTime_ = format_->start_time;
  // Taken from the stream or its codec parameters, and kept only when both parts are positive.
  const AVRational sar = av_guess_sample_aspect_ratio(format_.get(), stream, nullptr);
  if (sar.num > 0 && sar.den > 0) sampleAspectRatio_ = Rational{sar.num, sar.den};
  size_t matrixSize = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
  // A display matrix is 3×3 int32; a shorter block is ignored.
  if (matrix != nullptr && matrixSize >= 9 * sizeof(int32_t)) {
    displayMatrix_.resize(9);
    std::memcpy(displayMatrix_.data(), matrix, 9 * sizeof(int32_t));
    // An identity matrix says nothing; treat it as none.
    static const int32_t kIdentity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
    if (std::equal(displayMatrix_.begin(), displayMatrix_.end(), kIdentity)) displayMatrix_.clear();
  }
  // Every stream that is neither the chosen video nor audio goes into the list, other video
  // streams included, as "#index (codec type)", for planOutput's notices.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* s = format_->streams[i];
    const AVMediaType kind = s->codecpar->codec_type;
    if (static_cast<int>(i) == streamIndex_ || kind == AVMEDIA_TYPE_AUDIO) continue;
    const char* kindName = av_get_media_type_string(kind);
    otherStreams_.push_back("#" + std::to_string(i) + " (" + avcodec_get_name(s->codecpar->codec_id) +
                            " " + (kindName != nullptr ? kindName : "unknown") + ")");
  }
  // Each audio stream's parameters are deep-copied and owned by a shared_ptr that frees them; a
  // failed copy frees its allocation before the throw. A track's position in audioTracks_ is what
  // AudioPacket::track refers to.
  if (keepAudio) {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* s = format_->streams[i];
      if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      AVCodecParameters* copy = avcodec_parameters_alloc();
      if (copy == nullptr || avcodec_parameters_copy(copy, s->codecpar) < 0) {
        avcodec_parameters_free(&copy);
        throw std::runtime_error("out of memory");
      }
      AudioTrack track;
      track.inputIndex = static_cast<int>(i);
      track.codecName = avcodec_get_name(s->codecpar->codec_id);
      track.timeBase = Rational{s->time_base.num, s->time_base.den};
      track.parameters.reset(copy, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
      audioTracks_.push_back(std::move(track));
    }
  }

  // One packet, reused for every read and filter step in readNext.
  packet_.reset(av_packet_alloc());
  if (!packet_) throw std::runtime_error("out of memory");

  // H.264 and H.265 out of MP4-style containers come length-prefixed with an
  // out-of-band configuration record; the filter turns them into Annex B
  // with the parameter sets in band, which any decoder takes as it comes.
  const char* filterName = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                           : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                               : nullptr;
  // The filter takes the stream's parameters and time base as its input; its output is what
  // readNext hands out.
  if (filterName != nullptr) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    AVBSFContext* bsf = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &bsf) < 0) {
      throw std::runtime_error(std::string("no ") + filterName + " filter");
    }
    bsf_.reset(bsf);
    avcodec_parameters_copy(bsf_->par_in, par);
    bsf_->time_base_in = stream->time_base;
    rc = av_bsf_init(bsf_.get());
    if (rc < 0) throw std::runtime_error(std::string("can not start ") + filterName + ": " + avError(rc));
  } else if (par->extradata_size > 0) {
    extraData_.assign(par->extradata, par->extradata + par->extradata_size);
  }
}

VideoInput::~VideoInput() = default;

// Rotation from the display matrix through libavutil; 0 with no matrix, and also when the matrix
// yields NaN.
double VideoInput::rotationDegrees() const {
  if (displayMatrix_.empty()) return 0;
  const double degrees = av_display_rotation_get(displayMatrix_.data());
  return std::isnan(degrees) ? 0 : degrees;
}

// Its data moves into a new packet, leaving pkt empty for the next read, and it is queued under
// its track's position in audioTracks_. False for a stream of no kept track; the caller then
// unreferences pkt.
bool VideoInput::keepAudioPacket(AVPacket* pkt) {
  for (size_t i = 0; i < audioTracks_.size(); ++i) {
    if (audioTracks_[i].inputIndex != pkt->stream_index) continue;
    std::shared_ptr<AVPacket> kept(av_packet_alloc(), ffmpeg::PacketDeleter());
    if (!kept) throw std::runtime_error("out of memory");
    av_packet_move_ref(kept.get(), pkt);
    // audioMutex_ guards the queue against takeAudioPackets; the packet is filled before the lock
    // is taken.
    std::lock_guard<std::mutex> lock(audioMutex_);
    audioPackets_.push_back(AudioPacket{i, std::move(kept)});
    return true;
  }
  return false;
}

// Hands over every queued audio packet at once, in read order, leaving the queue empty.
std::vector<AudioPacket> VideoInput::takeAudioPackets() {
  std::lock_guard<std::mutex> lock(audioMutex_);
  std::vector<AudioPacket> taken;
  taken.swap(audioPackets_);
  return taken;
}

bool VideoInput::next(AccessUnit* unit) {
  if (!readNext(unit)) {
    // Only when nothing at all was read, only from a pipe, and only for a demuxer whose name
    // contains "mp4"; any other end of input just returns false.
    if (units_ == 0 && fromPipe_ && std::string(format_->iformat->name).find("mp4") != std::string::npos) {
      throw InputError(
          "no picture could be read from the MP4 on standard input: its index (moov) is at its "
          "end, which a pipe cannot go back for; give it as a file, or move the index to the "
          "front first (ffmpeg -i IN -c copy -movflags +faststart OUT.mp4)");
    }
    return false;
  }
  ++units_;
  return true;
}

// With a filter, packets go in through av_bsf_send_packet and come out through
// av_bsf_receive_packet, where EAGAIN means it needs more input. When reading ends, a null packet
// flushes the filter (draining_), and the units it still holds come out before EOF. Without a
// filter, a read video packet is used as it is.
bool VideoInput::readNext(AccessUnit* unit) {
  AVPacket* pkt = packet_.get();
  // Read errors in a row that are skipped as damage before the input counts
  // as ended: a demuxer that keeps failing at one place never moves on.
  constexpr int kMaxReadErrorsInARow = 64;
  int readErrors = 0;
  while (true) {
    if (bsf_) {
      const int got = av_bsf_receive_packet(bsf_.get(), pkt);
      if (got == 0) break;
      // The flushed filter has nothing left.
      if (got == AVERROR_EOF) return false;
      if (got != AVERROR(EAGAIN)) {
        // A damaged packet (say, a unit length running past its end): the
        // filter dropped it; the next one starts clean.
        ++damagedPackets_;
        continue;
      }
      // Once draining, no more input will be sent, so a filter asking for more has ended.
      if (draining_) return false;
    }
    const int rc = av_read_frame(format_.get(), pkt);
    if (rc < 0) {
      // Up to 63 INVALIDDATA errors in a row are counted as damage and skipped; the 64th, or any
      // other error such as end of file, ends the reading.
      if (rc == AVERROR_INVALIDDATA && ++readErrors < kMaxReadErrorsInARow) {
        ++damagedPackets_;
        continue;
      }
      // Without a filter the input simply ends; with one, it is flushed once, and from then on the
      // receive branch above always leaves the loop before another read.
      if (!bsf_) return false;
      draining_ = true;
      av_bsf_send_packet(bsf_.get(), nullptr);
      continue;
    }
    // A good read ends the run of errors.
    readErrors = 0;
    // Packets of other streams: audio of a kept track is queued, everything else is dropped.
    if (pkt->stream_index != streamIndex_) {
      if (!keepAudioPacket(pkt)) av_packet_unref(pkt);
      continue;
    }
    if (!bsf_) break;
    // On success the filter takes pkt's reference; on failure it stays, so pkt is unreferenced
    // either way before it is reused for receiving. A refused packet counts as damaged.
    const int sent = av_bsf_send_packet(bsf_.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) ++damagedPackets_;
  }
  // The bytes are copied out, so pkt can be unreferenced below.
  unit->data.assign(pkt->data, pkt->data + pkt->size);
  unit->presentationTimeKnown = pkt->pts != AV_NOPTS_VALUE;
  // A missing pts falls back to dts, and when both are missing, to nextPts_, the time predicted
  // after the previous unit.
  unit->pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  unit->duration = std::max<int64_t>(0, pkt->duration);
  if (unit->pts == AV_NOPTS_VALUE) unit->pts = nextPts_;
  // One frame period in the stream's time base, at least 1: 25 fps in 1/90000 gives 3600, so a
  // unit without a duration predicts pts + 3600 for the next.
  const int64_t nominal = std::max<int64_t>(
      1, av_rescale_q(1, AVRational{fpsDen_, fpsNum_}, AVRational{timeBase_.num, timeBase_.den}));
  nextPts_ = unit->pts + (unit->duration > 0 ? unit->duration : nominal);
  unit->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(pkt);
  return true;
}

// ---- Output ---------------------------------------------------------------------

namespace {

// The forms an output can take, by the extension that names them.
struct OutputForm {
  const char* extension;
  const char* muxer;
  bool raw;                    // an elementary stream of one codec
  bool storesDisplayMatrix;    // libavformat writes the rotation into it
  // Entries not given are null; takesCodec skips them.
  const char* videoCodecs[3];  // the output codecs it takes
};

// The extensions are all distinct, so chooseForm matches at most one by extension; each raw form
// takes one codec, so standard output without a named form gets .h264, .ivf or .m1v by codec.
const OutputForm kOutputForms[] = {
    {"h264", "h264", true, false, {"H264"}},
    {"ivf", "ivf", true, false, {"VP8"}},
    {"m1v", "mpeg1video", true, false, {"MPEG1"}},
    {"mp4", "mp4", false, true, {"H264", "MPEG1"}},
    {"mkv", "matroska", false, false, {"H264", "VP8", "MPEG1"}},
    {"webm", "webm", false, false, {"VP8"}},
    {"ts", "mpegts", false, false, {"H264", "MPEG1"}},
    {"flv", "flv", false, false, {"H264"}},
};

// Audio codecs the MPEG transport stream muxer writes.
const AVCodecID kTransportStreamAudio[] = {
    AV_CODEC_ID_MP2,  AV_CODEC_ID_MP3, AV_CODEC_ID_AAC,    AV_CODEC_ID_AAC_LATM, AV_CODEC_ID_AC3,
    AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS, AV_CODEC_ID_TRUEHD, AV_CODEC_ID_OPUS};

// Only these three can be written; any other name gives AV_CODEC_ID_NONE, which chooseForm
// refuses.
AVCodecID outputCodecId(const std::string& codec) {
  if (codec == "H264") return AV_CODEC_ID_H264;
  if (codec == "VP8") return AV_CODEC_ID_VP8;
  if (codec == "MPEG1") return AV_CODEC_ID_MPEG1VIDEO;
  return AV_CODEC_ID_NONE;
}

bool takesCodec(const OutputForm& form, const std::string& codec) {
  for (const char* c : form.videoCodecs) {
    if (c != nullptr && codec == c) return true;
  }
  return false;
}

// Through unsigned char, so that bytes above 127 are valid arguments for std::tolower.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extensions that take codec, in table order: for H264 ".h264, .mp4, .mkv, .ts, .flv".
std::string formsTaking(const std::string& codec) {
  std::string list;
  for (const OutputForm& form : kOutputForms) {
    if (!takesCodec(form, codec)) continue;
    list += (list.empty() ? "." : ", .") + std::string(form.extension);
  }
  return list;
}

// Whether `muxer` sets up its header with a stream of these parameters, in
// memory. Asking the muxer's codec list is not enough: some codecs it lists
// are refused only here (FLAC in MP4 is experimental).
bool muxerSetsUp(const char* muxer, const AVCodecParameters* parameters) {
  // A throwaway context for muxer with one stream of these parameters, its header written into a
  // memory buffer; the answer is whether avformat_init_output succeeded.
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr) < 0 || raw == nullptr) {
    return false;
  }
  std::unique_ptr<AVFormatContext, OutputCloser> trial(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, parameters) < 0) return false;
  // Cleared so the muxer picks its own tag instead of judging the input container's.
  stream->codecpar->codec_tag = 0;
  if (avio_open_dyn_buf(&raw->pb) < 0) return false;
  AVDictionary* options = nullptr;
  // Memory cannot be gone back in; MP4 takes that only in fragments.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
  const int rc = avformat_init_output(raw, &options);
  av_dict_free(&options);
  uint8_t* written = nullptr;
  avio_close_dyn_buf(raw->pb, &written);
  // Cleared after the buffer is closed so that OutputCloser does not close it again; the bytes
  // written are freed unread.
  raw->pb = nullptr;
  av_free(written);
  return rc >= 0;
}

// Raw forms never take audio. avformat_query_codec answers 1, 0, or a negative value when the
// muxer cannot tell; a yes, or an unknown for a codec the transport stream list names, still has
// to pass a trial header in muxerSetsUp.
bool containerTakesAudio(const OutputForm& form, const AVCodecParameters* parameters) {
  if (form.raw) return false;
  const int answer = avformat_query_codec(av_guess_format(form.muxer, nullptr, nullptr),
                                          parameters->codec_id, FF_COMPLIANCE_NORMAL);
  if (answer == 0) return false;
  if (answer < 0) {
    // The transport stream muxer cannot be asked, and would write any codec
    // as private data no player reads.
    if (std::string(form.muxer) != "mpegts" ||
        std::find(std::begin(kTransportStreamAudio), std::end(kTransportStreamAudio),
                  parameters->codec_id) == std::end(kTransportStreamAudio)) {
      return false;
    }
  }
  return muxerSetsUp(form.muxer, parameters);
}

// The file descriptor that "-" writes to; reserveStandardOutputForMedia()
// moves it off descriptor 1.
std::atomic<int> mediaOutputFd{STDOUT_FILENO};

// Standard output is FFmpeg's pipe protocol on mediaOutputFd, descriptor 1 until
// reserveStandardOutputForMedia() moves it.
std::string outputUrl(const std::string& path) {
  if (path == "-") return "pipe:" + std::to_string(mediaOutputFd.load());
  // Named as a file, so that a colon in the name is not taken for a protocol.
  return "file:" + path;
}

// One picture as a packet: the fragments put back together as the
// container's codec stream has them, flagged when it is a key frame.
// Null when the encoder gave nothing for the picture.
std::shared_ptr<AVPacket> picturePacket(
    const std::string& codec, const std::vector<std::pair<const uint8_t*, size_t>>& fragments) {
  // Two passes under the same conditions, one to size the packet and one to fill it, so the bytes
  // filled match total. H264 fragments each get a four-byte start code (fragments of 10 and 20
  // bytes give 38); MPEG1 fragments lose their 4-byte header, and those of 4 bytes or fewer are
  // skipped; other codecs' fragments are joined as they are.
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  constexpr size_t kRtpMpegHeader = 4;
  const bool h264 = codec == "H264";
  const bool mpeg1 = codec == "MPEG1";
  size_t total = 0;
  for (const auto& [data, size] : fragments) {
    if (h264 && size > 0)
      total += sizeof(kStartCode) + size;
    else if (mpeg1 && size > kRtpMpegHeader)
      total += size - kRtpMpegHeader;
    else if (!h264 && !mpeg1)
      total += size;
  }
  // Nothing to write; writePicture then drops the picture.
  if (total == 0) return nullptr;
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), ffmpeg::PacketDeleter());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(total)) < 0) {
    throw std::runtime_error("out of memory");
  }
  uint8_t* at = packet->data;
  bool key = false;
  for (const auto& [data, size] : fragments) {
    if (h264) {
      if (size == 0) continue;
      std::memcpy(at, kStartCode, sizeof(kStartCode));
      std::memcpy(at + sizeof(kStartCode), data, size);
      at += sizeof(kStartCode) + size;
      // The NAL unit type is the low five bits of the unit's first byte.
      key = key || (data[0] & 0x1f) == 5;  // an IDR slice
    } else if (mpeg1) {
      if (size <= kRtpMpegHeader) continue;
      // The RFC 2250 header goes; its picture type (1: I) says whether
      // this is a key frame.
      key = key || (data[2] & 0x07) == 1;
      std::memcpy(at, data + kRtpMpegHeader, size - kRtpMpegHeader);
      at += size - kRtpMpegHeader;
    } else {
      if (size == 0) continue;
      std::memcpy(at, data, size);
      at += size;
    }
  }
  // Read from the first byte of the joined frame, which total > 0 guarantees.
  if (codec == "VP8") key = (packet->data[0] & 0x01) == 0;  // frame tag: 0 marks a key frame
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

// The sequence and picture parameter sets of an Annex B picture, as Annex B:
// what MP4, Matroska and FLV turn into their configuration record.
std::vector<uint8_t> h264ParameterSets(const AVPacket& picture) {
  // Each unit runs from its start code to the next four-byte start code or to the end; units of
  // type 7 and 8 are appended with their start codes. Only four-byte start codes are recognised,
  // as picturePacket writes them.
  std::vector<uint8_t> sets;
  const uint8_t* p = picture.data;
  const uint8_t* end = picture.data + picture.size;
  while (p + 4 <= end) {
    // Each unit stands behind a four-byte start code (picturePacket).
    const uint8_t* unit = p + 4;
    const uint8_t* next = unit;
    while (next + 4 <= end && !(next[0] == 0 && next[1] == 0 && next[2] == 0 && next[3] == 1))
      ++next;
    // No further start code: the unit runs to the end, and the loop stops after it.
    if (next + 4 > end) next = end;
    // An empty unit, a start code followed straight by another, gets type 0 and is skipped.
    const int type = unit < next ? (unit[0] & 0x1f) : 0;
    if (type == 7 || type == 8) sets.insert(sets.end(), p, next);
    p = next;
  }
  return sets;
}

}  // namespace

namespace {

// The form an output of `codec` to `path` takes (see planOutput); null with
// the reason in *refusal when there is none.
const OutputForm* chooseForm(const std::string& codec, const std::string& path,
                             const std::string& format, std::string* refusal) {
  // The codec is checked first, so an unknown codec is refused whatever the name.
  if (outputCodecId(codec) == AV_CODEC_ID_NONE) {
    *refusal = "no output format for codec " + codec + " (H264, VP8 or MPEG1)";
    return nullptr;
  }
  // A format given outright wins over the path's extension, with or without a leading dot and in
  // any case: ".MKV" gives "mkv".
  std::string extension = lowerCase(format);
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  if (extension.empty() && path != "-") {
    const std::string name = std::filesystem::path(path).filename().string();
    // The last dot of the file name only, not of a directory; a name starting with its only dot
    // (".mp4") has no extension, and "-" never gets one.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) extension = lowerCase(name.substr(dot + 1));
  }
  // Standard output without a form named gets the codec's raw stream.
  const bool rawByCodec = extension.empty() && path == "-";
  const OutputForm* form = nullptr;
  for (const OutputForm& f : kOutputForms) {
    // Standard output with no form named takes the raw form of the codec (VP8 gives ivf);
    // otherwise the extension must match exactly.
    if (rawByCodec ? (f.raw && takesCodec(f, codec)) : extension == f.extension) form = &f;
  }
  if (form == nullptr) {
    *refusal = "no output form " + (extension.empty() ? "for \"" + path + "\"" : "." + extension) +
               ": give a name ending in .mp4, .mkv, .webm, .ts, .flv, .h264, .ivf or .m1v";
    return nullptr;
  }
  // For VP8 to out.mp4 the refusal reads ".mp4 does not take VP8 video; for VP8 use .ivf, .mkv,
  // .webm".
  if (!takesCodec(*form, codec)) {
    *refusal = "." + std::string(form->extension) + " does not take " + codec + " video; for " +
               codec + " use " + formsTaking(codec);
    return nullptr;
  }
  return form;
}

}  // namespace

// Empty when the output would be accepted; unlike planOutput, it needs no VideoInput.
std::string outputFormRefusal(const std::string& codec, const std::string& path,
                              const std::string& format) {
  std::string refusal;
  chooseForm(codec, path, format, &refusal);
  return refusal;
}

// The chosen form, the kept audio tracks the container takes, and a notice for each track, stream
// or rotation that will be dropped. Throws std::runtime_error with chooseForm's refusal when there
// is no form.
OutputPlan planOutput(const std::string& codec, const std::string& path, const std::string& format,
                      const VideoInput& input, bool keepAudio) {
  std::string refusal;
  const OutputForm* form = chooseForm(codec, path, format, &refusal);
  if (form == nullptr) throw std::runtime_error(refusal);

  OutputPlan plan;
  plan.codec = codec;
  plan.path = path;
  plan.muxer = form->muxer;
  plan.extension = form->extension;
  plan.raw = form->raw;
  const std::string where = "." + plan.extension;
  // Tracks are recorded by their position in input.audioTracks(); the notice names the input's
  // stream index instead.
  if (keepAudio) {
    const std::vector<AudioTrack>& tracks = input.audioTracks();
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (containerTakesAudio(*form, tracks[i].parameters.get())) {
        plan.audioTracks.push_back(i);
      } else {
        plan.notices.push_back("audio stream #" + std::to_string(tracks[i].inputIndex) + " (" +
                               tracks[i].codecName + ") left out: " + where + " does not take it");
      }
    }
  }
  for (const std::string& other : input.otherStreams()) {
    plan.notices.push_back("stream " + other + " left out: only video and audio are carried");
  }
  // The rotation survives only in forms that store the matrix (MP4 in the table); elsewhere the
  // notice gives its degrees through %g.
  if (!input.displayMatrix().empty()) {
    if (form->storesDisplayMatrix) {
      plan.keepDisplayMatrix = true;
    } else {
      char degrees[32];
      std::snprintf(degrees, sizeof(degrees), "%g", input.rotationDegrees());
      plan.notices.push_back(std::string("display rotation (") + degrees +
                             " degrees) left out: " + where + " does not store it");
    }
  }
  return plan;
}

// A close-on-exec copy of descriptor 1, numbered 3 or above, becomes what "-" writes to, and
// descriptor 1 is then pointed at standard error, so that anything else printed to standard output
// lands there instead of inside the media. Throws with errno's text when either step fails.
void reserveStandardOutputForMedia() {
  const int media = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (media < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::runtime_error(std::string("can not set standard output aside: ") +
                             std::strerror(errno));
  }
  mediaOutputFd.store(media);
}

// The muxer state, made by start() on the first picture.
struct EncodedWriter::Muxer {
  std::unique_ptr<AVFormatContext, OutputCloser> format;
  AVStream* video = nullptr;
  std::vector<AVStream*> audioByTrack;  // by the input's track index; null: not carried
};

// Nothing is opened here; the output is created when the first picture comes.
EncodedWriter::EncodedWriter(const OutputPlan& plan, VideoInput& input, int width, int height)
    : plan_(plan), input_(input), width_(width), height_(height) {}

EncodedWriter::~EncodedWriter() = default;

// Builds the video stream from the plan's codec, the size given at construction and the input's
// aspect ratio, time base and frame rate, then the planned audio streams; opens the output and
// writes the header. It needs the first picture because H.264 in a container carries its parameter
// sets in the stream header. muxer_ is set only after the header is written, so after a throw here
// finish() does nothing.
void EncodedWriter::start(const AVPacket& first) {
  auto muxer = std::make_unique<Muxer>();
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, plan_.muxer.c_str(), nullptr);
  if (rc < 0 || raw == nullptr)
    throw OutputError("no " + plan_.muxer + " muxer: " + avError(rc));
  muxer->format.reset(raw);
  AVFormatContext* out = muxer->format.get();

  AVStream* video = avformat_new_stream(out, nullptr);
  if (video == nullptr) throw OutputError("out of memory");
  AVCodecParameters* par = video->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = outputCodecId(plan_.codec);
  par->width = width_;
  par->height = height_;
  par->format = AV_PIX_FMT_YUV420P;
  const Rational sar = input_.sampleAspectRatio();
  if (sar.num > 0) {
    par->sample_aspect_ratio = AVRational{sar.num, sar.den};
    video->sample_aspect_ratio = par->sample_aspect_ratio;
  }
  // A raw .h264 keeps the parameter sets in band; only containers get them as extradata, with the
  // zeroed padding FFmpeg requires past its end.
  if (plan_.codec == "H264" && !plan_.raw) {
    const std::vector<uint8_t> sets = h264ParameterSets(first);
    if (sets.empty()) throw OutputError("the encoder's first picture has no parameter sets");
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw OutputError("out of memory");
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
  }
  // The input's time base to start with; packet times are rescaled to whatever the muxer keeps
  // after the header.
  video->time_base = AVRational{input_.timeBase().num, input_.timeBase().den};
  video->avg_frame_rate = AVRational{input_.fpsNum(), input_.fpsDen()};
  if (plan_.keepDisplayMatrix) {
    const size_t bytes = input_.displayMatrix().size() * sizeof(int32_t);
    uint8_t* matrix = static_cast<uint8_t*>(av_malloc(bytes));
    if (matrix == nullptr) throw OutputError("out of memory");
    std::memcpy(matrix, input_.displayMatrix().data(), bytes);
    // On success the stream owns matrix; on failure it is freed here.
    if (av_stream_add_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, matrix, bytes) < 0) {
      av_free(matrix);
      throw OutputError("out of memory");
    }
  }
  muxer->video = video;

  const std::vector<AudioTrack>& tracks = input_.audioTracks();
  // Indexed by input track, null for each track the plan leaves out, so writeAudio can skip them.
  muxer->audioByTrack.assign(tracks.size(), nullptr);
  for (size_t track : plan_.audioTracks) {
    AVStream* audio = avformat_new_stream(out, nullptr);
    if (audio == nullptr ||
        avcodec_parameters_copy(audio->codecpar, tracks[track].parameters.get()) < 0) {
      throw OutputError("out of memory");
    }
    audio->codecpar->codec_tag = 0;  // the input container's tag means nothing in this one
    audio->time_base = AVRational{tracks[track].timeBase.num, tracks[track].timeBase.den};
    muxer->audioByTrack[track] = audio;
  }

  // "-" opens the pipe on mediaOutputFd; any other path is named with "file:" (outputUrl).
  rc = avio_open(&out->pb, outputUrl(plan_.path).c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) throw OutputError("can not create " + plan_.path + ": " + avError(rc));
  AVDictionary* options = nullptr;
  // MP4 writes its index at the end and goes back for it; a pipe cannot go
  // back, so there it is written in fragments, each with its own index.
  if (plan_.muxer == "mp4" && !(out->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  }
  rc = avformat_write_header(out, &options);
  av_dict_free(&options);
  if (rc < 0) {
    throw OutputError("can not write the header of " + plan_.path + ": " + avError(rc));
  }
  muxer_ = std::move(muxer);
}

// timeShift is in AV_TIME_BASE units and is rescaled into the packet's time base before it is
// subtracted: 1000000 in 1/90000 removes 90000. Missing times stay missing.
void EncodedWriter::shiftTimes(AVPacket* packet, AVRational timeBase) const {
  if (plan_.timeShift == 0) return;
  const int64_t shift = av_rescale_q(plan_.timeShift, AV_TIME_BASE_Q, timeBase);
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
}

// Writes every audio packet VideoInput queued since the last call, each moved from its track's
// time base to its output stream's. Called before each video packet and at finish, so audio goes
// out close to the video it was read with.
void EncodedWriter::writeAudio() {
  for (AudioPacket& kept : input_.takeAudioPackets()) {
    // A track past the table, or one with a null entry, is not carried.
    AVStream* stream =
        kept.track < muxer_->audioByTrack.size() ? muxer_->audioByTrack[kept.track] : nullptr;
    // Not carried, or a packet no container could place in time.
    if (stream == nullptr ||
        (kept.packet->dts == AV_NOPTS_VALUE && kept.packet->pts == AV_NOPTS_VALUE)) {
      continue;
    }
    const Rational from = input_.audioTracks()[kept.track].timeBase;
    AVPacket* packet = kept.packet.get();
    shiftTimes(packet, AVRational{from.num, from.den});
    av_packet_rescale_ts(packet, AVRational{from.num, from.den}, stream->time_base);
    packet->stream_index = stream->index;
    const int rc = av_interleaved_write_frame(muxer_->format.get(), packet);
    if (rc < 0) throw OutputError("writing the output's audio failed: " + avError(rc));
  }
}

void EncodedWriter::writeVideo(AVPacket* packet) {
  writeAudio();
  AVStream* stream = muxer_->video;
  const AVRational inputTimeBase{input_.timeBase().num, input_.timeBase().den};
  shiftTimes(packet, inputTimeBase);
  av_packet_rescale_ts(packet, inputTimeBase, stream->time_base);
  // Time stamps that the container's coarser clock runs together still
  // have to rise.
  if (lastVideoDts_ != INT64_MIN && packet->dts <= lastVideoDts_)
    packet->pts = packet->dts = lastVideoDts_ + 1;
  // The check above treats INT64_MIN as no packet yet; after dts 5, a packet that rescales to 5
  // goes out at pts and dts 6, and the next must then pass 6.
  lastVideoDts_ = packet->dts;
  packet->stream_index = stream->index;
  const int rc = av_interleaved_write_frame(muxer_->format.get(), packet);
  if (rc < 0) throw OutputError("writing the output failed: " + avError(rc));
}

// Each picture is held until the next one arrives, so its duration can be the gap between their
// pts: pictures at 0 and 3000 give the first a duration of 3000, and a gap of zero or less leaves
// the one given. The muxer starts on the first picture with bytes; a picture with none is dropped
// without touching held_.
void EncodedWriter::writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                                 int64_t pts, int64_t duration) {
  std::shared_ptr<AVPacket> packet = picturePacket(plan_.codec, fragments);
  if (!packet) return;
  packet->pts = pts;
  packet->dts = pts;
  packet->duration = duration;
  if (!muxer_) start(*packet);
  if (held_) {
    const int64_t gap = pts - held_->pts;
    if (gap > 0) {
      held_->duration = gap;
      lastGap_ = gap;
    }
    writeVideo(held_.get());
  }
  held_ = std::move(packet);
}

// Writes the held picture, the remaining audio, the trailer, and for raw MPEG-1 a sequence end
// code after it; then records the byte count and closes the output. Does nothing before the first
// picture, or a second time.
void EncodedWriter::finish() {
  if (!muxer_ || finished_) return;
  finished_ = true;  // a trailer is written once, even when writing it failed
  if (held_) {
    // The last picture has no successor: it takes the last gap seen, or else one frame period in
    // the input's time base, at least 1 (3600 at 25 fps in 1/90000).
    if (held_->duration <= 0) {
      held_->duration =
          lastGap_ > 0
              ? lastGap_
              : std::max<int64_t>(
                    1, av_rescale_q(1, AVRational{input_.fpsDen(), input_.fpsNum()},
                                    AVRational{input_.timeBase().num, input_.timeBase().den}));
    }
    writeVideo(held_.get());
    held_.reset();
  }
  writeAudio();
  AVFormatContext* out = muxer_->format.get();
  int rc = av_write_trailer(out);
  if (rc < 0) throw OutputError("can not complete " + plan_.path + ": " + avError(rc));
  if (plan_.muxer == "mpeg1video") {
    static const uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, 0xb7};
    avio_write(out->pb, kSequenceEnd, sizeof(kSequenceEnd));
  }
  avio_flush(out->pb);
  // avio_size cannot tell on a pipe; avio_tell then gives the bytes written, and a negative count
  // becomes 0.
  const int64_t size = avio_size(out->pb);
  bytes_ = static_cast<uint64_t>(std::max<int64_t>(0, size >= 0 ? size : avio_tell(out->pb)));
  // avio_write reports no error itself; a write failure is only kept in pb, so it is checked here
  // after the flush.
  if (out->pb->error < 0)
    throw OutputError("writing the output failed: " + avError(out->pb->error));
  rc = avio_closep(&out->pb);
  if (rc < 0) throw OutputError("writing the output failed: " + avError(rc));
}

}  // namespace coreclient
