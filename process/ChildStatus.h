// How a child process ended, in words for the router log.
#ifndef ROUTER_CHILD_STATUS_H
#define ROUTER_CHILD_STATUS_H

#include <string>

// `status` as waitpid(2) filled it in, for a child that ended:
// "exited with status 3", "killed by signal 9 (Killed)", with
// " (its memory limit was reached)" after sandbox::kMemoryLimitExitStatus,
// ", core dumped" added when the kernel wrote one. Anything else (a stopped
// or continued child) reads "changed state (status 0x...)".
std::string describeChildEnd(int status);

// True when the child exited with status 0.
bool endedCleanly(int status);

#endif
