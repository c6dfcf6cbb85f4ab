// libx264enc_layer: real-time H.264 encoding with libx264.
//
// Nothing links this library: the codec library loads it by name with
// dlopen("libx264enc_layer.so") and looks the ten functions below up by
// these exact names. The function pointer types after each declaration are
// what the loader casts the looked-up symbols to, so both sides share them.
//
// Settings: x264's "veryfast" preset with the "zerolatency" tune, one
// thread, no B-frames and no look-ahead, so the picture handed to one
// _x264_encode_internal call comes back from that same call as exactly one
// access unit (or not at all). SPS and PPS are repeated in front of every IDR.
//
// How the open record's fields are used:
//   width, height          configured size; both even and within the media
//                          limits, else the open is refused
//   nominator/denominator  frame rate; when either is 0, mpi as in
//                          libavenc_layer (30000 / (1001 * mpi)); else 30 fps
//   bitRate                target bits per second (average bit rate with a
//                          one-second VBV of that size); 0: constant quality
//   crf                    constant rate factor (1-51); takes over from
//                          bitRate, which then only caps the rate (VBV)
//   profile, level         profile_idc (66, 77, 100) and level_idc; 0: default
//   sliceSize              largest slice NAL unit in bytes; 0: no limit
//   sliceCount             slices per picture; 0: one
//   qMin, qMax             quantiser range (0-51)
//   threshold              scene-cut threshold; 0: x264's default
//   trellis                trellis quantisation (0-2)
//   gopSize                largest distance between IDRs; 0: x264's default
//   codec                  null or "H264" (any case); anything else is refused
//   resample,              the scaling flag of _x264_getConfigResolution is set
//   resampleFmtOnly        exactly when resample is set and resampleFmtOnly is
//                          clear (the rule of the other encode layers): input
//                          of another size is then scaled by the caller to the
//                          configured size; otherwise the caller reconfigures
//                          the encoder to the input's size
//   debug                  this layer's trace lines and x264's own messages
//
// Every entry point catches everything; none throws or aborts. Functions that
// return an int return X264_LAYER_OK or one of the negative codes below.
// A context is used by one thread at a time; opening, closing and
// reconfiguring lock the family mutex handed to _x264_init_encoder (a
// recursive pthread mutex, so a caller that already holds it may call in).
#ifndef PLATFORM_X264ENC_LAYER_H
#define PLATFORM_X264ENC_LAYER_H

#include <stdint.h>

#include "CodecRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

// Back-end state; its layout is private to the library.
typedef struct X264LayerContext X264LayerContext;

enum {
  X264_LAYER_OK = 0,
  X264_LAYER_BAD_ARGUMENT = -1,  // null context or pointer, invalid size or offset,
                                 // a picture not of the configured size, a non-empty list
  X264_LAYER_NO_PICTURE = -2,    // encode without a picture taken since the last encode
  X264_LAYER_FAILED = -3,        // libx264 refused (open, encode or reconfigure)
  X264_LAYER_NO_MEMORY = -4,     // an allocation failed
  X264_LAYER_INTERNAL = -5       // anything else caught at the boundary
};

// Opens an encoder. `mutex` is the family lock's pthread_mutex_t* (null: no
// locking); the context keeps it for close and reconfigure. Null when the
// record is refused (see above) or libx264 does not open; the reason goes to
// standard error.
X264LayerContext* _x264_init_encoder(void* mutex, EncodeOpenStruct open);
typedef X264LayerContext* (*X264InitEncoderFn)(void* mutex, EncodeOpenStruct open);

// Encodes the picture taken by _x264_fillBuffer. *gotOutput is set to 1 when
// an access unit came out, 0 when none did. The picture is used up either
// way. Refusals: BAD_ARGUMENT (null context or flag), NO_PICTURE, FAILED.
int _x264_encode_internal(X264LayerContext* ctx, int* gotOutput);
typedef int (*X264EncodeInternalFn)(X264LayerContext* ctx, int* gotOutput);

// Fills `fragments` (count 0 and entries null on entry, else BAD_ARGUMENT)
// with the NAL units of the last output, in stream order, without start codes
// or length prefixes. The entry array is allocated with malloc and belongs to
// the caller (free); the bytes belong to the context and stay valid until its
// next encode, reconfigure or close. No output yet: an empty list and OK.
// NO_MEMORY leaves the list empty.
int _x264_fillResult(X264LayerContext* ctx, EncoderResultFragments* fragments);
typedef int (*X264FillResultFn)(X264LayerContext* ctx, EncoderResultFragments* fragments);

// Reopens the encoder at width x height (same settings otherwise); the next
// output is an IDR with parameter sets. The current size is a no-op. A size
// the open would refuse (BAD_ARGUMENT) or a failed reopen (FAILED) keeps the
// encoder as it was. Drops a picture taken but not yet encoded and the last
// output.
int _x264_setVideoResolutions(X264LayerContext* ctx, int width, int height);
typedef int (*X264SetVideoResolutionsFn)(X264LayerContext* ctx, int width, int height);

// Closes the encoder and frees the context. Null: BAD_ARGUMENT, nothing done.
int _x264_close_encoder(X264LayerContext* ctx);
typedef int (*X264CloseEncoderFn)(X264LayerContext* ctx);

// The context's logging slot for slogger_log; null for a null context.
void* _x264_getLogContext(X264LayerContext* ctx);
typedef void* (*X264GetLogContextFn)(X264LayerContext* ctx);

// The configured size and the scaling flag (1: input of another size is to be
// scaled to the configured size; 0: the encoder is to be reconfigured).
// BAD_ARGUMENT, with nothing written, when any pointer is null.
int _x264_getConfigResolution(X264LayerContext* ctx, int* width, int* height, int* scale);
typedef int (*X264GetConfigResolutionFn)(X264LayerContext* ctx, int* width, int* height,
                                         int* scale);

// Takes the planar YUV 4:2:0 picture at data + offset (width x height, the
// configured size, planes back to back without padding) for the next encode.
// The bytes are not copied: they must stay in place until that encode
// returns. The caller guarantees that the whole picture is readable.
// BAD_ARGUMENT for a null context or data, a negative offset, or a size other
// than the configured one; the previous picture, if any, is then dropped.
int _x264_fillBuffer(X264LayerContext* ctx, unsigned char* data, int offset, int width,
                     int height, int64_t pts);
typedef int (*X264FillBufferFn)(X264LayerContext* ctx, unsigned char* data, int offset,
                                int width, int height, int64_t pts);

// Makes the next encoded picture an IDR (with parameter sets).
int _x264_requestIFrame(X264LayerContext* ctx);
typedef int (*X264RequestIFrameFn)(X264LayerContext* ctx);

// The pts handed to _x264_fillBuffer with the picture of the last output;
// 0 before the first output and for a null context.
int64_t _x264_getEncodedPts(X264LayerContext* ctx);
typedef int64_t (*X264GetEncodedPtsFn)(X264LayerContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
