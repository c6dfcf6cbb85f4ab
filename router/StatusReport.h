// The router's status report: a sample of the router process and of every
// worker it still counts as started, answered to the core with each PONG.
#ifndef ROUTER_STATUS_REPORT_H
#define ROUTER_STATUS_REPORT_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProcInfo.h"
#include "message.pb.h"

// One sample per process id, in ascending id order. A process that could not
// be read yields a sample whose pid is -1 (it stays in the list).
std::vector<std::shared_ptr<util::procinfo>> collectWorkerInfo(const std::set<int>& pids);

// A sample of the calling process.
std::shared_ptr<util::procinfo> collectRouterInfo();

// 'R' RUNNING, 'S' SLEPPING, 'D' DISKSLEEPING, 'T' STOPPED, 'Z' ZOMBIE,
// 'X' DEAD; every other letter UNKNOW.
ProcessStateEnum convertCharToProcessStateEnum(char state);

// Builds a report from one consistent copy of the router's worker tables:
// `forks` (worker pids not yet reaped) and `pidSessions` (pid to session id).
// forkList lists every pid of `forks`; workersStatus holds the ones that
// could be sampled, with the session id or "-" when none is recorded. The
// router's own entry has id "0" and is filled even if its sample failed.
std::unique_ptr<StatusReportMessage> buildStatusReport(const std::set<int>& forks,
                                                       const std::map<int, std::string>& pidSessions);

#endif
