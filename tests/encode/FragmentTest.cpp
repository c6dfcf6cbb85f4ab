// Fragment collection: nal_send, the packet splitters, the start-code
// scanners and the release functions, on hand-made packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "EncodeMedia.h"
#include "NalSend.h"
#include "avenc_layer.h"

using encodetest::Bytes;
using encodetest::Mpeg1Header;
using encodetest::parseMpeg1Header;

namespace {

// Owns a fragment list built by the splitters; frees it like the FFmpeg
// release does (`owned`: each fragment is its own allocation).
struct List {
  // Starts empty (count 0, no entries), as nal_send expects before its first append.
  EncoderResultFragments fragments{0, nullptr};
  bool owned = false;
  // Owned lists (the MPEG-1 splitter's copies) go through freeFFMpegResult, which with no packet
  // frees each fragment and the array. Other lists point into a caller's buffer, so only the entry
  // array is freed.
  ~List() {
    EncodeResult result{};
    result.fragments = fragments;
    if (owned) freeFFMpegResult(&result);
    else free(fragments.entries);
  }
  // Copies fragment i out; i must be below count.
  Bytes at(int i) const {
    const FragmentEntry& e = fragments.entries[i];
    return Bytes(e.data, e.data + e.size);
  }
};

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

}  // namespace

// ---- nal_send ---------------------------------------------------------------

TEST(NalSend, FirstAppendAllocatesAndStoresPointerWithoutCopy) {
  List list;
  const Bytes data = bytes({1, 2, 3});
  // The first append allocates the entry array and keeps the caller's pointer as is, so the
  // fragment aliases data.
  nal_send(&list.fragments, data.data(), 3);
  ASSERT_NE(list.fragments.entries, nullptr);
  EXPECT_EQ(list.fragments.count, 1);
  EXPECT_EQ(list.fragments.entries[0].data, data.data());
  EXPECT_EQ(list.fragments.entries[0].size, 3);
}

TEST(NalSend, The250thAppendIsRefusedAndCountStays249) {
  List list;
  const Bytes data(10, 7);
  // 249 one-byte appends fill the list. The 250th is dropped with an error on stderr, and count
  // stays 249.
  for (int i = 0; i < 249; ++i) nal_send(&list.fragments, data.data() + (i % 10), 1);
  ASSERT_EQ(list.fragments.count, 249);
  testing::internal::CaptureStderr();
  nal_send(&list.fragments, data.data(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(list.fragments.count, 249);
  EXPECT_NE(err.find("EncoderResultFragments are full, out frame corrupted"), std::string::npos);
}

TEST(NalSend, NullListIsIgnored) {
  const Bytes data(4, 0);
  // A null list must be ignored.
  nal_send(nullptr, data.data(), 4);  // must not crash
}

// ---- start-code scanners ------------------------------------------------------

struct AvcCase {
  const char* label;
  Bytes data;
  size_t begin;     // search starts here
  size_t expected;  // index returned (data.size() for "end")
};

std::ostream& operator<<(std::ostream& os, const AvcCase& c) { return os << c.label; }

class AvcStartCode : public testing::TestWithParam<AvcCase> {};

TEST_P(AvcStartCode, FindsTheNextCodeAsFFmpegDoes) {
  const AvcCase& c = GetParam();
  const unsigned char* base = c.data.data();
  // Measures the result as an index from base, so "not found" reads as data.size().
  const unsigned char* found = ff_avc_find_startcode(base + c.begin, base + c.data.size());
  EXPECT_EQ(static_cast<size_t>(found - base), c.expected) << c.label;
}

// A four-byte code is found at its leading zero. When the search starts at 1, the zero before the
// range is left out, giving 1. A range with no code, or with a code cut off at the end, returns
// the end.
INSTANTIATE_TEST_SUITE_P(
    Table, AvcStartCode,
    testing::Values(
        AvcCase{"three-byte code at start", bytes({0, 0, 1, 0x67}), 0, 0},
        AvcCase{"four-byte code includes its leading zero", bytes({0, 0, 0, 1, 0x67}), 0, 0},
        AvcCase{"code after payload", bytes({0x65, 0x88, 0, 0, 1, 0x41}), 0, 2},
        AvcCase{"four-byte code after payload", bytes({0x65, 0x88, 0, 0, 0, 1, 0x41}), 0, 2},
        AvcCase{"leading zero before the range is not taken", bytes({0, 0, 0, 1, 0x41}), 1, 1},
        AvcCase{"no code", bytes({0x65, 0, 0, 2, 0, 0}), 0, 6},
        AvcCase{"code cut at the end", bytes({0x65, 0, 0}), 0, 3},
        AvcCase{"empty range", bytes({}), 0, 0},
        AvcCase{"skips 00 00 00 02", bytes({0, 0, 0, 2, 0, 0, 1}), 0, 4}),
    [](const testing::TestParamInfo<AvcCase>& info) { return "Case" + std::to_string(info.index); });

TEST(MpegStartCode, ReturnsPositionAfterTheCodeAndLeavesItInState) {
  const Bytes data = bytes({0x12, 0, 0, 1, 0xB3, 0x44, 0, 0, 1, 0x00, 0x10});
  const unsigned char* end = data.data() + data.size();
  // Seeding state with all ones keeps leftover bytes from forming a false 00 00 01 prefix.
  uint32_t state = 0xFFFFFFFF;
  const unsigned char* p = ff_mpeg_find_startcode(data.data(), end, &state);
  // The first code 00 00 01 B3 ends at index 4, so the call returns 5 with state 0x1B3. The second
  // ends at 9, giving 10 and 0x100. A third search returns end, with no 0x000001xx in state.
  EXPECT_EQ(p - data.data(), 5);
  EXPECT_EQ(state, 0x1B3u);
  state = 0xFFFFFFFF;
  p = ff_mpeg_find_startcode(p, end, &state);
  EXPECT_EQ(p - data.data(), 10);
  EXPECT_EQ(state, 0x100u);
  state = 0xFFFFFFFF;
  p = ff_mpeg_find_startcode(p, end, &state);
  EXPECT_EQ(p, end);
  EXPECT_NE(state & 0xFFFFFF00u, 0x100u);
}

TEST(MpegStartCode, CodeSplitOverTwoCallsIsFoundThroughTheState) {
  const Bytes data = bytes({0x55, 0, 0, 1, 0xB8, 0x99});
  uint32_t state = 0xFFFFFFFF;
  const unsigned char* mid = data.data() + 3;
  // The first call stops at index 3 with 00 00 01 held in state. The second call, starting at B8,
  // completes the code from state and returns 5.
  EXPECT_EQ(ff_mpeg_find_startcode(data.data(), mid, &state), mid);
  const unsigned char* p = ff_mpeg_find_startcode(mid, data.data() + data.size(), &state);
  EXPECT_EQ(p - data.data(), 5);
  EXPECT_EQ(state, 0x1B8u);
}

// ---- H.264 split ----------------------------------------------------------------

TEST(H264Split, SpecExampleGivesThreeNalUnitsWithoutStartCodes) {
  // A four-byte code and then two three-byte codes give SPS, PPS and IDR units, with the codes
  // stripped.
  const Bytes packet =
      bytes({0, 0, 0, 1, 0x67, 0x42, 0x11, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
  List list;
  collectH264Nals(&list.fragments, packet.data(), static_cast<int>(packet.size()));
  ASSERT_EQ(list.fragments.count, 3);
  EXPECT_EQ(list.at(0), bytes({0x67, 0x42, 0x11}));
  EXPECT_EQ(list.at(1), bytes({0x68, 0xCE}));
  EXPECT_EQ(list.at(2), bytes({0x65, 0x88, 0x84, 0x21}));
  // Fragments point into the packet.
  EXPECT_EQ(list.fragments.entries[0].data, packet.data() + 4);
}

TEST(H264Split, EmptyNalBetweenTwoStartCodesIsNotAFragment) {
  // Two start codes back to back leave a zero-length unit, which is skipped, so there is one
  // fragment.
  const Bytes packet = bytes({0, 0, 1, 0, 0, 1, 0x65, 0x11});
  List list;
  collectH264Nals(&list.fragments, packet.data(), static_cast<int>(packet.size()));
  ASSERT_EQ(list.fragments.count, 1);
  EXPECT_EQ(list.at(0), bytes({0x65, 0x11}));
}

TEST(H264Split, TrailingZerosAfterAStartCodeDoNotReadPastThePacket) {
  // Under ASan a read past `end` would stop the test.
  Bytes storage = bytes({0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0, 0, 0});
  List list;
  collectH264Nals(&list.fragments, storage.data(), static_cast<int>(storage.size()));
  ASSERT_GE(list.fragments.count, 1);
  EXPECT_EQ(list.at(0), bytes({0x41, 0x9A}));
}

TEST(H264Split, PacketWithoutStartCodeGivesNothing) {
  // Bytes before the first start code are not a NAL unit, so a packet with no start code gives
  // zero fragments.
  const Bytes packet = bytes({0x65, 0x88, 0x84});
  List list;
  collectH264Nals(&list.fragments, packet.data(), static_cast<int>(packet.size()));
  EXPECT_EQ(list.fragments.count, 0);
}

// ---- VP8 split ------------------------------------------------------------------

struct PieceCase {
  int packetSize;
  int payloadPreference;  // the open record's sliceSize
  std::vector<int> expected;
};

std::ostream& operator<<(std::ostream& os, const PieceCase& c) {
  return os << c.packetSize << " bytes, preference " << c.payloadPreference;
}

class Vp8Pieces : public testing::TestWithParam<PieceCase> {};

TEST_P(Vp8Pieces, CutsIntoConsecutivePiecesOfAtMostTheLimit) {
  const PieceCase& c = GetParam();
  Bytes packet(static_cast<size_t>(c.packetSize));
  // The i * 7 fill makes positions distinguishable. Each piece must start exactly where the
  // previous one ended.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  List list;
  collectPieces(&list.fragments, packet.data(), c.packetSize, vp8PieceSize(c.payloadPreference));
  ASSERT_EQ(list.fragments.count, static_cast<int>(c.expected.size()));
  const unsigned char* expectAt = packet.data();
  for (int i = 0; i < list.fragments.count; ++i) {
    EXPECT_EQ(list.fragments.entries[i].size, c.expected[static_cast<size_t>(i)]);
    EXPECT_EQ(list.fragments.entries[i].data, expectAt);
    expectAt += list.fragments.entries[i].size;
  }
}

// At the default of 1430, 3000 bytes give 1430 + 1430 + 140, and preference 1000 on 2500 bytes
// gives 1000 + 1000 + 500. Preferences 5000 and -5 also give 1430. A one-byte packet is one piece.
INSTANTIATE_TEST_SUITE_P(Table, Vp8Pieces,
                         testing::Values(PieceCase{3000, 0, {1430, 1430, 140}},
                                         PieceCase{1430, 0, {1430}},
                                         PieceCase{1431, 0, {1430, 1}},
                                         PieceCase{2500, 1000, {1000, 1000, 500}},
                                         PieceCase{3000, 1430, {1430, 1430, 140}},
                                         PieceCase{3000, 5000, {1430, 1430, 140}},
                                         PieceCase{3000, -5, {1430, 1430, 140}},
                                         PieceCase{1, 0, {1}}));

// ---- MPEG-1 video (RFC 2250) ---------------------------------------------------

namespace {

// A synthetic MPEG-1 picture: optional sequence and GOP headers, a picture
// header with the given temporal reference and type, then `slices` slices of
// `sliceBytes` bytes each (payload free of start codes).
Bytes mpeg1Picture(bool withSequence, int temporalReference, int type, int slices,
                   int sliceBytes) {
  Bytes out;
  // Sequence (B3) and GOP (B8) headers, whose start codes set the RFC 2250 S bit.
  if (withSequence) {
    out.insert(out.end(), {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
    out.insert(out.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});
  }
  out.insert(out.end(), {0, 0, 1, 0x00});
  // The 10-bit temporal reference puts its top 8 bits in one byte and its low 2 bits at the top of
  // the next, followed by the 3-bit picture type. For example, TR 37 gives 0x09, then (1 << 6) |
  // (type << 3).
  out.push_back(static_cast<uint8_t>(temporalReference >> 2));
  out.push_back(static_cast<uint8_t>(((temporalReference & 3) << 6) | ((type & 7) << 3)));
  out.insert(out.end(), {0xFF, 0xF8});
  for (int s = 0; s < slices; ++s) {
    // Slice codes cycle within 0x01-0xAF. Each slice is sliceBytes long including its 4-byte code,
    // and the payload bytes 0x10-0x6F contain no zero, so no false start code appears.
    out.insert(out.end(), {0, 0, 1, static_cast<uint8_t>(1 + s % 0xAF)});
    for (int i = 0; i < sliceBytes - 4; ++i) out.push_back(static_cast<uint8_t>(0x10 + (i % 0x60)));
  }
  return out;
}

bool startsWithStartCode(const uint8_t* p, size_t n) {
  return n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

bool containsCode(const uint8_t* p, size_t n, uint8_t code) {
  // The bound i + 3 < n keeps the four-byte read inside the buffer.
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == code) return true;
  }
  return false;
}

}  // namespace

TEST(Mpeg1Packets, PacketOf1000BytesIsOneFragmentWithBeginAndEnd) {
  // The 8-byte picture header plus one 992-byte slice make exactly 1000 bytes. The fragment is
  // 1004 bytes with the 4-byte RFC 2250 header in front, and holding the whole picture, it has
  // both begin and end set.
  const Bytes packet = mpeg1Picture(false, 5, 2, 1, 1000 - 8);
  ASSERT_EQ(packet.size(), 1000u);
  List list;
  list.owned = true;
  collectMpeg1Packets(&list.fragments, packet.data(), 1000, nullptr);
  ASSERT_EQ(list.fragments.count, 1);
  const Bytes f = list.at(0);
  ASSERT_EQ(f.size(), 1004u);
  const Mpeg1Header h = parseMpeg1Header(f.data());
  EXPECT_EQ(h.b, 1);
  EXPECT_EQ(h.e, 1);
  EXPECT_EQ(0, std::memcmp(f.data() + 4, packet.data(), 1000));
  // Fragments are copies, not pointers into the packet.
  EXPECT_NE(list.fragments.entries[0].data, packet.data());
}

TEST(Mpeg1Packets, SingleFragmentCarriesThePictureTypeAndTemporalReference) {
  // A packet that fits one fragment is never scanned for start codes while
  // cutting; its header must still describe its picture (an I picture with
  // sequence header here, not the P / TR 0 / S 0 of an unscanned packet).
  const Bytes packet = mpeg1Picture(true, 37, 1, 3, 100);
  List list;
  list.owned = true;
  collectMpeg1Packets(&list.fragments, packet.data(), static_cast<int>(packet.size()), nullptr);
  ASSERT_EQ(list.fragments.count, 1);
  const Mpeg1Header h = parseMpeg1Header(list.fragments.entries[0].data);
  EXPECT_EQ(h.tr, 37);
  EXPECT_EQ(h.p, 1);
  EXPECT_EQ(h.s, 1);
}

struct Mpeg1Case {
  const char* label;
  bool sequence;
  int tr;
  int type;
  int slices;
  int sliceBytes;
};

std::ostream& operator<<(std::ostream& os, const Mpeg1Case& c) { return os << c.label; }

class Mpeg1Cutting : public testing::TestWithParam<Mpeg1Case> {};

// An independent reading of every fragment: size limit, payload order, and
// the header bits against what the payload holds.
TEST_P(Mpeg1Cutting, FragmentsFollowTheStream) {
  const Mpeg1Case& c = GetParam();
  const Bytes packet = mpeg1Picture(c.sequence, c.tr, c.type, c.slices, c.sliceBytes);
  List list;
  // Owned, because MPEG-1 fragments are copies with a header in front.
  list.owned = true;
  collectMpeg1Packets(&list.fragments, packet.data(), static_cast<int>(packet.size()), nullptr);
  ASSERT_GT(list.fragments.count, 0) << c.label;

  Bytes rebuilt;
  for (int i = 0; i < list.fragments.count; ++i) {
    const Bytes f = list.at(i);
    SCOPED_TRACE(std::string(c.label) + ", fragment " + std::to_string(i));
    ASSERT_GT(f.size(), 4u);
    // No fragment may exceed 1430 bytes, header included.
    EXPECT_LE(f.size(), 1430u);
    const Mpeg1Header h = parseMpeg1Header(f.data());
    const uint8_t* payload = f.data() + 4;
    const size_t n = f.size() - 4;
    EXPECT_EQ(h.mbz, 0);
    EXPECT_EQ(h.tr, c.tr);
    EXPECT_EQ(h.p, c.type);
    // S must be 1 exactly when the payload holds a sequence or GOP header code. B must be 1 when
    // the payload begins with a start code.
    EXPECT_EQ(h.s, (containsCode(payload, n, 0xB3) || containsCode(payload, n, 0xB8)) ? 1 : 0);
    EXPECT_EQ(h.b, startsWithStartCode(payload, n) ? 1 : 0);
    const bool last = i + 1 == list.fragments.count;
    // E set on a fragment other than the last requires the next payload to begin with a start
    // code. The last fragment must always have E.
    if (h.e == 1 && !last) {
      const Bytes next = list.at(i + 1);
      EXPECT_TRUE(startsWithStartCode(next.data() + 4, next.size() - 4));
    }
    if (last) {
      EXPECT_EQ(h.e, 1);
    }
    rebuilt.insert(rebuilt.end(), payload, payload + n);
  }
  // Joining the payloads without their headers must give back the packet byte for byte.
  EXPECT_EQ(rebuilt, packet);
}

// The last case is 8 header bytes plus a 1419-byte slice, 1427 bytes in all. With the 4-byte
// header that is 1431, one over 1430, so it needs two fragments.
INSTANTIATE_TEST_SUITE_P(
    Table, Mpeg1Cutting,
    testing::Values(Mpeg1Case{"small slices", true, 0, 1, 40, 300},
                    Mpeg1Case{"slices of one fragment", false, 3, 2, 10, 1200},
                    Mpeg1Case{"slices larger than a fragment", false, 1023, 2, 3, 5000},
                    Mpeg1Case{"mixed", true, 12, 1, 25, 700},
                    Mpeg1Case{"one byte over a fragment", false, 7, 3, 1, 1427 - 8}),
    [](const testing::TestParamInfo<Mpeg1Case>& info) { return "Case" + std::to_string(info.index); });

TEST(Mpeg1Packets, PictureHeaderCutShortDoesNotReadPastThePacket) {
  // The picture start code has only one header byte after it, so TR and type must not be read past
  // the end. 5 bytes plus the 4-byte header give one 9-byte fragment.
  const Bytes packet = bytes({0, 0, 1, 0x00, 0x12});  // picture code, one byte left
  List list;
  list.owned = true;
  collectMpeg1Packets(&list.fragments, packet.data(), static_cast<int>(packet.size()), nullptr);
  ASSERT_EQ(list.fragments.count, 1);
  EXPECT_EQ(list.fragments.entries[0].size, 9);
}

// ---- release functions -----------------------------------------------------------
// Under ASan these also prove that nothing leaks and nothing is freed twice.

TEST(Release, FFmpegResultWithPacketFreesPacketAndEntries) {
  // Two fragments point into one 100-byte packet. Release must free the packet once and null it,
  // and free the entry array, without freeing the fragments on their own.
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(av_new_packet(packet, 100), 0);
  EncodeResult result{};
  nal_send(&result.fragments, packet->data, 50);
  nal_send(&result.fragments, packet->data + 50, 50);
  result.packet = packet;
  result.release = freeFFMpegResult;
  result.release(&result);
  EXPECT_EQ(result.packet, nullptr);
  EXPECT_EQ(result.fragments.entries, nullptr);
}

TEST(Release, FFmpegResultWithoutPacketFreesEachFragment) {
  EncodeResult result{};
  for (int i = 0; i < 3; ++i) {
    // With no packet, each fragment is its own malloc and is freed one by one.
    nal_send(&result.fragments, static_cast<unsigned char*>(malloc(16)), 16);
  }
  freeFFMpegResult(&result);
  EXPECT_EQ(result.fragments.entries, nullptr);
}

TEST(Release, FFmpegResultWithPacketButNoFragments) {
  // A packet with an empty list: only the packet is freed and nulled.
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(av_new_packet(packet, 10), 0);
  EncodeResult result{};
  result.packet = packet;
  freeFFMpegResult(&result);
  EXPECT_EQ(result.packet, nullptr);
}

TEST(Release, OpenH264ResultFreesOnlyTheEntryArray) {
  // The fragments point into static storage, so only the malloc'd entry array may be freed.
  static unsigned char backEndBytes[32];
  EncodeResult result{};
  result.fragments.entries = static_cast<FragmentEntry*>(malloc(sizeof(FragmentEntry) * 2));
  result.fragments.entries[0] = FragmentEntry{16, backEndBytes};
  result.fragments.entries[1] = FragmentEntry{16, backEndBytes + 16};
  result.fragments.count = 2;
  freeOpenH264Result(&result);
  EXPECT_EQ(result.fragments.entries, nullptr);
}

TEST(Release, GpuResultFreesTheOneBlock) {
  EncodeResult result{};
  // The data and the entry array share one malloc'd block, with the entries at offset 32, held in
  // packet. freeData frees that block once and clears packet.
  auto* block = static_cast<unsigned char*>(malloc(64));
  auto* entries = reinterpret_cast<FragmentEntry*>(block + 32);
  entries[0] = FragmentEntry{32, block};
  result.fragments = EncoderResultFragments{1, entries};
  result.packet = block;
  freeData(&result);
  EXPECT_EQ(result.packet, nullptr);
  freeData(&result);  // nothing left: a second call frees nothing
}

TEST(Release, NullResultIsIgnored) {
  // Each release function must accept a null result.
  freeFFMpegResult(nullptr);
  freeOpenH264Result(nullptr);
  freeData(nullptr);
}
