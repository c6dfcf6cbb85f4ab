// Signals through the self-pipe: arrival, draining, ownership and the
// handlers put back afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SignalPipe.h"

namespace {

// The signal itself may interrupt the poll (poll is never restarted).
bool readable(int fd, int timeoutMs) {
  pollfd item{fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&item, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready == 1 && (item.revents & POLLIN);
}

volatile sig_atomic_t g_previousHandlerRan = 0;
extern "C" void previousHandler(int) { g_previousHandlerRan = 1; }

}  // namespace

TEST(SignalPipe, SignalsArriveAsReadableBytesAndDrainOnceEach) {
  SignalPipe pipe({SIGUSR1, SIGUSR2, SIGCHLD});
  EXPECT_FALSE(readable(pipe.fd(), 0));
  EXPECT_TRUE(pipe.drain().empty());

  raise(SIGUSR2);
  raise(SIGUSR1);
  raise(SIGUSR1);
  ASSERT_TRUE(readable(pipe.fd(), 1000));
  EXPECT_EQ((std::vector<int>{SIGUSR1, SIGUSR2}), pipe.drain());
  EXPECT_FALSE(readable(pipe.fd(), 0));
  EXPECT_TRUE(pipe.drain().empty());

  // An ended child, from another thread's point of view as in a loop.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_TRUE(readable(pipe.fd(), 5000));
  EXPECT_EQ(std::vector<int>{SIGCHLD}, pipe.drain());
  waitpid(child, nullptr, 0);
}

TEST(SignalPipe, ManyArrivalsFromAnotherThreadAreNotLost) {
  SignalPipe pipe({SIGUSR1});
  // More bytes than a pipe holds: the arrival still reads once.
  std::thread sender([] {
    for (int i = 0; i < 70000; ++i) kill(getpid(), SIGUSR1);
  });
  sender.join();
  ASSERT_TRUE(readable(pipe.fd(), 1000));
  EXPECT_EQ(std::vector<int>{SIGUSR1}, pipe.drain());
}

TEST(SignalPipe, PreviousHandlersComeBack) {
  struct sigaction previous {};
  previous.sa_handler = previousHandler;
  sigemptyset(&previous.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &previous, &saved));
  {
    SignalPipe pipe({SIGUSR1});
    raise(SIGUSR1);
    EXPECT_EQ(0, g_previousHandlerRan);
    EXPECT_EQ(std::vector<int>{SIGUSR1}, pipe.drain());
  }
  raise(SIGUSR1);
  EXPECT_EQ(1, g_previousHandlerRan);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(SignalPipe, ASignalBelongsToOnePipeAtATime) {
  auto first = std::make_unique<SignalPipe>(std::vector<int>{SIGUSR1});
  EXPECT_THROW(SignalPipe({SIGUSR2, SIGUSR1}), std::invalid_argument);
  // The refused pipe left nothing behind: SIGUSR2 is free, SIGUSR1 still
  // reaches the first one.
  { SignalPipe second({SIGUSR2}); }
  raise(SIGUSR1);
  EXPECT_EQ(std::vector<int>{SIGUSR1}, first->drain());
  first.reset();
  SignalPipe again({SIGUSR1, SIGUSR1});
  raise(SIGUSR1);
  EXPECT_EQ(std::vector<int>{SIGUSR1}, again.drain());
}

TEST(SignalPipe, SignalsThatCannotBeCaughtAreRefused) {
  EXPECT_THROW(SignalPipe({SIGKILL}), std::invalid_argument);
  EXPECT_THROW(SignalPipe({SIGSTOP}), std::invalid_argument);
  EXPECT_THROW(SignalPipe({0}), std::invalid_argument);
  EXPECT_THROW(SignalPipe({NSIG}), std::invalid_argument);
}
