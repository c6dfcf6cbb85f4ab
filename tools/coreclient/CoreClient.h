// Core client: the media server's side of the transcoder's wire protocol.
// It starts a router (or attaches to one), creates each session's
// shared-memory area, probes the router with PING, and drives decode and
// encode sessions, each through its own socket whose identity is the
// session id. Used by the coreclient program, the end-to-end tests and the
// benchmarks.
//
// One header per module; this one gathers them for the callers that use
// several, with the protocol's request builders (protocol::make*) and
// message frames.
#ifndef TOOLS_CORECLIENT_CORE_CLIENT_H
#define TOOLS_CORECLIENT_CORE_CLIENT_H

#include "ControlPeer.h"
#include "CreatedArea.h"
#include "Frames.h"
#include "LatencyRecorder.h"
#include "Requests.h"
#include "RouterProcess.h"
#include "SessionPeer.h"
#include "SocketFrames.h"

#endif
