// How the worker notices SIGINT and SIGTERM, in one place: the process blocks
// them before it starts any thread, the worker thread alone takes them, and
// its receive wakes once a second so that an interrupt that arrived between
// two receives is seen too (CZMQ's handler sets zsys_interrupted).
#ifndef ROUTER_WORKER_INTERRUPTS_H
#define ROUTER_WORKER_INTERRUPTS_H

#include <czmq.h>

#include <atomic>

namespace workerinterrupts {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards (the messaging library's threads included). Called by
// main before the worker is built.
void blockInThisProcess();

// Unblocks them again in the calling thread: the worker thread calls it first
// thing, so that interrupts land there and break its blocking waits.
void takeInThisThread();

// Receives on `socket` in the worker thread until a message arrives (returned,
// owned by the caller), an interrupt ends the wait or `running` is cleared
// (seen within a second); null in the last two cases. Sets the socket's
// one-second receive time-out.
zmsg_t* receive(zsock_t* socket, const std::atomic<bool>& running);

}  // namespace workerinterrupts

#endif
