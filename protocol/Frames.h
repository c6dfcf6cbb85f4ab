// Small helpers for the router's message frames.
#ifndef PROTOCOL_FRAMES_H
#define PROTOCOL_FRAMES_H

#include <czmq.h>

#include <string>

#include "ZmqHandles.h"

// Takes the first frame off `message`; null when it has none.
inline ZframePtr popFrame(zmsg_t* message) { return ZframePtr(zmsg_pop(message)); }

// The bytes of `frame` as a string; empty for a null frame.
std::string frameText(zframe_t* frame);

// Identity text for the log: printable ASCII as is, "<empty>" for nothing,
// anything else in hex ("0x..."; the socket library's generated identities
// start with a zero byte). Only the first 64 bytes are shown, followed by
// "...(<n> bytes)" when there are more.
std::string printable(const std::string& bytes);

#endif
