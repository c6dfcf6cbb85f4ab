// Signals turned into readable bytes (the self-pipe pattern): a handler
// that only writes to a pipe, so that a poll loop can wait for signals
// together with its sockets and handle them outside the handler.
#ifndef ROUTER_SIGNAL_PIPE_H
#define ROUTER_SIGNAL_PIPE_H

#include <signal.h>

#include <vector>

class SignalPipe {
 public:
  // Creates a non-blocking pipe (both ends close-on-exec) and installs, for
  // each of `signals`, a handler that marks the signal as arrived and writes
  // one byte to the pipe; both are async-signal-safe. Handlers restart
  // interrupted system calls; SIGCHLD is not raised for stopped children.
  // Whichever thread takes a signal runs the handler; threads may block
  // signals as they like, as long as one thread leaves each unblocked.
  // A signal belongs to at most one SignalPipe of the process at a time;
  // one listed twice counts once.
  // Throws std::system_error when the pipe or a handler cannot be set up,
  // and std::invalid_argument when a signal is out of range, cannot be
  // caught (SIGKILL, SIGSTOP) or already belongs to another SignalPipe;
  // nothing stays installed then.
  explicit SignalPipe(std::vector<int> signals);
  // Puts back the dispositions found at construction, waits for handlers
  // still running on other threads, then closes the pipe.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The read end: readable once a signal has arrived and until drain().
  // Owned by this object; valid for its lifetime.
  int fd() const { return readFd_; }

  // Empties the pipe and returns the signals that arrived since the last
  // drain, each once, in ascending order; empty when none did. Several
  // arrivals of one signal (or a pipe that filled up) read as one.
  std::vector<int> drain();

 private:
  // Constant after construction.
  std::vector<int> signals_;  // ascending, each once
  std::vector<struct sigaction> previous_;  // parallel to signals_
  int readFd_ = -1;
  int writeFd_ = -1;
};

#endif
