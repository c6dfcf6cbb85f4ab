// Process sampling, the status report and its thread, and the reaping of
// ended workers, against real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ProcInfo.h"
#include "Reaper.h"
#include "RouterTestSupport.h"
#include "StatusPublisher.h"
#include "StatusReport.h"

namespace {

// A child process that sleeps until killed; optionally renamed or stopped.
class ChildProcess {
 public:
  explicit ChildProcess(const char* name = nullptr) {
    pid_ = fork();
    if (pid_ == 0) {
      if (name != nullptr) prctl(PR_SET_NAME, name);
      while (true) pause();
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Ends the child and leaves it unreaped (a zombie).
  void killWithoutReaping() {
    kill(pid_, SIGKILL);
    routertest::waitFor([this] { return routertest::processState(pid_) == 'Z'; },
                        std::chrono::seconds(5));
  }
  void reap() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A stat line with every field from ppid on given explicitly.
std::string statLine(const std::string& pid, const std::string& comm, const std::string& rest) {
  return pid + " (" + comm + ") " + rest;
}

const char* kRest =
    "S 1 2 3 4 5 6 7 8 9 10 100 50 20 30 -2 5 3 0 1000 5368709120 700 "
    "18446744073709551615 11 12 13 14 15 16 17 18 19 20";

}  // namespace

// ---- parse_proc_stat ------------------------------------------------------------

struct CommCase {
  const char* name;
  const char* comm;
};
void PrintTo(const CommCase& c, std::ostream* os) { *os << c.name; }

class ParseCommTest : public ::testing::TestWithParam<CommCase> {};

// A command name holding ')' must not shift the fields after it: cut at the
// first ')', every later field would be read from the wrong place.
TEST_P(ParseCommTest, CommandNameWithParenthesisKeepsFieldsAligned) {
  const std::string comm = GetParam().comm;
  util::procinfo info{};
  ASSERT_EQ(0, util::parse_proc_stat(statLine("4242", comm, kRest), 5000.0, 100, &info));
  EXPECT_EQ(4242, info.pid);
  EXPECT_STREQ(comm.c_str(), info.comm);
  EXPECT_EQ('S', info.state);
  EXPECT_EQ(1, info.ppid);
  EXPECT_EQ(100, info.utime);
  EXPECT_EQ(50, info.stime);
  EXPECT_EQ(-2, info.priority);
  EXPECT_EQ(1000, info.starttime);
  EXPECT_EQ(700u, info.rss);
  EXPECT_EQ(20u, info.wchan);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ParseCommTest,
    ::testing::Values(CommCase{"Plain", "transcoder"}, CommCase{"ParenthesisAndBlank", "a) b"},
                      CommCase{"TrailingParenthesis", "x)"},
                      CommCase{"LooksLikeFields", ") S 9 9"},
                      CommCase{"NestedParentheses", "(nested) (name)"}, CommCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseProcStat, WideValuesKeepTheirLow32Bits) {
  util::procinfo info{};
  ASSERT_EQ(0, util::parse_proc_stat(statLine("7", "t", kRest), 5000.0, 100, &info));
  // 5 GiB of virtual memory: 5368709120 mod 2^32.
  EXPECT_EQ(1073741824u, info.vsize);
  EXPECT_EQ(0xffffffffu, info.rsslim);
}

TEST(ParseProcStat, CpuIsAverageUseSinceStartIncludingChildren) {
  util::procinfo info{};
  // 100+50+20+30 ticks = 2 s busy; started at tick 1000 = 10 s; uptime 20 s.
  ASSERT_EQ(0, util::parse_proc_stat(statLine("7", "t", kRest), 20.0, 100, &info));
  EXPECT_DOUBLE_EQ(20.0, info.cpu);
}

// A process younger than a second has a CPU figure too: with the uptime in
// whole seconds its age would be zero or less, and the figure negative or
// huge.
TEST(ParseProcStat, YoungProcessCpuIsNeitherNegativeNorHuge) {
  util::procinfo info{};
  const std::string rest =
      "R 1 2 3 4 5 6 7 8 9 10 1 0 0 0 20 0 1 0 1050 1000 10 1 1 1 1 1 1 1 1 1 1 1";
  // Started at 10.50 s, sampled at 10.75 s (whole seconds would say 10).
  ASSERT_EQ(0, util::parse_proc_stat(statLine("7", "t", rest), 10.75, 100, &info));
  EXPECT_NEAR(4.0, info.cpu, 1e-9);  // 0.01 s busy in 0.25 s
  // Sampled in the very tick it started: no age yet, so no figure.
  ASSERT_EQ(0, util::parse_proc_stat(statLine("7", "t", rest), 10.50, 100, &info));
  EXPECT_EQ(0.0, info.cpu);
}

TEST(ParseProcStat, LineWithoutCommandNameIsRefused) {
  util::procinfo info{};
  info.pid = 5;
  EXPECT_EQ(-1, util::parse_proc_stat("garbage without parentheses", 1.0, 100, &info));
  EXPECT_EQ(-1, info.pid);
  EXPECT_EQ(-1, util::parse_proc_stat("12 (name)", 1.0, 100, &info));
  EXPECT_EQ(-1, info.pid);
}

TEST(ParseProcStat, OverlongCommandNameIsTruncatedAndTerminated) {
  const std::string comm(400, 'c');
  util::procinfo info{};
  ASSERT_EQ(0, util::parse_proc_stat(statLine("7", comm, kRest), 5000.0, 100, &info));
  EXPECT_EQ(255u, std::strlen(info.comm));
  EXPECT_EQ(1, info.ppid);
}

// ---- get_proc_info on real processes ------------------------------------------

TEST(GetProcInfo, SamplesTheCallingProcess) {
  util::procinfo info{};
  ASSERT_EQ(0, util::get_proc_info(getpid(), &info));
  EXPECT_EQ(getpid(), info.pid);
  EXPECT_EQ(getppid(), info.ppid);
  EXPECT_EQ(static_cast<int32_t>(getuid()), info.uid);
  EXPECT_EQ(static_cast<int32_t>(getgid()), info.gid);
  EXPECT_EQ('R', info.state);
  EXPECT_GT(info.vsize, 0u);
  EXPECT_GT(info.rss, 0u);
  EXPECT_GE(info.cpu, 0.0);
  EXPECT_LT(info.cpu, 100.0 * 64);
}

TEST(GetProcInfo, RenamedChildWithParenthesisInItsName) {
  ChildProcess child("w) x (y");
  ASSERT_TRUE(routertest::waitFor(
      [&] {
        util::procinfo info{};
        // The child may still be running just after its rename; wait for its
        // sleep so the state read after the name is a stable letter.
        return util::get_proc_info(child.pid(), &info) == 0 &&
               std::strcmp(info.comm, "w) x (y") == 0 && info.state == 'S';
      },
      std::chrono::seconds(5)));
  util::procinfo info{};
  ASSERT_EQ(0, util::get_proc_info(child.pid(), &info));
  EXPECT_EQ(getpid(), info.ppid);
  EXPECT_EQ('S', info.state);
  EXPECT_GE(info.cpu, 0.0);
}

TEST(GetProcInfo, ZombieAndStoppedStates) {
  ChildProcess stopped;
  kill(stopped.pid(), SIGSTOP);
  EXPECT_TRUE(routertest::waitFor([&] { return routertest::processState(stopped.pid()) == 'T'; },
                                  std::chrono::seconds(5)));
  ChildProcess zombie;
  zombie.killWithoutReaping();
  util::procinfo info{};
  ASSERT_EQ(0, util::get_proc_info(zombie.pid(), &info));
  EXPECT_EQ('Z', info.state);
}

// ---- Error paths ----------------------------------------------------------------

TEST(GetProcInfoErrors, MissingSampleSetsEinval) {
  errno = 0;
  EXPECT_EQ(-1, util::get_proc_info(getpid(), nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST(GetProcInfoErrors, ProcessThatDoesNotExist) {
  ChildProcess child;
  const pid_t gone = child.pid();
  child.reap();
  util::procinfo info{};
  info.pid = 99;
  EXPECT_EQ(-1, util::get_proc_info(gone, &info));
  EXPECT_EQ(-1, info.pid);
  EXPECT_EQ(-1, info.uid);
  EXPECT_EQ(-1, info.gid);
  EXPECT_EQ(-1, util::get_proc_info(INT_MAX, &info));
}

// ---- State letters --------------------------------------------------------------

TEST(ConvertCharToProcessStateEnum, MapsEveryLetter) {
  const std::vector<std::pair<char, ProcessStateEnum>> table = {
      {'R', RUNNING}, {'S', SLEPPING}, {'D', DISKSLEEPING}, {'T', STOPPED}, {'Z', ZOMBIE},
      {'X', DEAD},    {'t', UNKNOW},   {'I', UNKNOW},       {'W', UNKNOW},  {'\0', UNKNOW},
      {'r', UNKNOW},
  };
  for (const auto& [letter, expected] : table) {
    EXPECT_EQ(expected, convertCharToProcessStateEnum(letter)) << "letter " << int(letter);
  }
}

// ---- The report -----------------------------------------------------------------

TEST(BuildStatusReport, WithoutWorkers) {
  const auto report = buildStatusReport({}, {});
  EXPECT_EQ(0, report->forklist_size());
  EXPECT_EQ(0, report->workersstatus_size());
  EXPECT_EQ(getpid(), report->selfpid());
  EXPECT_EQ("0", report->routerstatus().id());
  EXPECT_EQ(getpid(), report->routerstatus().pid());
  EXPECT_EQ(RUNNING, report->routerstatus().state());
  EXPECT_GT(report->routerstatus().rss(), 0);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), report->timestamp(), 5.0);
  // Every required field is set: it survives a round trip.
  StatusReportMessage parsed;
  EXPECT_TRUE(parsed.ParseFromString(report->SerializeAsString()));
}

TEST(BuildStatusReport, WorkersInAscendingOrderWithTheirSessions) {
  ChildProcess a, b, c, zombie;
  zombie.killWithoutReaping();
  ChildProcess gone;
  const pid_t gonePid = gone.pid();
  gone.reap();

  const std::set<int> forks = {c.pid(), a.pid(), b.pid(), zombie.pid(), gonePid};
  const std::map<int, std::string> sessions = {
      {a.pid(), "41"}, {b.pid(), "43"}, {zombie.pid(), "45"}, {gonePid, "47"}};
  const auto report = buildStatusReport(forks, sessions);

  // forkList: every pid, ascending, the unreadable one included.
  ASSERT_EQ(5, report->forklist_size());
  std::vector<int> listed(report->forklist().begin(), report->forklist().end());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::vector<int>(forks.begin(), forks.end()), listed);

  // workersStatus: the readable ones only, ascending, with their ids.
  ASSERT_EQ(4, report->workersstatus_size());
  std::map<int, const ProcessStatus*> byPid;
  int previous = 0;
  for (const auto& s : report->workersstatus()) {
    EXPECT_GT(s.pid(), previous);
    previous = s.pid();
    byPid[s.pid()] = &s;
  }
  EXPECT_EQ("41", byPid.at(a.pid())->id());
  EXPECT_EQ("43", byPid.at(b.pid())->id());
  EXPECT_EQ("-", byPid.at(c.pid())->id());
  EXPECT_EQ("45", byPid.at(zombie.pid())->id());
  EXPECT_EQ(ZOMBIE, byPid.at(zombie.pid())->state());
  EXPECT_EQ(SLEPPING, byPid.at(a.pid())->state());
  EXPECT_EQ(0u, byPid.count(gonePid));
}

// ---- The status thread --------------------------------------------------------

TEST(StatusPublisher, ReportsThePublishedWorkersAndStopsAtOnce) {
  ChildProcess worker;
  {
    StatusPublisher status(std::chrono::milliseconds(20));
    // Before anything is published: the router alone.
    EXPECT_EQ(0, status.createReport()->forklist_size());
    status.publish(std::make_shared<const StatusPublisher::Workers>(
        StatusPublisher::Workers{{worker.pid(), "41"}}));
    EXPECT_EQ(nullptr, status.lastReport());
    status.start();
    ASSERT_TRUE(routertest::waitFor([&] { return status.lastReport() != nullptr; },
                                    std::chrono::seconds(5)));
    StatusReportMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(*status.lastReport()));
    ASSERT_EQ(1, parsed.workersstatus_size());
    EXPECT_EQ(worker.pid(), parsed.workersstatus(0).pid());
    EXPECT_EQ("41", parsed.workersstatus(0).id());
  }
  // A stop wakes the thread out of its period rather than waiting it out.
  StatusPublisher idle(std::chrono::hours(1));
  idle.start();
  const auto before = std::chrono::steady_clock::now();
  idle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(nullptr, idle.lastReport());
  idle.stop();  // again: nothing left to join
}

// ---- Workers ending -----------------------------------------------------------

namespace {

pid_t forkChild(int exitStatus) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (exitStatus >= 0) _exit(exitStatus);
    while (true) pause();
  }
  return pid;
}

std::shared_ptr<spdlog::logger> silentLogger() {
  return std::make_shared<spdlog::logger>("reaper-test",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace

TEST(Reaper, ReapsOneEndedChildWithItsStatus) {
  const auto logger = silentLogger();
  std::map<pid_t, int> settled;
  const SettleChild settle = [&](pid_t pid, int status) { settled[pid] = status; };
  const pid_t sleeper = forkChild(-1);
  // Nothing has ended: nothing is reaped, nothing waits.
  EXPECT_FALSE(reapOne(*logger, settle));
  const pid_t exited = forkChild(3);
  ASSERT_TRUE(routertest::waitFor([&] { return reapOne(*logger, settle); },
                                  std::chrono::seconds(5)));
  ASSERT_EQ(1u, settled.size());
  ASSERT_TRUE(WIFEXITED(settled.at(exited)));
  EXPECT_EQ(3, WEXITSTATUS(settled.at(exited)));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

TEST(Reaper, ShutdownKillsAndReapsEveryWorker) {
  const auto logger = silentLogger();
  std::map<pid_t, int> settled;
  const std::set<int> workers = {forkChild(-1), forkChild(-1), forkChild(-1)};
  killAndReap(workers, logger, std::chrono::seconds(10), std::chrono::milliseconds(5),
              [&](pid_t pid, int status) { settled[pid] = status; });
  ASSERT_EQ(workers.size(), settled.size());
  for (const auto& [pid, status] : settled) {
    EXPECT_EQ(1u, workers.count(pid));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
  }
  // No zombie is left behind.
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}
