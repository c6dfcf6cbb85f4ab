// What the recording stand-in for libx264enc_layer saw: one entry per call of
// a layer function, in call order. The test reads it through
// x264_standin_calls() of the loaded stand-in.
#ifndef TESTS_ENCODE_X264_STANDIN_RECORDING_H
#define TESTS_ENCODE_X264_STANDIN_RECORDING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct X264StandinCall {
  char name[40];               // the layer function, e.g. "_x264_fillBuffer"
  const unsigned char* data;   // _x264_fillBuffer: the picture pointer
  int offset, width, height;   // _x264_fillBuffer, _x264_setVideoResolutions
  int64_t pts;                 // _x264_fillBuffer
  int lockHeld;                // 1 when another thread could not take the family mutex
} X264StandinCall;

// Knobs, read from the open record's host parameters:
//   hostParam1 == 1: _x264_getConfigResolution reports a 0 x 0 configured
//                    size, which no scaling picture can be allocated for
//   hostParam2 == 1: _x264_encode_internal fails
// The encoded pts is the last picture's pts + kX264StandinPtsShift.
enum { kX264StandinPtsShift = 1000 };

typedef const X264StandinCall* (*X264StandinCallsFn)(int* count);
typedef void (*X264StandinResetFn)(void);

#ifdef __cplusplus
}
#endif

#endif
