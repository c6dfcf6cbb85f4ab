/*
 * Opens a media file or standard input with libavformat, picks its best video stream and records
 * what the transcoder needs about it: the core's codec name, size, frame rate, time base, aspect
 * ratio, display matrix and, when asked, copies of its audio streams' parameters. next() pulls
 * packets with av_read_frame. H.264 and H.265 video passes through an mp4toannexb bitstream filter
 * before becoming an AccessUnit, while audio packets move into a mutex-guarded queue that another
 * thread empties with takeAudioPackets(). readNext() keeps state across calls (the filter's
 * draining flag, the counted next time stamp, the damage count), so next() stays on one thread.
 */
#include "MediaInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "AvSupport.h"
#include "ffmpeg_ptr.h"

namespace coreclient {

namespace {

// The URL libavformat reads `path` from: "-" is standard input; an existing
// file is named as one, so that a colon in its name is not taken for a
// protocol; anything else is left to libavformat.
std::string inputUrl(const std::string& path) {
  // "pipe:0" reads descriptor 0 through libavformat's pipe protocol, which cannot seek.
  if (path == "-") return "pipe:0";
  std::error_code error;
  // The error_code overload does not throw: a path whose existence cannot be checked is passed on
  // unchanged, as a URL.
  if (std::filesystem::exists(path, error)) return "file:" + path;
  return path;
}

// The names the core decoder takes; null marks a codec the constructor refuses, naming it in the
// error. HEVC maps to "H265".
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

// ---- Input ----------------------------------------------------------------------

void VideoInput::FormatCloser::operator()(AVFormatContext* c) const { avformat_close_input(&c); }
void VideoInput::BsfFreer::operator()(AVBSFContext* c) const { av_bsf_free(&c); }
void VideoInput::PacketFreer::operator()(AVPacket* p) const { av_packet_free(&p); }

VideoInput::VideoInput(const std::string& path, bool keepAudio) {
  AVFormatContext* raw = nullptr;
  fromPipe_ = path == "-";
  // `raw` stays null until the open succeeds; on failure libavformat frees what it allocated, so
  // ownership passes to format_ only afterwards.
  int rc = avformat_open_input(&raw, inputUrl(path).c_str(), nullptr, nullptr);
  if (rc < 0) throw std::runtime_error("can not open " + path + ": " + avError(rc));
  format_.reset(raw);
  // Probing packets fills in codec parameters and frame rates that header-less inputs (raw
  // streams, .ts) do not declare.
  rc = avformat_find_stream_info(format_.get(), nullptr);
  if (rc < 0) throw std::runtime_error("can not read " + path + ": " + avError(rc));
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
  AVRational rate = stream->avg_frame_rate;
  // avg_frame_rate is 0/0 when unknown; r_frame_rate is the fallback, and when both are unusable
  // fpsNum_/fpsDen_ keep their 25/1 defaults.
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    fpsNum_ = rate.num;
    fpsDen_ = rate.den;
  }
  if (stream->nb_frames > 0) {
    // The container's own count wins; otherwise the duration is rescaled into frame units, e.g.
    // 900000 ticks of 1/90000 at 30/1 fps give 900000 / 90000 * 30 = 300 frames.
    frameCountHint_ = stream->nb_frames;
  } else if (stream->duration > 0) {
    frameCountHint_ = av_rescale_q(stream->duration, stream->time_base, AVRational{fpsDen_, fpsNum_});
  }
  timeBase_ = Rational{stream->time_base.num, stream->time_base.den};
  // start_time is in AV_TIME_BASE units (microseconds); AV_NOPTS_VALUE leaves startTime_ at 0.
  if (format_->start_time != AV_NOPTS_VALUE) startTime_ = format_->start_time;
  const AVRational sar = av_guess_sample_aspect_ratio(format_.get(), stream, nullptr);
  // An unknown ratio comes back as 0/1 and leaves sampleAspectRatio_ at its default.
  if (sar.num > 0 && sar.den > 0) sampleAspectRatio_ = Rational{sar.num, sar.den};
  size_t matrixSize = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
  // Side data shorter than nine 32-bit values is ignored; longer data is cut to its first nine.
  if (matrix != nullptr && matrixSize >= 9 * sizeof(int32_t)) {
    displayMatrix_.resize(9);
    std::memcpy(displayMatrix_.data(), matrix, 9 * sizeof(int32_t));
    // An identity matrix says nothing; treat it as none.
    static const int32_t kIdentity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
    // kIdentity is the identity in display.h's fixed-point layout (16.16 for the first two
    // columns, 2.30 for the last); only an exact match counts as none.
    if (std::equal(displayMatrix_.begin(), displayMatrix_.end(), kIdentity)) displayMatrix_.clear();
  }
  // Every stream that is neither the chosen video nor audio is listed, whatever keepAudio says,
  // e.g. "#2 (subrip subtitle)".
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* s = format_->streams[i];
    const AVMediaType kind = s->codecpar->codec_type;
    if (static_cast<int>(i) == streamIndex_ || kind == AVMEDIA_TYPE_AUDIO) continue;
    const char* kindName = av_get_media_type_string(kind);
    otherStreams_.push_back("#" + std::to_string(i) + " (" + avcodec_get_name(s->codecpar->codec_id) +
                            " " + (kindName != nullptr ? kindName : "unknown") + ")");
  }
  if (keepAudio) {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* s = format_->streams[i];
      if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      AVCodecParameters* copy = avcodec_parameters_alloc();
      // The parameters are copied so the AudioTrack owns them; on failure the half-made copy is
      // freed before throwing.
      if (copy == nullptr || avcodec_parameters_copy(copy, s->codecpar) < 0) {
        avcodec_parameters_free(&copy);
        throw std::runtime_error("out of memory");
      }
      AudioTrack track;
      track.inputIndex = static_cast<int>(i);
      track.codecName = avcodec_get_name(s->codecpar->codec_id);
      track.timeBase = Rational{s->time_base.num, s->time_base.den};
      // The shared_ptr's deleter frees the copy once every AudioTrack sharing it is gone.
      track.parameters.reset(copy, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
      audioTracks_.push_back(std::move(track));
    }
  }

  // One packet is reused for every read; readNext() unreferences it before returning, so its
  // buffers never outlive a call.
  packet_.reset(av_packet_alloc());
  if (!packet_) throw std::runtime_error("out of memory");

  // H.264 and H.265 out of MP4-style containers come length-prefixed with an
  // out-of-band configuration record; the filter turns them into Annex B
  // with the parameter sets in band, which any decoder takes as it comes.
  const char* filterName = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                           : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                               : nullptr;
  // par_in and time_base_in must be filled before av_bsf_init, which checks them against the
  // filter.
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
    // Only codecs without the filter keep their configuration out of band, for the decoder to take
    // as extraData().
    extraData_.assign(par->extradata, par->extradata + par->extradata_size);
  }
}

VideoInput::~VideoInput() = default;

double VideoInput::rotationDegrees() const {
  if (displayMatrix_.empty()) return 0;
  // av_display_rotation_get gives NaN for a matrix without a usable rotation; that is reported as
  // 0.
  const double degrees = av_display_rotation_get(displayMatrix_.data());
  return std::isnan(degrees) ? 0 : degrees;
}

// Searches the kept tracks by input stream index and records the track's position in audioTracks_,
// not the stream index. The data moves into a new packet, leaving `pkt` empty; allocation happens
// outside the lock, which is held only for the push.
bool VideoInput::keepAudioPacket(AVPacket* pkt) {
  for (size_t i = 0; i < audioTracks_.size(); ++i) {
    if (audioTracks_[i].inputIndex != pkt->stream_index) continue;
    std::shared_ptr<AVPacket> kept(av_packet_alloc(), ffmpeg::PacketDeleter());
    if (!kept) throw std::runtime_error("out of memory");
    av_packet_move_ref(kept.get(), pkt);
    std::lock_guard<std::mutex> lock(audioMutex_);
    audioPackets_.push_back(AudioPacket{i, std::move(kept)});
    return true;
  }
  return false;
}

// Swapping hands over the whole queue and leaves it empty in one step under the lock.
std::vector<AudioPacket> VideoInput::takeAudioPackets() {
  std::lock_guard<std::mutex> lock(audioMutex_);
  std::vector<AudioPacket> taken;
  taken.swap(audioPackets_);
  return taken;
}

bool VideoInput::next(AccessUnit* unit) {
  if (!readNext(unit)) {
    // units_ counts units already returned, so this applies only when the input ends before its
    // first unit. The MP4 demuxer's name is a list ("mov,mp4,...") and is matched by substring.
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

bool VideoInput::readNext(AccessUnit* unit) {
  AVPacket* pkt = packet_.get();
  // Read errors in a row that are skipped as damage before the input counts
  // as ended: a demuxer that keeps failing at one place never moves on.
  constexpr int kMaxReadErrorsInARow = 64;
  // Reset on each successful read, so only consecutive INVALIDDATA errors count: 63 are skipped,
  // and the 64th ends the input.
  int readErrors = 0;
  while (true) {
    // With a filter, a finished packet is taken first; EAGAIN means it needs more input, unless
    // draining, when it is empty and the input has ended.
    if (bsf_) {
      const int got = av_bsf_receive_packet(bsf_.get(), pkt);
      if (got == 0) break;
      if (got == AVERROR_EOF) return false;
      if (got != AVERROR(EAGAIN)) {
        // A damaged packet (say, a unit length running past its end): the
        // filter dropped it; the next one starts clean.
        ++damagedPackets_;
        continue;
      }
      if (draining_) return false;
    }
    const int rc = av_read_frame(format_.get(), pkt);
    if (rc < 0) {
      if (rc == AVERROR_INVALIDDATA && ++readErrors < kMaxReadErrorsInARow) {
        ++damagedPackets_;
        continue;
      }
      // Any other error, end of file included, ends the input. With a filter, a null packet
      // flushes it, and the following iterations collect what it still holds until AVERROR_EOF.
      if (!bsf_) return false;
      draining_ = true;
      av_bsf_send_packet(bsf_.get(), nullptr);
      continue;
    }
    readErrors = 0;
    // Packets of other streams are either moved into the audio queue or released, then reading
    // goes on.
    if (pkt->stream_index != streamIndex_) {
      if (!keepAudioPacket(pkt)) av_packet_unref(pkt);
      continue;
    }
    if (!bsf_) break;
    // On success the filter takes the packet's reference; on failure it stays here, and the unref
    // releases it either way. The loop then asks the filter again.
    const int sent = av_bsf_send_packet(bsf_.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) ++damagedPackets_;
  }
  // The bytes are copied because `pkt` is reused and unreferenced below.
  unit->data.assign(pkt->data, pkt->data + pkt->size);
  unit->presentationTimeKnown = pkt->pts != AV_NOPTS_VALUE;
  unit->pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  unit->duration = std::max<int64_t>(0, pkt->duration);
  if (unit->pts == AV_NOPTS_VALUE) unit->pts = nextPts_;
  // One frame at the nominal rate in stream ticks, e.g. 30/1 fps in 1/90000 gives 3000; at least 1
  // so counted times still rise when the time base is coarser than a frame.
  const int64_t nominal = std::max<int64_t>(
      1, av_rescale_q(1, AVRational{fpsDen_, fpsNum_}, AVRational{timeBase_.num, timeBase_.den}));
  nextPts_ = unit->pts + (unit->duration > 0 ? unit->duration : nominal);
  // The key flag comes from the demuxer's packet, which after the filter is the filtered packet.
  unit->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(pkt);
  return true;
}

}  // namespace coreclient
