// Small clips made with the ffmpeg tool for the decode tests, split into the
// access units a core would send, with the tool's own decode as the oracle.
// Each clip is made once per test program, in a temporary directory.
#ifndef TESTS_DECODE_DECODE_CLIPS_H
#define TESTS_DECODE_DECODE_CLIPS_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MediaOracle.h"

namespace decodetest {

struct Clip {
  std::string file;                              // the stream as fed (Annex B, IVF, container)
  std::vector<std::string> units;                // access units in decode order
  std::vector<int64_t> pts;                      // presentation time per unit, decode order
  std::vector<bool> key;                         // per unit: decoding may start here
  std::vector<testsupport::OracleFrame> oracle;  // the tool's pictures, presentation order
  std::vector<uint8_t> extradata;                // container configuration bytes, if any
  int width = 0;
  int height = 0;
  bool valid() const { return !units.empty() && !oracle.empty(); }
};

// H.264 High: B-frames (pyramid), CABAC, 4 slices per picture, a key frame
// every 24 frames; 320x240, 48 frames, Annex B with access-unit delimiters.
const Clip& h264High();
// H.264 High, three B-frames, key frame every 25 pictures; 320x240, 100
// pictures. A picture is still held for reordering at the first key frame.
const Clip& h264IdrAfterHeldPicture();
// H.264 constrained baseline, one slice, key frame every 12 frames; Annex B.
const Clip& h264Baseline();
// The same profile at 640x360 (checks the plane layout of odd-looking sizes).
const Clip& h264Baseline640();
// VP8 in IVF, key frame every 12 frames; 320x240, 36 frames.
const Clip& vp8();
// H.264 High with B-frames in MP4: avcC configuration and length-prefixed units.
const Clip& h264Mp4();
// One MJPEG picture of 2592x1944: 7.5 MB as 4:2:0, more than the area holds.
const Clip& mjpegHuge();
// Streams whose decoders hold pictures back for reordering, in NUT: H.265
// with 3 B-frames and MPEG-2 with 2 B-frames; 176x144, 40 frames.
const Clip& hevcBFrames();
const Clip& mpeg2BFrames();

// A clip of `frames` pictures of width x height made with `encoderArgs`
// (e.g. {"-c:v", "mpeg4", "-bf", "2"}) in a NUT file, demuxed by libavformat.
// The oracle's pictures are in `oraclePixFmt` (a full-range stream keeps its
// range: "yuvj420p").
Clip containerClip(const std::string& name, const std::vector<std::string>& encoderArgs,
                   int width, int height, int frames,
                   const std::string& oraclePixFmt = "yuv420p");

// The NAL unit types present in an Annex B access unit.
std::vector<int> nalTypes(const std::string& unit);
// The unit without its parameter sets (SPS, PPS).
std::string dropParameterSets(const std::string& unit);
// Only the parameter sets of the unit, with their start codes.
std::string parameterSets(const std::string& unit);

// Index of the first key unit at or after `from`; units.size() when none.
size_t nextKey(const Clip& clip, size_t from);

// What one decode call gave.
struct Outcome {
  bool got = false;
  std::string md5;  // of the picture's bytes
  int64_t timestamp = 0;
  int width = 0;
  int height = 0;
  int size = 0;
  std::string picture;  // the bytes themselves, where a test compares them by PSNR
};

// The pictures of `outcomes`, in order, are oracle[first], oracle[first + 1],
// ...: at most `maxDelay` calls without a picture before the first one (a
// decoder that reorders holds pictures back), and none after it (one access
// unit in, one picture out).
::testing::AssertionResult matchesOracle(const std::vector<Outcome>& outcomes,
                                         const std::vector<testsupport::OracleFrame>& oracle,
                                         size_t first, size_t maxDelay);

// The pictures of `outcomes`, in order, are exactly the oracle's, all of
// them; calls without a picture may come anywhere (a decoder whose reordering
// buffer fills unevenly gives none on some calls and more at the end).
::testing::AssertionResult givesEveryPicture(const std::vector<Outcome>& outcomes,
                                             const std::vector<testsupport::OracleFrame>& oracle);

// The ffmpeg tool's decode of `file` as planar YUV 4:2:0 (`pixFmt`) pictures
// of width x height, in presentation order.
std::vector<std::string> toolPictures(const std::string& file, int width, int height,
                                      const std::string& pixFmt = "yuv420p");

// The same as givesEveryPicture for a decoder that is close to the tool but
// not bit-exact: as many pictures as `reference`, each within `minPsnr` dB of
// its counterpart (the Outcome's `picture` bytes are compared).
::testing::AssertionResult givesEveryPictureWithin(const std::vector<Outcome>& outcomes,
                                                   const std::vector<std::string>& reference,
                                                   double minPsnr);

}  // namespace decodetest

#endif
