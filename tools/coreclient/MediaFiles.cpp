#include "MediaFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace coreclient {

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

struct CodecContextFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The synthetic picture of frame `t`: a luma ramp under a moving sine
// pattern, fine diagonal texture, a bright square and a dark disc moving
// across, and slowly drifting chroma. Smooth enough to compress well, busy
// enough that a broken transcode shows up in PSNR.
void paintFrame(AVFrame* frame, int t) {
  const int w = frame->width;
  const int h = frame->height;
  static thread_local std::vector<int> sx, sy, fine, cu, cv;
  if (sx.empty()) {
    for (int i = 0; i < 160; ++i) sx.push_back(static_cast<int>(std::lround(40 * std::sin(2 * M_PI * i / 160))));
    for (int i = 0; i < 120; ++i) sy.push_back(static_cast<int>(std::lround(1024 * std::cos(2 * M_PI * i / 120))));
    for (int i = 0; i < 16; ++i) fine.push_back(static_cast<int>(std::lround(10 * std::sin(2 * M_PI * i / 16))));
    for (int i = 0; i < 320; ++i) cu.push_back(128 + static_cast<int>(std::lround(50 * std::sin(2 * M_PI * i / 320))));
    for (int i = 0; i < 240; ++i) cv.push_back(128 + static_cast<int>(std::lround(50 * std::cos(2 * M_PI * i / 240))));
  }
  const int squareX = (t * 7) % std::max(1, w - w / 8);
  const int squareY = (t * 3) % std::max(1, h - h / 6);
  const int squareSize = std::max(8, h / 6);
  const int discX = w - 1 - (t * 5) % w;
  const int discY = h / 2 + static_cast<int>((h / 4) * std::sin(t / 20.0));
  const int discR = std::max(6, h / 10);

  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    const int cy = sy[(y + 2 * t) % 120];
    for (int x = 0; x < w; ++x) {
      int v = 40 + (x * 150) / w + (sx[(x + 4 * t) % 160] * cy) / 1024 + fine[(x + y + t) % 16];
      if (x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize) {
        v = 225;
      }
      const int dx = x - discX, dy = y - discY;
      if (dx * dx + dy * dy < discR * discR) v = 30;
      row[x] = static_cast<uint8_t>(std::clamp(v, 16, 235));
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
    uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      u[x] = static_cast<uint8_t>(cu[(x + 2 * t) % 320]);
      v[x] = static_cast<uint8_t>(cv[(y + t) % 240]);
    }
  }
}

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

void putLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class FileWriter : public EncodedWriter {
 public:
  explicit FileWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("can not create " + path);
  }

 protected:
  void put(const void* data, size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, file_.get()) != size) {
      throw std::runtime_error("writing the output failed");
    }
    bytes_ += size;
  }
  void close() {
    if (file_ && std::fflush(file_.get()) != 0) throw std::runtime_error("writing the output failed");
    file_.reset();
  }
  FilePtr file_;
};

// Each NAL unit behind a four-byte start code.
class AnnexBWriter : public FileWriter {
 public:
  using FileWriter::FileWriter;
  void writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                    int64_t) override {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const auto& [data, size] : fragments) {
      if (size == 0) continue;
      put(kStartCode, sizeof(kStartCode));
      put(data, size);
    }
  }
  void finish() override { close(); }
};

// IVF: a 32-byte file header, then per picture a 12-byte header (size, pts)
// and the picture, which the encoder cut into consecutive pieces.
class IvfWriter : public FileWriter {
 public:
  IvfWriter(const std::string& path, int width, int height, int fpsNum, int fpsDen)
      : FileWriter(path) {
    std::memcpy(header_, "DKIF", 4);
    putLe16(header_ + 4, 0);
    putLe16(header_ + 6, 32);
    std::memcpy(header_ + 8, "VP80", 4);
    putLe16(header_ + 12, static_cast<uint32_t>(width));
    putLe16(header_ + 14, static_cast<uint32_t>(height));
    putLe32(header_ + 16, static_cast<uint32_t>(fpsNum));  // time base: fpsDen / fpsNum
    putLe32(header_ + 20, static_cast<uint32_t>(fpsDen));
    putLe32(header_ + 24, 0);  // picture count, completed by finish()
    putLe32(header_ + 28, 0);
    put(header_, sizeof(header_));
  }
  void writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                    int64_t) override {
    size_t total = 0;
    for (const auto& f : fragments) total += f.second;
    if (total == 0) return;
    uint8_t frameHeader[12];
    putLe32(frameHeader, static_cast<uint32_t>(total));
    putLe64(frameHeader + 4, static_cast<uint64_t>(pictures_));
    put(frameHeader, sizeof(frameHeader));
    for (const auto& [data, size] : fragments) put(data, size);
    ++pictures_;
  }
  void finish() override {
    putLe32(header_ + 24, pictures_);
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header_, 1, sizeof(header_), file_.get()) != sizeof(header_)) {
      throw std::runtime_error("writing the output failed");
    }
    close();
  }

 private:
  uint8_t header_[32];
  uint32_t pictures_ = 0;
};

// MPEG-1 video elementary stream: each fragment is one RFC 2250 packet; its
// 4-byte video-specific header goes, the slice data stays.
class MpegVideoWriter : public FileWriter {
 public:
  using FileWriter::FileWriter;
  void writePicture(const std::vector<std::pair<const uint8_t*, size_t>>& fragments,
                    int64_t) override {
    for (const auto& [data, size] : fragments) {
      if (size <= 4) continue;
      put(data + 4, size - 4);
    }
  }
  void finish() override {
    static const uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, 0xb7};
    if (bytes_ > 0) put(kSequenceEnd, sizeof(kSequenceEnd));
    close();
  }
};

}  // namespace

// ---- Test clip ------------------------------------------------------------------

void generateClip(const std::string& path, const ClipSettings& s) {
  if (s.width <= 0 || s.height <= 0 || (s.width % 2) != 0 || (s.height % 2) != 0 ||
      s.frames <= 0 || s.fps <= 0) {
    throw std::runtime_error("the clip needs an even, positive size, frames and frame rate");
  }
  AVFormatContext* rawOutput = nullptr;
  int rc = avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, path.c_str());
  if (rc < 0 || rawOutput == nullptr) {
    throw std::runtime_error("no container for " + path + ": " + avError(rc));
  }
  std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw std::runtime_error("libx264 is not available in this FFmpeg");
  std::unique_ptr<AVCodecContext, CodecContextFreer> encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw std::runtime_error("out of memory");
  encoder->width = s.width;
  encoder->height = s.height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, s.fps};
  encoder->framerate = AVRational{s.fps, 1};
  encoder->gop_size = s.gopSize;
  // No B-frames: a real-time decoder hands out each picture as its access
  // unit arrives, and the core has no way to drain a reordering delay.
  encoder->max_b_frames = 0;
  if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(encoder->priv_data, "preset", "fast", 0);
  av_opt_set_int(encoder->priv_data, "crf", s.crf, 0);
  rc = avcodec_open2(encoder.get(), codec, nullptr);
  if (rc < 0) throw std::runtime_error("can not open libx264: " + avError(rc));

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) throw std::runtime_error("out of memory");
  stream->time_base = encoder->time_base;
  stream->avg_frame_rate = encoder->framerate;
  rc = avcodec_parameters_from_context(stream->codecpar, encoder.get());
  if (rc < 0) throw std::runtime_error("can not describe the stream: " + avError(rc));

  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw std::runtime_error("can not create " + path + ": " + avError(rc));
  }
  rc = avformat_write_header(output.get(), nullptr);
  if (rc < 0) throw std::runtime_error("can not write the header of " + path + ": " + avError(rc));

  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!frame || !packet) throw std::runtime_error("out of memory");
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = s.width;
  frame->height = s.height;
  rc = av_frame_get_buffer(frame.get(), 0);
  if (rc < 0) throw std::runtime_error("out of memory");

  for (int t = 0; t < s.frames; ++t) {
    rc = av_frame_make_writable(frame.get());
    if (rc < 0) throw std::runtime_error("out of memory");
    paintFrame(frame.get(), t);
    frame->pts = t;
    rc = avcodec_send_frame(encoder.get(), frame.get());
    if (rc < 0) throw std::runtime_error("encoding the clip failed: " + avError(rc));
    writePackets(encoder.get(), output.get(), stream, packet.get());
  }
  avcodec_send_frame(encoder.get(), nullptr);
  writePackets(encoder.get(), output.get(), stream, packet.get());
  rc = av_write_trailer(output.get());
  if (rc < 0) throw std::runtime_error("can not complete " + path + ": " + avError(rc));
}

// ---- Input ----------------------------------------------------------------------

void VideoInput::FormatCloser::operator()(AVFormatContext* c) const { avformat_close_input(&c); }
void VideoInput::BsfFreer::operator()(AVBSFContext* c) const { av_bsf_free(&c); }
void VideoInput::PacketFreer::operator()(AVPacket* p) const { av_packet_free(&p); }

VideoInput::VideoInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) throw std::runtime_error("can not open " + path + ": " + avError(rc));
  format_.reset(raw);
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
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    fpsNum_ = rate.num;
    fpsDen_ = rate.den;
  }
  if (stream->nb_frames > 0) {
    frameCountHint_ = stream->nb_frames;
  } else if (stream->duration > 0) {
    frameCountHint_ = av_rescale_q(stream->duration, stream->time_base, AVRational{fpsDen_, fpsNum_});
  }

  packet_.reset(av_packet_alloc());
  if (!packet_) throw std::runtime_error("out of memory");

  // H.264 and H.265 out of MP4-style containers come length-prefixed with an
  // out-of-band configuration record; the filter turns them into Annex B
  // with the parameter sets in band, which any decoder takes as it comes.
  const char* filterName = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                           : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                               : nullptr;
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

bool VideoInput::next(AccessUnit* unit) {
  AVPacket* pkt = packet_.get();
  while (true) {
    if (bsf_) {
      const int got = av_bsf_receive_packet(bsf_.get(), pkt);
      if (got == 0) break;
      if (got == AVERROR_EOF) return false;
      if (got != AVERROR(EAGAIN)) throw std::runtime_error("input filter failed: " + avError(got));
      if (draining_) return false;
    }
    const int rc = av_read_frame(format_.get(), pkt);
    if (rc < 0) {
      if (!bsf_) return false;
      draining_ = true;
      av_bsf_send_packet(bsf_.get(), nullptr);
      continue;
    }
    if (pkt->stream_index != streamIndex_) {
      av_packet_unref(pkt);
      continue;
    }
    if (!bsf_) break;
    const int sent = av_bsf_send_packet(bsf_.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) throw std::runtime_error("input filter failed: " + avError(sent));
  }
  unit->data.assign(pkt->data, pkt->data + pkt->size);
  unit->pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  unit->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(pkt);
  return true;
}

// ---- Output ---------------------------------------------------------------------

std::unique_ptr<EncodedWriter> makeEncodedWriter(const std::string& codec, const std::string& path,
                                                 int width, int height, int fpsNum, int fpsDen) {
  if (codec == "H264") return std::make_unique<AnnexBWriter>(path);
  if (codec == "VP8") return std::make_unique<IvfWriter>(path, width, height, fpsNum, fpsDen);
  if (codec == "MPEG1") return std::make_unique<MpegVideoWriter>(path);
  throw std::runtime_error("no output format for codec " + codec + " (H264, VP8 or MPEG1)");
}

}  // namespace coreclient
