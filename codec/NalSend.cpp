#include "NalSend.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
}

#include "annexb.h"
#include "avenc_layer.h"
#include "slogger.h"

void nal_send(EncoderResultFragments* list, const unsigned char* data, int size) {
  if (list == nullptr) return;
  if (list->entries == nullptr) {
    list->entries = static_cast<FragmentEntry*>(calloc(kFragmentCapacity, sizeof(FragmentEntry)));
    if (list->entries == nullptr) {
      slogger_log(nullptr, SLOG_ERROR, "Can not allocate memory for EncoderResultFragments\n");
      return;
    }
  }
  if (list->count >= kFragmentMaxStored) {
    slogger_log(nullptr, SLOG_ERROR, "EncoderResultFragments are full, out frame corrupted\n");
    return;
  }
  list->entries[list->count].size = size;
  list->entries[list->count].data = const_cast<unsigned char*>(data);
  list->count += 1;
}

void collectH264Nals(EncoderResultFragments* list, const unsigned char* data, int size) {
  if (data == nullptr || size <= 0) return;
  annexb::forEachUnit(data, static_cast<size_t>(size), [list](const uint8_t* unit, size_t n) {
    nal_send(list, unit, static_cast<int>(n));
    return true;
  });
}

int vp8PieceSize(int rtpPayloadSize) {
  constexpr int kDefault = 1430;
  return (rtpPayloadSize > 0 && rtpPayloadSize < kDefault) ? rtpPayloadSize : kDefault;
}

void collectPieces(EncoderResultFragments* list, const unsigned char* data, int size,
                   int maxPiece) {
  if (data == nullptr || size <= 0 || maxPiece <= 0) return;
  for (int done = 0; done < size;) {
    const int piece = size - done < maxPiece ? size - done : maxPiece;
    nal_send(list, data + done, piece);
    done += piece;
  }
}

namespace {

constexpr uint32_t kPictureStartCode = 0x100;
constexpr uint32_t kSequenceHeaderCode = 0x1B3;
constexpr uint32_t kGroupStartCode = 0x1B8;

bool isStartCode(uint32_t state) { return (state & 0xFFFFFF00u) == 0x100u; }

// Picture coding type and temporal reference of the first picture header in
// [data, end). Returns false when there is none (or it is cut short).
bool findPictureHeader(const unsigned char* data, const unsigned char* end, int* type, int* tr) {
  const unsigned char* p = data;
  while (p < end) {
    uint32_t state = 0xFFFFFFFFu;
    p = ff_mpeg_find_startcode(p, end, &state);
    if (!isStartCode(state)) return false;
    if (state == kPictureStartCode) {
      if (end - p < 2) return false;
      *tr = (p[0] << 2) | (p[1] >> 6);
      *type = (p[1] >> 3) & 7;
      return true;
    }
  }
  return false;
}

// True when a sequence header or a group of pictures begins in [data, end).
bool beginsSequence(const unsigned char* data, const unsigned char* end) {
  const unsigned char* p = data;
  while (p < end) {
    uint32_t state = 0xFFFFFFFFu;
    p = ff_mpeg_find_startcode(p, end, &state);
    if (!isStartCode(state)) return false;
    if (state == kSequenceHeaderCode || state == kGroupStartCode) return true;
  }
  return false;
}

}  // namespace

void collectMpeg1Packets(EncoderResultFragments* list, const unsigned char* data, int size,
                         void* logSlot) {
  constexpr int kMaxFragment = 1430;  // header included
  constexpr int kHeader = 4;
  if (data == nullptr || size <= 0) return;

  // One packet holds one picture: its type (P) and temporal reference (TR) go
  // into every fragment's header, also when the picture header is not among
  // the start codes looked at while cutting (a packet that fits one fragment
  // is not scanned at all).
  int pictureType = 2;
  int temporalReference = 0;
  findPictureHeader(data, data + size, &pictureType, &temporalReference);

  int beginOfSlice = 1;  // B: the fragment starts at a start code
  int endOfSlice = 0;    // E: the fragment ends where a slice ends
  const unsigned char* cursor = data;
  int remaining = size;
  while (remaining > 0) {
    int len = kMaxFragment - kHeader;
    if (len >= remaining) {
      len = remaining;
      endOfSlice = 1;
    } else {
      // Cut before a start code when one lies close enough, so the next
      // fragment begins a slice.
      const unsigned char* scan = cursor;
      const unsigned char* limit = cursor + remaining;
      for (;;) {
        uint32_t state = 0xFFFFFFFFu;
        const unsigned char* next = ff_mpeg_find_startcode(scan, limit, &state);
        if (!isStartCode(state)) break;
        slogger_log(logSlot, SLOG_TRACE, "MPV new startcode found\n");
        if (state == kGroupStartCode) {
          slogger_log(logSlot, SLOG_TRACE, "MPV startcode equals 0x1b8, begin_of_sequence\n");
        }
        const int pos = static_cast<int>(next - cursor) - 4;  // where this code begins
        if (pos > len) {
          // Beyond this fragment: end it where the previous start code began.
          if ((scan - cursor) > 4 && (next - scan) < kMaxFragment) {
            len = static_cast<int>(scan - cursor) - 4;
            endOfSlice = 1;
          }
          break;
        }
        if (beginOfSlice == 0) {
          if (pos > 0) {
            endOfSlice = 1;
            len = pos;
            break;
          }
          // The cut before this fragment fell exactly on a start code: the
          // fragment does begin a slice after all (and is never left empty).
          beginOfSlice = 1;
        }
        scan = next;
      }
    }

    const int sequence = beginsSequence(cursor, cursor + len) ? 1 : 0;
    const uint32_t word = (static_cast<uint32_t>(temporalReference & 0x3FF) << 16) |
                          (static_cast<uint32_t>(sequence) << 13) |
                          (static_cast<uint32_t>(beginOfSlice) << 12) |
                          (static_cast<uint32_t>(endOfSlice) << 11) |
                          (static_cast<uint32_t>(pictureType & 7) << 8);
    auto* buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + kHeader));
    if (buffer == nullptr) {
      slogger_log(logSlot, SLOG_ERROR, "Can not allocate an MPEG-1 video packet\n");
      return;
    }
    buffer[0] = static_cast<unsigned char>(word >> 24);
    buffer[1] = static_cast<unsigned char>(word >> 16);
    buffer[2] = static_cast<unsigned char>(word >> 8);
    buffer[3] = static_cast<unsigned char>(word);
    std::memcpy(buffer + kHeader, cursor, static_cast<size_t>(len));
    const int before = list->count;
    nal_send(list, buffer, len + kHeader);
    if (list->count == before) {
      free(buffer);  // refused: the list does not own it
      return;
    }
    cursor += len;
    remaining -= len;
    beginOfSlice = endOfSlice;
    endOfSlice = 0;
  }
}

void freeFFMpegResult(EncodeResult* result) {
  if (result == nullptr) return;
  EncoderResultFragments& list = result->fragments;
  if (result->packet != nullptr) {
    AVPacket* packet = static_cast<AVPacket*>(result->packet);
    av_packet_free(&packet);
    result->packet = nullptr;
  } else if (list.entries != nullptr) {
    for (int i = 0; i < list.count; ++i) {
      free(list.entries[i].data);
      list.entries[i].data = nullptr;
    }
  }
  // Freed whenever it exists: an array allocated for a frame that ended up
  // with no fragment must not leak either.
  free(list.entries);
  list.entries = nullptr;
  list.count = 0;
}

void freeOpenH264Result(EncodeResult* result) {
  if (result == nullptr) return;
  EncoderResultFragments& list = result->fragments;
  free(list.entries);
  list.entries = nullptr;
  list.count = 0;
}

void freeData(EncodeResult* result) {
  if (result == nullptr) return;
  if (result->packet != nullptr) {
    free(result->packet);
    result->packet = nullptr;
    // The entry array lay in the same block.
    result->fragments.entries = nullptr;
    result->fragments.count = 0;
  }
}
