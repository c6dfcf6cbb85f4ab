// Plain records that cross the codec interface and the back-end layer
// libraries. Field order is part of the back ends' interface: never reorder.
// C-compatible on purpose: the layer libraries take some of them by value.
#ifndef CODEC_CODEC_RECORDS_H
#define CODEC_CODEC_RECORDS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct YUVFrameBuffer;  // libframepool block, opaque here

// Decoder open parameters. Built by the caller, read by init(); fields the
// caller does not fill are zero. `codec` is borrowed for the duration of init().
typedef struct DecodeOpenStruct {
  int32_t nominator;     // frame-rate numerator
  int32_t denominator;   // frame-rate denominator
  int32_t debug;         // 1: back-end trace lines
  int32_t width;         // expected picture width
  int32_t height;        // expected picture height
  const char* codec;     // NUL-terminated codec name, e.g. "H264"
  int32_t hostParam1;    // host bridge only; passed through
  int32_t hostParam2;    // host bridge only; passed through
  bool hostFlag;         // host bridge only; passed through
} DecodeOpenStruct;

// Encoder open parameters, exchanged with the back ends the same way.
typedef struct EncodeOpenStruct {
  int32_t nominator;
  int32_t denominator;
  int32_t mpi;
  int32_t width;
  int32_t height;
  int32_t bitRate;
  int32_t crf;
  int32_t profile;
  int32_t level;
  int32_t sliceSize;
  int32_t sliceCount;
  int32_t qMin;
  int32_t qMax;
  int32_t threshold;
  int32_t trellis;
  int32_t gopSize;
  const char* codec;     // borrowed for the duration of init()
  const char* hostText;  // host bridge only; null from the worker
  bool resample;
  bool resampleFmtOnly;
  bool debug;
  int32_t hostParam1;    // host bridge only
  int32_t hostParam2;    // host bridge only
} EncodeOpenStruct;

// One decode result. The caller zero-fills it before each decode().
typedef struct DecodeResultStruct {
  int32_t size;          // bytes of the decoded picture (planar YUV 4:2:0)
  int64_t timestamp;     // the pts passed to decode()
  int32_t width;
  int32_t height;
  int32_t picType;       // back-end picture type, 0 when unknown
  bool valid;            // set by the host bridge / CudaDecoder
  void* hwFrame;         // HwFrame* of a picture left in GPU memory, else null
  struct YUVFrameBuffer* poolBuffer;  // pool block holding the picture, else null
} DecodeResultStruct;

// One output fragment. Does not own `data` unless the encoder's release says so.
typedef struct FragmentEntry {
  int32_t size;
  unsigned char* data;
} FragmentEntry;

enum { kFragmentCapacity = 250, kFragmentMaxStored = 249 };

typedef struct EncoderResultFragments {
  int32_t count;             // entries in use
  FragmentEntry* entries;    // malloc'd; room for kFragmentCapacity, or back-end sized
} EncoderResultFragments;

typedef struct EncodeResult EncodeResult;
typedef void (*EncodeResultRelease)(EncodeResult* result);

// One encode result. The caller zero-fills it, copies the fragments, then
// calls `release` once if it is set; it never frees fragments itself.
struct EncodeResult {
  int64_t timestamp;
  int32_t flags;
  int64_t syncTime;
  EncoderResultFragments fragments;
  void* packet;                // AVPacket* (FFmpeg) or block (CUDA) freed by release
  EncodeResultRelease release;
};

#ifdef __cplusplus
}
#endif

#endif
