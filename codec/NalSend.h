// Fragment lists and the release functions that encoders store in
// EncodeResult::release.
#ifndef CODEC_NAL_SEND_H
#define CODEC_NAL_SEND_H

#include "CodecRecords.h"

// Appends one fragment that points at `data` (no copy). The first append
// allocates room for kFragmentCapacity entries; at most kFragmentMaxStored are
// ever stored: a further fragment is dropped with an error line, and so is any
// fragment when the entry array cannot be allocated.
void nal_send(EncoderResultFragments* list, const unsigned char* data, int size);

// Packet splitters of the FFmpeg encoder. Each appends with nal_send.

// H.264 Annex B: one fragment per NAL unit, start code and trailing zeros
// removed (annexb::forEachUnit); fragments point into `data`. Empty NAL units
// (two start codes in a row) are skipped.
void collectH264Nals(EncoderResultFragments* list, const unsigned char* data, int size);

// Consecutive pieces of at most `maxPiece` bytes pointing into `data` (VP8).
void collectPieces(EncoderResultFragments* list, const unsigned char* data, int size,
                   int maxPiece);

// Largest VP8 piece: 1430 bytes, or the preferred RTP payload size
// when that is above 0 and below 1430.
int vp8PieceSize(int rtpPayloadSize);

// MPEG-1 video as RTP payloads with the 4-byte video-specific header of
// RFC 2250: each fragment is a new malloc'd buffer of at most 1430 bytes,
// header included, that the release function frees. Fragments end where a
// slice begins whenever that is possible. `logSlot` receives trace lines
// (may be null).
void collectMpeg1Packets(EncoderResultFragments* list, const unsigned char* data, int size,
                         void* logSlot);

// FFmpeg results. With result->packet set: frees the AVPacket (fragments point
// into it) and the entry array. Without it: frees each fragment's bytes (they
// were allocated one by one with malloc) and the entry array.
void freeFFMpegResult(EncodeResult* result);

// OpenH264 results: frees the entry array; the bytes belong to the back end.
void freeOpenH264Result(EncodeResult* result);

// GPU results: frees the block in result->packet when it is set. The back end
// keeps every fragment, and the entry array after them, in that one block.
void freeData(EncodeResult* result);

#endif
