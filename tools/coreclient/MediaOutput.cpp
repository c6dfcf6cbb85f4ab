/*
 * Decides how an encoded stream is written and writes it with libavformat. chooseForm() picks a
 * row of kOutputForms from an explicit format or the file name's extension and checks that it
 * takes the codec. planOutput() turns that row into an OutputPlan, asking the muxer about each
 * audio track and noting what is left out. EncodedWriter turns the encoder's fragments for each
 * picture into one packet with picturePacket(), opens the muxer only when the first non-empty
 * picture arrives (its H.264 parameter sets become the container's configuration), and holds each
 * packet until the next one so its duration is the gap between them. Queued input audio is written
 * before each video packet, and finish() writes the last picture, the remaining audio and the
 * trailer.
 */
#include "MediaOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "AvSupport.h"
#include "annexb.h"
#include "ffmpeg_ptr.h"

namespace coreclient {

// ---- Output ---------------------------------------------------------------------

namespace {

// The forms an output can take, by the extension that names them.
struct OutputForm {
  // Lower case without the dot, compared with the extension chooseForm() derives.
  const char* extension;
  // libavformat's short name for the muxer, passed to avformat_alloc_output_context2.
  const char* muxer;
  bool raw;                    // an elementary stream of one codec
  bool storesDisplayMatrix;    // libavformat writes the rotation into it
  // Unused slots are null, which takesCodec() skips.
  const char* videoCodecs[3];  // the output codecs it takes
};

// Each codec has exactly one raw row (h264, ivf, m1v), so the raw-by-codec search in chooseForm()
// finds at most one match.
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

// Only the codecs the writer can put into a container; AV_CODEC_ID_NONE makes chooseForm() refuse
// before looking at forms.
AVCodecID outputCodecId(const std::string& codec) {
  if (codec == "H264") return AV_CODEC_ID_H264;
  if (codec == "VP8") return AV_CODEC_ID_VP8;
  if (codec == "MPEG1") return AV_CODEC_ID_MPEG1VIDEO;
  return AV_CODEC_ID_NONE;
}

// Compares names as the core writes them ("H264"), not libavcodec names.
bool takesCodec(const OutputForm& form, const std::string& codec) {
  for (const char* c : form.videoCodecs) {
    if (c != nullptr && codec == c) return true;
  }
  return false;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Extensions in table order, e.g. "H264" gives ".h264, .mp4, .mkv, .ts, .flv"; empty for a codec
// no form takes.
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
  // The trial context is closed by OutputCloser on every return path, including the early false
  // ones.
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr) < 0 || raw == nullptr) {
    return false;
  }
  std::unique_ptr<AVFormatContext, OutputCloser> trial(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, parameters) < 0) return false;
  // A zero tag lets the muxer choose its own; the input container's tag may be one it refuses.
  stream->codecpar->codec_tag = 0;
  // A dynamic buffer lets the muxer write its header into memory instead of a file.
  if (avio_open_dyn_buf(&raw->pb) < 0) return false;
  AVDictionary* options = nullptr;
  // Memory cannot be gone back in; MP4 takes that only in fragments.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
  const int rc = avformat_init_output(raw, &options);
  av_dict_free(&options);
  uint8_t* written = nullptr;
  // The buffer is closed and its bytes freed whatever the outcome; pb is set to null so the
  // context no longer points at it.
  avio_close_dyn_buf(raw->pb, &written);
  raw->pb = nullptr;
  av_free(written);
  return rc >= 0;
}

// Raw forms carry video only. avformat_query_codec answers 1 for yes, 0 for no and a negative
// value when the muxer cannot say.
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
  // Even a codec the muxer lists is tried for real before it is accepted.
  return muxerSetsUp(form.muxer, parameters);
}

// The file descriptor that "-" writes to; reserveStandardOutputForMedia()
// moves it off descriptor 1.
std::atomic<int> mediaOutputFd{STDOUT_FILENO};

std::string outputUrl(const std::string& path) {
  // "pipe:N" writes to descriptor N, which is 1 until reserveStandardOutputForMedia() moves it.
  if (path == "-") return "pipe:" + std::to_string(mediaOutputFd.load());
  // Named as a file, so that a colon in the name is not taken for a protocol.
  return "file:" + path;
}

// One picture as a packet: the fragments put back together as the
// container's codec stream has them, flagged when it is a key frame.
// Null when the encoder gave nothing for the picture.
std::shared_ptr<AVPacket> picturePacket(
    const std::string& codec, const std::vector<std::pair<const uint8_t*, size_t>>& fragments) {
  using annexb::kStartCode;
  // Each MPEG-1 fragment starts with this four-byte RFC 2250 header, which the container's stream
  // does not carry.
  constexpr size_t kRtpMpegHeader = 4;
  const bool h264 = codec == "H264";
  const bool mpeg1 = codec == "MPEG1";
  // A first pass sizes the packet so it is allocated once; its rules match the copy loop below:
  // H.264 adds a start code per non-empty unit, MPEG-1 drops the header and skips fragments with
  // nothing after it, and other codecs join fragments as they are. Two H.264 fragments of 20 and
  // 1000 bytes give 1020 bytes plus two start codes.
  size_t total = 0;
  for (const auto& [data, size] : fragments) {
    if (h264 && size > 0)
      total += sizeof(kStartCode) + size;
    else if (mpeg1 && size > kRtpMpegHeader)
      total += size - kRtpMpegHeader;
    else if (!h264 && !mpeg1)
      total += size;
  }
  // Null makes writePicture() skip the picture, so it neither starts the muxer nor displaces the
  // held packet.
  if (total == 0) return nullptr;
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), ffmpeg::PacketDeleter());
  // av_new_packet also allocates the zeroed padding libavcodec expects after packet data.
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
  if (codec == "VP8") key = (packet->data[0] & 0x01) == 0;  // frame tag: 0 marks a key frame
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

// The sequence and picture parameter sets of an Annex B picture, as Annex B:
// what MP4, Matroska and FLV turn into their configuration record.
std::vector<uint8_t> h264ParameterSets(const AVPacket& picture) {
  std::vector<uint8_t> sets;
  annexb::forEachUnit(picture.data, static_cast<size_t>(picture.size),
                      [&sets](const uint8_t* unit, size_t size) {
                        using annexb::kStartCode;
                        const int type = unit[0] & 0x1f;
                        // NAL unit types 7 and 8; each is kept with a start code before it, in the
                        // order the picture holds them.
                        if (type == 7 || type == 8) {
                          sets.insert(sets.end(), kStartCode, kStartCode + sizeof(kStartCode));
                          sets.insert(sets.end(), unit, unit + size);
                        }
                        return true;
                      });
  return sets;
}

}  // namespace

namespace {

// The form an output of `codec` to `path` takes (see planOutput); null with
// the reason in *refusal when there is none.
const OutputForm* chooseForm(const std::string& codec, const std::string& path,
                             const std::string& format, std::string* refusal) {
  // The codec is checked first, so an unsupported codec's refusal lists the supported ones rather
  // than blaming the file name.
  if (outputCodecId(codec) == AV_CODEC_ID_NONE) {
    *refusal = "no output format for codec " + codec + " (H264, VP8 or MPEG1)";
    return nullptr;
  }
  // An explicit format wins over the file name; a leading dot is dropped and case ignored, so
  // ".MP4" and "mp4" are the same.
  std::string extension = lowerCase(format);
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  if (extension.empty() && path != "-") {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    // dot > 0 gives a name like ".mkv" no extension; "Clip.Tar.MKV" gives "mkv".
    if (dot != std::string::npos && dot > 0) extension = lowerCase(name.substr(dot + 1));
  }
  // Standard output without a form named gets the codec's raw stream.
  const bool rawByCodec = extension.empty() && path == "-";
  const OutputForm* form = nullptr;
  for (const OutputForm& f : kOutputForms) {
    if (rawByCodec ? (f.raw && takesCodec(f, codec)) : extension == f.extension) form = &f;
  }
  // E.g. a file "out" with no extension gives: no output form for "out": give a name ending in ...
  if (form == nullptr) {
    *refusal = "no output form " + (extension.empty() ? "for \"" + path + "\"" : "." + extension) +
               ": give a name ending in .mp4, .mkv, .webm, .ts, .flv, .h264, .ivf or .m1v";
    return nullptr;
  }
  if (!takesCodec(*form, codec)) {
    *refusal = "." + std::string(form->extension) + " does not take " + codec + " video; for " +
               codec + " use " + formsTaking(codec);
    return nullptr;
  }
  return form;
}

}  // namespace

// Empty when a form is found, so a caller can check the output before opening the input.
std::string outputFormRefusal(const std::string& codec, const std::string& path,
                              const std::string& format) {
  std::string refusal;
  chooseForm(codec, path, format, &refusal);
  return refusal;
}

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
  // plan.audioTracks holds positions in input.audioTracks(), not stream indexes; each track the
  // container refuses becomes a notice instead.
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
  // Only forms with storesDisplayMatrix (.mp4) keep it; others report the lost rotation, formatted
  // with %g, e.g. "90".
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

// Copies standard output to the lowest free descriptor from 3 up, marked close-on-exec, then
// points descriptor 1 at standard error so stray prints cannot mix into the media. "-" then writes
// to the copy; this must run before start() opens the output.
void reserveStandardOutputForMedia() {
  const int media = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (media < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::runtime_error(std::string("can not set standard output aside: ") +
                             std::strerror(errno));
  }
  mediaOutputFd.store(media);
}

struct EncodedWriter::Muxer {
  std::unique_ptr<AVFormatContext, OutputCloser> format;
  AVStream* video = nullptr;
  std::vector<AVStream*> audioByTrack;  // by the input's track index; null: not carried
};

// Nothing is opened here; start() runs on the first non-empty picture.
EncodedWriter::EncodedWriter(const OutputPlan& plan, VideoInput& input, int width, int height)
    : plan_(plan), input_(input), width_(width), height_(height) {}

EncodedWriter::~EncodedWriter() = default;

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
  // The stream is declared as 4:2:0 planar YUV.
  par->format = AV_PIX_FMT_YUV420P;
  const Rational sar = input_.sampleAspectRatio();
  // A 0/1 ratio (unknown) leaves the container's default.
  if (sar.num > 0) {
    par->sample_aspect_ratio = AVRational{sar.num, sar.den};
    video->sample_aspect_ratio = par->sample_aspect_ratio;
  }
  // Containers need H.264 parameter sets out of band, so the first picture must carry them; raw
  // .h264 keeps them in band and skips this.
  if (plan_.codec == "H264" && !plan_.raw) {
    const std::vector<uint8_t> sets = h264ParameterSets(first);
    if (sets.empty()) throw OutputError("the encoder's first picture has no parameter sets");
    // extradata needs zeroed padding after it, as libavcodec requires.
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw OutputError("out of memory");
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
  }
  // avformat_write_header may replace this time base, which is why packets are later rescaled to
  // stream->time_base rather than to this value.
  video->time_base = AVRational{input_.timeBase().num, input_.timeBase().den};
  video->avg_frame_rate = AVRational{input_.fpsNum(), input_.fpsDen()};
  if (plan_.keepDisplayMatrix) {
    const size_t bytes = input_.displayMatrix().size() * sizeof(int32_t);
    uint8_t* matrix = static_cast<uint8_t*>(av_malloc(bytes));
    if (matrix == nullptr) throw OutputError("out of memory");
    std::memcpy(matrix, input_.displayMatrix().data(), bytes);
    // Once added, the side data belongs to the stream; only on failure is it freed here.
    if (av_stream_add_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, matrix, bytes) < 0) {
      av_free(matrix);
      throw OutputError("out of memory");
    }
  }
  muxer->video = video;

  const std::vector<AudioTrack>& tracks = input_.audioTracks();
  // Sized to every input track; a null entry is a track the plan leaves out, and writeAudio()
  // drops its packets.
  muxer->audioByTrack.assign(tracks.size(), nullptr);
  for (size_t track : plan_.audioTracks) {
    AVStream* audio = avformat_new_stream(out, nullptr);
    if (audio == nullptr ||
        avcodec_parameters_copy(audio->codecpar, tracks[track].parameters.get()) < 0) {
      throw OutputError("out of memory");
    }
    audio->codecpar->codec_tag = 0;  // the input container's tag means nothing in this one
    // The track's input time base is offered; the muxer may change it in write_header, and
    // writeAudio() rescales to whatever it keeps.
    audio->time_base = AVRational{tracks[track].timeBase.num, tracks[track].timeBase.den};
    muxer->audioByTrack[track] = audio;
  }

  rc = avio_open(&out->pb, outputUrl(plan_.path).c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) throw OutputError("can not create " + plan_.path + ": " + avError(rc));
  AVDictionary* options = nullptr;
  // MP4 writes its index at the end and goes back for it; a pipe cannot go
  // back, so there it is written in fragments, each with its own index.
  if (plan_.muxer == "mp4" && !(out->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
    // default_base_moof makes fragments address their data relative to themselves, which
    // fragmented readers expect.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  }
  rc = avformat_write_header(out, &options);
  av_dict_free(&options);
  if (rc < 0) {
    throw OutputError("can not write the header of " + plan_.path + ": " + avError(rc));
  }
  // muxer_ is set only after the header is written, so a throw leaves it null and finish() then
  // does nothing.
  muxer_ = std::move(muxer);
}

// timeShift is in microseconds (AV_TIME_BASE_Q), e.g. a shift of 1000000 in a 1/90000 time base
// subtracts 90000 from both time stamps.
void EncodedWriter::shiftTimes(AVPacket* packet, AVRational timeBase) const {
  if (plan_.timeShift == 0) return;
  const int64_t shift = av_rescale_q(plan_.timeShift, AV_TIME_BASE_Q, timeBase);
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
}

// Drains every audio packet queued since the last call; the input's reader thread may keep adding
// more meanwhile.
void EncodedWriter::writeAudio() {
  for (AudioPacket& kept : input_.takeAudioPackets()) {
    // A track position beyond the table counts as not carried.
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
    // The interleaving write takes over the packet's reference, leaving the kept shared_ptr with
    // an empty packet to free.
    const int rc = av_interleaved_write_frame(muxer_->format.get(), packet);
    if (rc < 0) throw OutputError("writing the output's audio failed: " + avError(rc));
  }
}

void EncodedWriter::writeVideo(AVPacket* packet) {
  // Queued audio goes in first, so audio read up to this picture is interleaved with it.
  writeAudio();
  AVStream* stream = muxer_->video;
  const AVRational inputTimeBase{input_.timeBase().num, input_.timeBase().den};
  shiftTimes(packet, inputTimeBase);
  av_packet_rescale_ts(packet, inputTimeBase, stream->time_base);
  // Time stamps that the container's coarser clock runs together still
  // have to rise.
  if (lastVideoDts_ != INT64_MIN && packet->dts <= lastVideoDts_)
    packet->pts = packet->dts = lastVideoDts_ + 1;
  // E.g. in a 1/1000 clock, input times of 0 and 400 microseconds both become 0; the second is
  // raised to 1, with pts kept equal to dts.
  lastVideoDts_ = packet->dts;
  packet->stream_index = stream->index;
  const int rc = av_interleaved_write_frame(muxer_->format.get(), packet);
  if (rc < 0) throw OutputError("writing the output failed: " + avError(rc));
}

void EncodedWriter::writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                                 int64_t pts, int64_t duration) {
  // An empty picture returns here without disturbing the held packet.
  std::shared_ptr<AVPacket> packet = picturePacket(plan_.codec, fragments);
  if (!packet) return;
  packet->pts = pts;
  // Decoding time is set to the presentation time, so packets reach the muxer in presentation
  // order.
  packet->dts = pts;
  packet->duration = duration;
  // The first packet is passed so start() can take its parameter sets.
  if (!muxer_) start(*packet);
  if (held_) {
    // The held packet's duration becomes the gap to this one, e.g. pts 0 then 3000 gives duration
    // 3000; a gap of zero or less keeps the encoder's duration.
    const int64_t gap = pts - held_->pts;
    if (gap > 0) {
      held_->duration = gap;
      lastGap_ = gap;
    }
    writeVideo(held_.get());
  }
  held_ = std::move(packet);
}

void EncodedWriter::finish() {
  // Does nothing before the first picture, since no muxer exists, and nothing on a second call.
  if (!muxer_ || finished_) return;
  finished_ = true;  // a trailer is written once, even when writing it failed
  if (held_) {
    // The last picture has no successor: it takes the last gap, else one frame at the nominal rate
    // (e.g. 3000 ticks at 30/1 fps in 1/90000), at least 1.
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
  // The sequence end code closes a raw MPEG-1 stream; it is appended after the trailer.
  if (plan_.muxer == "mpeg1video") {
    static const uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, 0xb7};
    avio_write(out->pb, kSequenceEnd, sizeof(kSequenceEnd));
  }
  avio_flush(out->pb);
  const int64_t size = avio_size(out->pb);
  // avio_size is negative on a pipe, so the write position is used then; a negative result is
  // counted as 0.
  bytes_ = static_cast<uint64_t>(std::max<int64_t>(0, size >= 0 ? size : avio_tell(out->pb)));
  // Errors of earlier writes are kept in pb->error rather than returned by avio_write, so they
  // surface here.
  if (out->pb->error < 0)
    throw OutputError("writing the output failed: " + avError(out->pb->error));
  // avio_closep also sets pb to null, so the context no longer holds the closed stream.
  rc = avio_closep(&out->pb);
  if (rc < 0) throw OutputError("writing the output failed: " + avError(rc));
}

}  // namespace coreclient
