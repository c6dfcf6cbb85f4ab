/*
 * Samples process statistics through util::get_proc_info and packs them into a
 * StatusReportMessage. buildStatusReport first samples every worker pid and lists all of them in
 * forkList. It then adds one ProcessStatus for each sample with a positive pid, tagged with its
 * session id, and finally adds the router's own entry. Each entry takes its own time stamp from
 * time(), so entries of one report can differ by a second.
 */
#include "StatusReport.h"

#include <unistd.h>

#include <ctime>

namespace {

// Truncated to the message's signed 32-bit time fields.
int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

std::shared_ptr<util::procinfo> sample(int pid) {
  // Zero-filled first: fields a short stat line does not reach read as 0.
  auto info = std::make_shared<util::procinfo>();
  // The result of the read is not checked; a failed read is recognised later by a non-positive pid
  // in the sample.
  util::get_proc_info(pid, info.get());
  return info;
}

void fillStatus(const util::procinfo& info, ProcessStatus* status) {
  // The message fields are signed 32-bit: sizes from 2 GiB up arrive
  // negative, exactly as the low 32 bits stand.
  status->set_vsize(static_cast<int32_t>(info.vsize));
  status->set_rss(static_cast<int32_t>(info.rss));
  status->set_cpu(info.cpu);
  status->set_state(convertCharToProcessStateEnum(info.state));
}

}  // namespace

std::vector<std::shared_ptr<util::procinfo>> collectWorkerInfo(const std::set<int>& pids) {
  std::vector<std::shared_ptr<util::procinfo>> samples;
  samples.reserve(pids.size());
  // std::set iterates in ascending order, so the samples line up with the pids that
  // buildStatusReport adds to forkList.
  for (int pid : pids) samples.push_back(sample(pid));
  return samples;
}

std::shared_ptr<util::procinfo> collectRouterInfo() { return sample(static_cast<int>(getpid())); }

ProcessStateEnum convertCharToProcessStateEnum(char state) {
  switch (state) {
    case 'R': return RUNNING;
    case 'S': return SLEPPING;
    case 'D': return DISKSLEEPING;
    case 'T': return STOPPED;
    case 'Z': return ZOMBIE;
    case 'X': return DEAD;
    default: return UNKNOW;
  }
}

std::unique_ptr<StatusReportMessage> buildStatusReport(const std::set<int>& forks,
                                                       const std::map<int, std::string>& pidSessions) {
  auto report = std::make_unique<StatusReportMessage>();
  const auto workers = collectWorkerInfo(forks);
  // Every pid goes into forkList, including those whose samples fail below.
  for (int pid : forks) report->add_forklist(pid);

  const int32_t selfPid = static_cast<int32_t>(getpid());
  report->set_timestamp(nowSeconds());
  report->set_selfpid(selfPid);

  for (const auto& info : workers) {
    // A worker whose stat file could not be read stays in forkList only.
    if (info->pid <= 0) continue;
    ProcessStatus* status = report->add_workersstatus();
    const auto session = pidSessions.find(info->pid);
    // A pid missing from pidSessions is reported with the id "-", not left out.
    status->set_id(session != pidSessions.end() ? session->second : std::string("-"));
    status->set_pid(info->pid);
    status->set_timestamp(nowSeconds());
    fillStatus(*info, status);
  }

  const auto self = collectRouterInfo();
  ProcessStatus* router = report->mutable_routerstatus();
  router->set_id("0");
  router->set_pid(selfPid);
  router->set_timestamp(nowSeconds());
  // The router's status is filled from its sample even when that read failed, so its fields can be
  // zeros.
  fillStatus(*self, router);
  return report;
}
