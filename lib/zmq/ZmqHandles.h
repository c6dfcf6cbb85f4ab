// Owning handles for CZMQ objects. Each deleter calls the matching
// *_destroy, which also nulls the caller's pointer (here a copy) and accepts
// null.
#ifndef LIB_ZMQ_HANDLES_H
#define LIB_ZMQ_HANDLES_H

#include <czmq.h>

#include <memory>

struct ZsockDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using ZsockPtr = std::unique_ptr<zsock_t, ZsockDeleter>;

struct ZmsgDeleter {
  void operator()(zmsg_t* message) const { zmsg_destroy(&message); }
};
using ZmsgPtr = std::unique_ptr<zmsg_t, ZmsgDeleter>;

struct ZframeDeleter {
  void operator()(zframe_t* frame) const { zframe_destroy(&frame); }
};
using ZframePtr = std::unique_ptr<zframe_t, ZframeDeleter>;

#endif
