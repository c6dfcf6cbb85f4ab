// One sample of one process from the Linux process table, as the router's
// status thread takes it for itself and for every worker it started.
#ifndef ROUTER_PROC_INFO_H
#define ROUTER_PROC_INFO_H

#include <cstdint>
#include <string>

namespace util {

// Fields in the order of the stat file (proc(5)); `uid` and `gid` come from
// the owner of the stat file, `cpu` is computed. Every integer is 32 bits:
// a wider value keeps only its low 32 bits. Callers zero-fill a sample
// before handing it to get_proc_info.
struct procinfo {
  int32_t pid;        // -1 when the stat file could not be opened or read
  char comm[256];     // command name without its parentheses, zero-terminated
  char state;         // scheduling state letter
  int32_t uid;        // -1 when the stat file's status cannot be read
  int32_t gid;        // -1 likewise
  int32_t ppid;
  int32_t pgrp;
  int32_t session;
  int32_t tty_nr;
  int32_t tpgid;
  uint32_t flags;
  uint32_t minflt;
  uint32_t cminflt;
  uint32_t majflt;
  uint32_t cmajflt;
  int32_t utime;      // clock ticks
  int32_t stime;
  int32_t cutime;
  int32_t cstime;
  int32_t priority;
  int32_t nice;
  uint32_t num_threads;
  uint32_t itrealvalue;
  int32_t starttime;  // clock ticks after boot
  uint32_t vsize;     // bytes
  uint32_t rss;       // pages
  uint32_t rsslim;
  uint32_t startcode;
  uint32_t endcode;
  uint32_t startstack;
  uint32_t kstkesp;
  uint32_t kstkeip;
  int32_t signal;
  int32_t blocked;
  int32_t sigignore;
  int32_t sigcatch;
  uint32_t wchan;
  double cpu;         // average CPU use since start, percent of one CPU
};

// Samples process `pid` from "/proc/<pid>/stat". Returns 0 on success and -1
// on failure: then `info->pid` is -1, or, when `info` is null, errno is
// EINVAL.
int get_proc_info(int pid, procinfo* info);

// Fills `info` (all fields but uid and gid) from one stat line. The command
// name runs from the first '(' to the LAST ')', since the name itself may
// hold ')' or blanks. `cpu` is computed from the full 64-bit tick counts and
// `uptimeSeconds` (seconds since boot, fractional) with `ticksPerSecond`; a
// process whose age rounds to zero or below reports 0. Returns 0, or -1
// (with `info->pid` -1) when the line is not a stat line.
int parse_proc_stat(const std::string& line, double uptimeSeconds, long ticksPerSecond,
                    procinfo* info);

// Seconds since boot, with sub-second precision, on the clock that the
// kernel measures `starttime` against.
double uptime_seconds();

}  // namespace util

#endif
