// The frames of the ZeroMQ messages between the core, the router and the
// workers: their layouts, and small helpers for reading them.
//
// The core's session peers and the workers speak as REQ sockets, so every
// message of a session starts with the REQ envelope: an empty delimiter.
// The router's two ROUTER sockets put the peer's identity in front; the
// layouts below are the frames after it (what the router holds once it took
// the identity off, and what a DEALER peer sends and receives):
//   session message  core -> router -> worker: delimiter, payload, further
//                    frames (relayed as they came; the worker reads the
//                    payload only)
//   worker hello     worker -> router, first and once: delimiter, session id
//                    (further frames are ignored)
//   worker reply     worker -> router -> core: delimiter, payload
//   empty answer     router -> core: delimiter, zero-byte payload, for a
//                    request that will never be served (a worker answers an
//                    unparsable payload with a zero-byte payload too)
// A payload is one serialized TranscoderMessage (message.proto).
#ifndef PROTOCOL_FRAMES_H
#define PROTOCOL_FRAMES_H

#include <czmq.h>

#include <optional>
#include <string>
#include <vector>

#include "ZmqHandles.h"

// --- The layouts -----------------------------------------------------------

// A session message or a worker reply (the same layout): the delimiter and
// `payload`.
ZmsgPtr sessionMessage(const std::string& payload);

// The payload frame of a session message or reply, owned by `frames` (its
// cursor moves); null when `frames` is not an empty delimiter followed by
// at least one more frame. Such a message cannot be relayed: a REQ socket
// drops a message without its delimiter, and there is no payload to serve.
zframe_t* sessionPayload(zmsg_t* frames);

// A worker's hello for `sessionId`, as its REQ socket sends it.
ZmsgPtr workerHello(const std::string& sessionId);

// The session id a hello names (its second frame, whatever its bytes: the
// caller checks it against the sessions it started); nullopt when there is
// no second frame. The first frame is not inspected: only an authenticated
// worker's REQ socket reaches this, and it always sends the delimiter.
std::optional<std::string> helloSessionId(zmsg_t* frames);

// The empty answer: the delimiter and a zero-byte payload.
ZmsgPtr emptyAnswer();

// The same layouts for peers that hold frames as strings (the core client,
// the tests playing the router): built and recognised by the functions
// above, so both forms agree.
std::vector<std::string> sessionFrames(const std::string& payload);
std::optional<std::string> sessionPayload(const std::vector<std::string>& frames);

// --- Helpers ---------------------------------------------------------------

// Takes the first frame off `message`; null when it has none.
inline ZframePtr popFrame(zmsg_t* message) { return ZframePtr(zmsg_pop(message)); }

// The bytes of `frame` as a string; empty for a null frame.
std::string frameText(zframe_t* frame);

// Every frame of `message` as a string, in order (its cursor moves).
std::vector<std::string> frameTexts(zmsg_t* message);

// A message of `frames`, in order.
ZmsgPtr messageOf(const std::vector<std::string>& frames);

// Identity text for the log: printable ASCII as is, "<empty>" for nothing,
// anything else in hex ("0x..."; the socket library's generated identities
// start with a zero byte). Only the first 64 bytes are shown, followed by
// "...(<n> bytes)" when there are more.
std::string printable(const std::string& bytes);

#endif
