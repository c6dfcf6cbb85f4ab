// The shared-memory area a codec is constructed over, in either of its two
// forms, so that every codec has one constructor for the worker and the host
// bridges alike (both conversions are implicit on purpose):
// - worker form, from std::shared_ptr<ShmArea>: the session's mapping, shared
//   with the session's other codec; it lives while any holder does. A null
//   pointer means no area.
// - host form, from void* (nullptr included): a media::kShmAreaSize-byte
//   mapping, or null, that the codec then owns and unmaps.
// A literal nullptr picks the host form (the pointer conversion is the only
// one allowed); both forms give a codec without an area.
#ifndef CODEC_CODEC_AREA_H
#define CODEC_CODEC_AREA_H

#include <memory>
#include <utility>

class ShmArea;

struct CodecArea {
  CodecArea(std::shared_ptr<ShmArea> area) : shared(std::move(area)) {}  // NOLINT: implicit
  CodecArea(void* area) : owned(static_cast<unsigned char*>(area)) {}    // NOLINT: implicit

  std::shared_ptr<ShmArea> shared;  // worker form, else null
  unsigned char* owned = nullptr;   // host form, else null
};

#endif
