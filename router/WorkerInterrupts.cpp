/*
 * Blocking SIGINT and SIGTERM for the process and unblocking them in the worker thread share one
 * mask helper, so interrupts reach only that thread. The receive loop then uses a one-second
 * time-out to see a cleared flag or an interrupt.
 */
#include "WorkerInterrupts.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace workerinterrupts {

namespace {

void setInterruptMask(int how) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(how, &interrupts, nullptr);
}

}  // namespace

void blockInThisProcess() { setInterruptMask(SIG_BLOCK); }

void takeInThisThread() { setInterruptMask(SIG_UNBLOCK); }

zmsg_t* receive(zsock_t* socket, const std::atomic<bool>& running) {
  zsock_set_rcvtimeo(socket, 1000);
  while (running) {
    zmsg_t* received = zmsg_recv(socket);
    if (received != nullptr) return received;
    // A null result with EAGAIN is only the idle time-out; any other errno, or CZMQ's interrupt
    // flag, ends the wait with null.
    if (errno != EAGAIN || zsys_interrupted) return nullptr;  // interrupted wait
    // An idle second: wait on.
  }
  return nullptr;
}

}  // namespace workerinterrupts
