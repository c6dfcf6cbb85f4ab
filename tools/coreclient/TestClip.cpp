/*
 * Writes a synthetic H.264 clip: paintFrame draws each YUV 4:2:0 picture from sine tables, and
 * generateClip sets up a libx264 encoder and a muxer chosen from the file name. Each frame is
 * painted, sent to the encoder, and every packet ready so far is written through writePackets. At
 * the end a null frame flushes the encoder, and the trailer completes the file.
 */
#include "TestClip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "AvSupport.h"
#include "ffmpeg_ptr.h"

namespace coreclient {

namespace {

// The synthetic picture of frame `t`: a luma ramp under a moving sine
// pattern, fine diagonal texture, a bright square and a dark disc moving
// across, and slowly drifting chroma. Smooth enough to compress well, busy
// enough that a broken transcode shows up in PSNR.
void paintFrame(AVFrame* frame, int t) {
  const int w = frame->width;
  const int h = frame->height;
  // The tables are built once per thread and then reused. Their lengths are the pattern periods:
  // 160 px for the horizontal wave, 120 rows, 16 px of texture, 320 and 240 for chroma.
  static thread_local std::vector<int> sx, sy, fine, cu, cv;
  if (sx.empty()) {
    // The wave's amplitude is 40. The row factor sy is scaled by 1024, so sx*cy/1024 stays within
    // about ±40.
    for (int i = 0; i < 160; ++i) sx.push_back(static_cast<int>(std::lround(40 * std::sin(2 * M_PI * i / 160))));
    for (int i = 0; i < 120; ++i) sy.push_back(static_cast<int>(std::lround(1024 * std::cos(2 * M_PI * i / 120))));
    for (int i = 0; i < 16; ++i) fine.push_back(static_cast<int>(std::lround(10 * std::sin(2 * M_PI * i / 16))));
    for (int i = 0; i < 320; ++i) cu.push_back(128 + static_cast<int>(std::lround(50 * std::sin(2 * M_PI * i / 320))));
    for (int i = 0; i < 240; ++i) cv.push_back(128 + static_cast<int>(std::lround(50 * std::cos(2 * M_PI * i / 240))));
  }
  // The square moves 7 px right and 3 px down per frame, wrapping within w - w/8. At w = 1280 and
  // t = 200 that gives 1400 % 1120 = 280. max(1, …) keeps tiny sizes from a modulo by zero.
  const int squareX = (t * 7) % std::max(1, w - w / 8);
  const int squareY = (t * 3) % std::max(1, h - h / 6);
  const int squareSize = std::max(8, h / 6);
  // The disc runs right to left at 5 px per frame. Its centre swings up to h/4 around mid-height.
  const int discX = w - 1 - (t * 5) % w;
  const int discY = h / 2 + static_cast<int>((h / 4) * std::sin(t / 20.0));
  const int discR = std::max(6, h / 10);

  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    const int cy = sy[(y + 2 * t) % 120];
    for (int x = 0; x < w; ++x) {
      // Luma is a 40 base, plus a 0–149 horizontal ramp, plus the ±40 wave, plus ±10 diagonal
      // texture. At x = 0, that is about 40 before the wave.
      int v = 40 + (x * 150) / w + (sx[(x + 4 * t) % 160] * cy) / 1024 + fine[(x + y + t) % 16];
      if (x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize) {
        v = 225;
      }
      const int dx = x - discX, dy = y - discY;
      if (dx * dx + dy * dy < discR * discR) v = 30;
      // The value is clamped to 16–235, the limited luma range.
      row[x] = static_cast<uint8_t>(std::clamp(v, 16, 235));
    }
  }
  // The chroma planes are half the width and half the height, which is why generateClip demands
  // even sizes.
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
    uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      // U drifts along x, V along y, both 2 px or 1 px per frame.
      u[x] = static_cast<uint8_t>(cu[(x + 2 * t) % 320]);
      v[x] = static_cast<uint8_t>(cv[(y + t) % 240]);
    }
  }
}

void writePackets(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                  AVPacket* packet) {
  while (true) {
    const int rc = avcodec_receive_packet(encoder, packet);
    // EAGAIN means the encoder needs more input. EOF comes only after the flush.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) throw std::runtime_error("encoding the clip failed: " + avError(rc));
    // Packets carry encoder time (1/fps) and must be converted to the stream's time base.
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const int written = av_interleaved_write_frame(output, packet);
    if (written < 0) throw std::runtime_error("writing the clip failed: " + avError(written));
  }
}

}  // namespace

// ---- Test clip ------------------------------------------------------------------

void generateClip(const std::string& path, const ClipSettings& s) {
  if (s.width <= 0 || s.height <= 0 || (s.width % 2) != 0 || (s.height % 2) != 0 ||
      s.frames <= 0 || s.fps <= 0) {
    throw std::runtime_error("the clip needs an even, positive size, frames and frame rate");
  }
  AVFormatContext* rawOutput = nullptr;
  // With no format given, the container is guessed from the file name's extension.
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
  encoder->time_base = AVRational{1, s.fps};
  encoder->framerate = AVRational{s.fps, 1};
  encoder->gop_size = s.gopSize;
  // No B-frames: a real-time decoder hands out each picture as its access
  // unit arrives, and the core has no way to drain a reordering delay.
  encoder->max_b_frames = 0;
  // Containers that keep codec headers out of band get them in extradata, not in the stream.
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

  // Formats flagged AVFMT_NOFILE do their own I/O, so no file is opened for them.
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
    // The encoder may still hold a reference to the last buffer. Painting into it without this
    // call would change a queued frame.
    rc = av_frame_make_writable(frame.get());
    if (rc < 0) throw std::runtime_error("out of memory");
    paintFrame(frame.get(), t);
    // pts counts frames in 1/fps units: t = 60 at 30 fps is 2 s.
    frame->pts = t;
    rc = avcodec_send_frame(encoder.get(), frame.get());
    if (rc < 0) throw std::runtime_error("encoding the clip failed: " + avError(rc));
    writePackets(encoder.get(), output.get(), stream, packet.get());
  }
  // A null frame starts draining, and writePackets then runs until EOF, emitting everything left.
  avcodec_send_frame(encoder.get(), nullptr);
  writePackets(encoder.get(), output.get(), stream, packet.get());
  // The trailer completes the file, for example the index of an MP4.
  rc = av_write_trailer(output.get());
  if (rc < 0) throw std::runtime_error("can not complete " + path + ": " + avError(rc));
}

}  // namespace coreclient
