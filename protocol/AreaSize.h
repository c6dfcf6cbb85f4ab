// Sizes of a session's shared-memory area, which the core creates and the
// worker maps: part of the wire, since requests name bytes in it by offset.
#ifndef PROTOCOL_AREA_SIZE_H
#define PROTOCOL_AREA_SIZE_H

#include <cstdint>

namespace media {

// Bytes of a session's shared-memory area. The core creates the area with
// this size; a shorter file is refused (touching a mapping past the end of
// its file raises SIGBUS). An extension: the core may make it larger (for
// pictures above some 3.3 megapixels), and the worker maps the size the
// file has, up to kMaxShmAreaSize.
constexpr int64_t kShmAreaSize = 5000000;

// The most of an area a worker maps: offsets and sizes on the wire are 32
// bits, so bytes beyond can never be named.
constexpr int64_t kMaxShmAreaSize = 2147483647;

}  // namespace media

#endif
