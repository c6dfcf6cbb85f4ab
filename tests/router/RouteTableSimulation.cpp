// The route table under seeded random interleavings: core peers sending
// requests (closes, an open right after a close, bursts, identities that are
// no session ids), worker processes that say hello (in time, late, from the
// wrong identity, never), answer, end after a close, crash, take SIGTERM or
// hang, replies still on the wire when their worker is reaped, reaps in any
// order, failed starts, failed deliveries and the clock. The model plays
// the router's I/O code and the socket library's routing by identity.
// After every event the invariants are checked:
//  - every core request gets at most one answer, from its own session, and
//    by the end of a run (no new requests, the clock run past every
//    deadline, hung workers killed) exactly one;
//  - nothing is delivered to a worker before its hello, after it answered
//    its close, or while it still serves a request (its REQ socket would
//    drop it);
//  - no route outlives its worker by more than the answer grace;
//  - the worker list is exactly the started, unreaped processes;
//  - no session holds more than maxHeld waiting requests.
//
// route_simulation [--seed S] [--runs R] [--events-per-run E] [--events N]
// (or ROUTE_SIMULATION_SEED / ROUTE_SIMULATION_EVENTS): runs R simulations,
// run i with seed S + i, until N events in all. A failure prints the seed and
// the command that replays exactly that run, and the status is 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "RouteTable.h"
#include "message.pb.h"

namespace {

using Clock = RouteClock;
using std::chrono::milliseconds;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool condition, const std::string& what) {
  if (!condition) throw Failure(what);
}

std::string frameText(zframe_t* frame) {
  return frame == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(zframe_data(frame)),
                                        zframe_size(frame));
}

ZmsgPtr frames(const std::vector<std::string>& parts) {
  ZmsgPtr message(zmsg_new());
  for (const std::string& part : parts) zmsg_addmem(message.get(), part.data(), part.size());
  return message;
}

// The payload (second frame) of a session message or worker reply.
std::string payloadOf(zmsg_t* message) {
  zmsg_first(message);
  return frameText(zmsg_next(message));
}

// A worker process as the model runs it.
struct Process {
  enum class Hello { InTime, Late, WrongIdentity, Never, DiesFirst } hello = Hello::InTime;
  std::string session;
  std::string identity;
  bool connected = false;      // its socket holds `identity` at the router
  bool saidHello = false;
  bool alive = true;
  bool exitedCleanly = false;
  bool hangs = false;          // never answers
  bool lingers = false;        // does not end after answering its close
  bool closeAnswered = false;
  Clock::time_point reapedAt{};
  std::deque<std::string> inbox;  // requests delivered, oldest first (at most one)
  Clock::time_point readyAt{};    // when it may act next
};

// What the router reads from its worker socket, in order per process.
struct WireMessage {
  int pid;
  std::string identity;
  std::vector<std::string> parts;
  Clock::time_point sentAt;
};

class Simulation {
 public:
  // The area of a session is looked up when its worker answers a close;
  // the model names it after that worker (the session's latest).
  Simulation(uint64_t seed, RouteLimits limits)
      : random_(seed), limits_(limits), table_(limits, [this](const std::string& session) {
          return std::optional<ShmArea::FileId>(
              ShmArea::FileId{1, static_cast<uint64_t>(lastPid_.at(session))});
        }) {
    for (const char* id : {"0", "5", "6", "7", "41", "42", "2147483646"}) sessions_.push_back(id);
  }

  // Runs `events` random events, then drains; returns the events made.
  long run(long events) {
    long made = 0;
    for (; made < events; ++made) {
      step();
      checkInvariants();
    }
    made += drain();
    return made;
  }

 private:
  // ---- The router's I/O, as ZmqRouter::Io performs actions --------------------

  void perform(RouteActions actions) {
    for (RouteAction& action : actions) {
      switch (action.kind) {
        case RouteAction::Kind::DeliverToWorker:
          deliver(action.peer, std::move(action.message));
          break;
        case RouteAction::Kind::ReplyToSession:
          answered(action.peer, payloadOf(action.message.get()), true);
          break;
        case RouteAction::Kind::AnswerEmpty:
          answered(action.peer, action.message ? payloadOf(action.message.get()) : std::string(),
                   false);
          break;
        case RouteAction::Kind::StartWorker:
          start(action.peer);
          break;
        case RouteAction::Kind::RemoveArea: {
          const Process& p = processes_.at(action.pid);
          check(!p.alive && p.exitedCleanly && p.closeAnswered,
                "area removed for a worker that did not end cleanly after its close");
          check(action.area && action.area->inode == static_cast<uint64_t>(action.pid),
                "area removed is not the one looked up when that worker answered its close");
          break;
        }
        case RouteAction::Kind::KillWorker: {
          Process& p = processes_.at(action.pid);
          check(p.session == action.peer, "kill for a process of another session");
          if (p.alive) end(action.pid, false);
          break;
        }
        case RouteAction::Kind::Drop:
          break;
      }
    }
  }

  void deliver(const std::string& identity, ZmsgPtr message) {
    const std::string tag = payloadOf(message.get());
    const auto owner = requestSession_.find(tag);
    check(owner != requestSession_.end(), "delivered something that is no request: " + tag);
    const std::string& session = owner->second;
    check(identity == workerIdentity(session), "request of session " + session +
                                                   " delivered to identity " + identity);
    check(!inFlight_.count(session), "second request in flight for session " + session);
    inFlight_[session] = tag;
    if (random_() % 200 == 0) {  // the socket refuses the send
      perform(table_.onDeliveryFailed(identity));
      return;
    }
    // The socket library routes by identity to the connection holding it.
    const auto holder = holders_.find(identity);
    if (holder == holders_.end()) return;  // nobody: dropped silently
    Process& p = processes_.at(holder->second);
    check(p.saidHello, "delivery to a worker before its hello");
    check(!p.closeAnswered, "delivery to a worker after it answered its close");
    check(p.inbox.empty(), "delivery to a worker still serving a request (its REQ drops it)");
    if (p.alive) p.inbox.push_back(tag);
  }

  void answered(const std::string& peer, const std::string& tag, bool reply) {
    if (tag.empty()) {
      // The request that was in flight at the session's worker.
      const auto flying = inFlight_.find(peer);
      check(!reply, "reply without a payload");
      check(flying != inFlight_.end(), "empty answer to session " + peer + " with nothing owed");
      settleRequest(peer, flying->second);
      return;
    }
    if (reply) check(tag.rfind("a:", 0) == 0, "reply that is no answer: " + tag);
    const std::string request = reply ? tag.substr(2) : tag;  // replies are "a:" + tag
    const auto owner = requestSession_.find(request);
    check(owner != requestSession_.end(), "answer to an unknown or already answered request " +
                                              request);
    check(owner->second == peer, "answer to request " + request + " of session " +
                                     owner->second + " reached " + peer);
    settleRequest(peer, request);
  }

  void settleRequest(const std::string& peer, const std::string& tag) {
    check(outstanding_[peer].erase(tag) == 1, "request " + tag + " answered twice");
    requestSession_.erase(tag);
    const auto flying = inFlight_.find(peer);
    if (flying != inFlight_.end() && flying->second == tag) inFlight_.erase(flying);
  }

  void start(const std::string& session) {
    if (random_() % 50 == 0) {
      perform(table_.onWorkerStartFailed(session, 11));
      return;
    }
    const int pid = nextPid_++;
    Process& p = processes_[pid];
    p.session = session;
    p.identity = workerIdentity(session);
    const unsigned roll = random_() % 100;
    p.hello = roll < 80   ? Process::Hello::InTime
              : roll < 88 ? Process::Hello::Late
              : roll < 92 ? Process::Hello::WrongIdentity
              : roll < 96 ? Process::Hello::Never
                          : Process::Hello::DiesFirst;
    p.hangs = random_() % 100 == 0;
    p.lingers = random_() % 30 == 0;
    const int delay = p.hello == Process::Hello::Late ? 5000 + static_cast<int>(random_() % 10000)
                                                      : static_cast<int>(random_() % 50);
    p.readyAt = now_ + milliseconds(delay);
    lastPid_[session] = pid;
    alive_.insert(pid);
    table_.onWorkerStarted(session, pid, now_);
  }

  // ---- Processes -------------------------------------------------------------------

  void end(int pid, bool cleanly) {
    Process& p = processes_.at(pid);
    p.alive = false;
    p.exitedCleanly = cleanly;
    p.inbox.clear();
    alive_.erase(pid);
    if (p.connected) {
      holders_.erase(p.identity);
      p.connected = false;
    }
    zombies_.push_back(pid);
  }

  // One thing a live process does when it is its time.
  void act(int pid) {
    Process& p = processes_.at(pid);
    if (!p.connected && !p.saidHello) {
      switch (p.hello) {
        case Process::Hello::Never:
          return;
        case Process::Hello::DiesFirst:
          end(pid, random_() % 2 == 0);
          return;
        case Process::Hello::WrongIdentity: {
          // A peer with another identity claims the session.
          send(pid, "9" + p.identity, {"", p.session});
          p.hello = Process::Hello::InTime;  // then the right one
          return;
        }
        default:
          break;
      }
      if (!holders_.count(p.identity)) {
        holders_[p.identity] = pid;
        p.connected = true;
      }
      p.saidHello = true;
      send(pid, p.identity, {"", p.session});
      return;
    }
    if (p.inbox.empty() || p.hangs) return;
    const std::string tag = p.inbox.front();
    p.inbox.pop_front();
    send(pid, p.identity, {"", "a:" + tag});
    if (closes_.count(tag)) {
      p.closeAnswered = true;
      // It ends right after its reply (the reap may come before the reply
      // is read), or hangs in its end.
      if (!p.lingers) end(pid, true);
    }
  }

  void send(int pid, const std::string& identity, std::vector<std::string> parts) {
    wire_.push_back(WireMessage{pid, identity, std::move(parts), now_});
  }

  // ---- Events ----------------------------------------------------------------------

  void step() {
    const unsigned roll = random_() % 100;
    if (roll < 30) {
      coreRequest();
    } else if (roll < 55) {
      readWire();
    } else if (roll < 75) {
      processAct();
    } else if (roll < 85) {
      reap();
    } else if (roll < 92) {
      advance(milliseconds(random_() % 200));
    } else if (roll < 95) {
      signalProcess();
    } else if (roll < 97) {
      advance(milliseconds(random_() % 3000));
    } else {
      strayCoreMessage();
    }
  }

  void coreRequest() {
    const std::string& session = sessions_[random_() % sessions_.size()];
    const bool close = random_() % 8 == 0;
    sendRequest(session, close);
    // An open right after the close: the id reused at once.
    if (close && random_() % 2 == 0) sendRequest(session, false);
  }

  void sendRequest(const std::string& session, bool close) {
    const std::string tag = std::to_string(nextRequest_++);
    std::string payload = tag;
    if (close) {
      TranscoderMessage request;
      request.set_id(tag);
      request.mutable_decode()->mutable_close()->set_close(random_() % 2 == 0);
      payload = request.SerializeAsString();
      closes_.insert(payload);
    }
    requestSession_[payload] = session;
    outstanding_[session].insert(payload);
    perform(table_.onCoreMessage(session, frames({"", payload})));
  }

  // Identities that are no session ids are answered; frames out of layout
  // are dropped (they are no requests).
  void strayCoreMessage() {
    static const char* kBad[] = {"01", "-0", "+5", " 5", "2147483647", "1x", ""};
    const std::string identity = kBad[random_() % (sizeof(kBad) / sizeof(kBad[0]))];
    if (random_() % 2 == 0) {
      const std::string tag = "bad" + std::to_string(nextRequest_++);
      requestSession_[tag] = identity;
      outstanding_[identity].insert(tag);
      perform(table_.onCoreMessage(identity, frames({"", tag})));
      return;
    }
    const std::string& session = sessions_[random_() % sessions_.size()];
    perform(table_.onCoreMessage(session, frames({"x", "payload"})));
  }

  void readWire() {
    if (wire_.empty()) return;
    // Messages of one process keep their order; those of different ones
    // may pass each other.
    size_t index = random_() % wire_.size();
    for (size_t i = 0; i < index; ++i) {
      if (wire_[i].pid == wire_[index].pid) {
        index = i;
        break;
      }
    }
    WireMessage message = std::move(wire_[index]);
    wire_.erase(wire_.begin() + static_cast<long>(index));
    perform(table_.onWorkerMessage(message.identity, message.pid, frames(message.parts), now_));
  }

  // Some live process, or -1.
  int anyAlive() {
    if (alive_.empty()) return -1;
    auto it = alive_.begin();
    std::advance(it, static_cast<long>(random_() % alive_.size()));
    return *it;
  }

  void processAct() {
    const int pid = anyAlive();
    if (pid >= 0 && processes_.at(pid).readyAt <= now_) act(pid);
  }

  void reap() {
    if (zombies_.empty()) return;
    const size_t index = random_() % zombies_.size();
    const int pid = zombies_[index];
    zombies_.erase(zombies_.begin() + static_cast<long>(index));
    reaped_.insert(pid);
    processes_.at(pid).reapedAt = now_;
    perform(table_.onWorkerReaped(pid, processes_.at(pid).exitedCleanly, now_));
  }

  void signalProcess() {
    // SIGKILL, a crash, or SIGTERM (status 0 without a close).
    const int pid = anyAlive();
    if (pid >= 0) end(pid, random_() % 3 == 0);
  }

  void advance(Clock::duration by) {
    // What a process sent reaches the router within a moment: well inside
    // the answer grace.
    const Clock::time_point target = now_ + by;
    while (!wire_.empty() && wire_.front().sentAt + milliseconds(100) <= target) {
      WireMessage message = std::move(wire_.front());
      wire_.pop_front();
      perform(table_.onWorkerMessage(message.identity, message.pid, frames(message.parts), now_));
      checkInvariants();
    }
    now_ = target;
    perform(table_.onTick(now_));
  }

  // No new requests: time runs past every deadline, hung workers are killed
  // (as an operator would), until nothing is left. Every request must then
  // have had exactly one answer.
  long drain() {
    long made = 0;
    for (int round = 0; round < 10000; ++round) {
      for (int i = 0; i < 50; ++i, ++made) {
        const unsigned roll = random_() % 4;
        if (roll == 0) readWire();
        if (roll == 1) processAct();
        if (roll == 2) reap();
        if (roll == 3) advance(milliseconds(random_() % 500));
        checkInvariants();
      }
      if (round % 20 == 0) {
        // The core ends its sessions.
        std::set<std::string> open;
        for (const auto& [pid, session] : *table_.workers()) open.insert(session);
        for (const std::string& session : open) sendRequest(session, true);
      }
      if (round % 20 == 19) {
        for (const int pid : std::vector<int>(alive_.begin(), alive_.end())) {
          const Process& p = processes_.at(pid);
          if (p.hangs || p.hello == Process::Hello::Never) end(pid, false);
        }
      }
      if (quiet()) break;
    }
    check(quiet(), "the run did not settle: " + describeOpen());
    return made;
  }

  bool quiet() const {
    if (!wire_.empty() || !zombies_.empty()) return false;
    for (const auto& [session, tags] : outstanding_) {
      if (!tags.empty()) return false;
    }
    return table_.workers()->empty();
  }

  std::string describeOpen() const {
    std::string text;
    for (const auto& [session, tags] : outstanding_) {
      if (!tags.empty()) text += session + ": " + std::to_string(tags.size()) + " unanswered; ";
    }
    text += std::to_string(table_.workers()->size()) + " workers:";
    for (const auto& [pid, session] : *table_.workers()) {
      const Process& p = processes_.at(pid);
      text += " " + std::to_string(pid) + " (session " + session + ", alive " +
              std::to_string(p.alive) + ", hello " + std::to_string(p.saidHello) +
              ", connected " + std::to_string(p.connected) + ", close answered " +
              std::to_string(p.closeAnswered) + ", inbox " + std::to_string(p.inbox.size()) + ")";
    }
    return text;
  }

  // ---- Invariants ------------------------------------------------------------------

  void checkInvariants() {
    // The worker list is the started, unreaped processes.
    const auto workers = table_.workers();
    for (const auto& [pid, session] : *workers) {
      const auto p = processes_.find(pid);
      check(p != processes_.end() && !reaped_.count(pid) && p->second.session == session,
            "worker list holds " + std::to_string(pid) + " wrongly");
    }
    check(workers->size() + reaped_.size() == processes_.size(),
          "a started worker is missing from the worker list");
    for (const std::string& session : sessions_) {
      check(table_.heldCount(session) <= limits_.maxHeld,
            "session " + session + " holds too many requests");
      // A route lives no longer than its worker (the session's latest),
      // bar the grace for an answer on its way.
      if (!table_.routes(workerIdentity(session))) continue;
      const auto last = lastPid_.find(session);
      check(last != lastPid_.end(), "route of session " + session + " without a worker");
      const Process& p = processes_.at(last->second);
      check(!reaped_.count(last->second) || now_ - p.reapedAt <= limits_.answerGrace,
            "route of session " + session + " outlived its worker");
    }
  }

  static std::string workerIdentity(const std::string& session) {
    return std::to_string(std::stoll(session) + 1);
  }

  std::mt19937_64 random_;
  const RouteLimits limits_;
  RouteTable table_;
  Clock::time_point now_{};
  std::vector<std::string> sessions_;

  std::map<int, Process> processes_;
  std::vector<int> zombies_;       // ended, not yet reaped
  std::set<int> reaped_;
  std::set<int> alive_;
  std::unordered_map<std::string, int> lastPid_;  // session -> latest process started
  std::unordered_map<std::string, int> holders_;  // identity -> connected process
  std::deque<WireMessage> wire_;
  int nextPid_ = 100;
  long nextRequest_ = 0;

  std::unordered_map<std::string, std::string> requestSession_;  // unanswered request -> session
  std::map<std::string, std::set<std::string>> outstanding_;     // session -> unanswered
  std::unordered_map<std::string, std::string> inFlight_;        // session -> delivered request
  std::set<std::string> closes_;                                 // close payloads
};

long argument(int argc, char** argv, const std::string& name, const char* env, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::stol(argv[i + 1]);
  }
  const char* value = env != nullptr ? std::getenv(env) : nullptr;
  return value != nullptr ? std::stol(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  const long total = argument(argc, argv, "--events", "ROUTE_SIMULATION_EVENTS", 1000000);
  const long perRun = argument(argc, argv, "--events-per-run", nullptr, 20000);
  const long runs = argument(argc, argv, "--runs", nullptr, (total + perRun - 1) / perRun);
  const long seed = argument(
      argc, argv, "--seed", "ROUTE_SIMULATION_SEED",
      static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007));
  std::printf("route simulation: seed %ld, %ld runs of %ld events\n", seed, runs, perRun);

  RouteLimits limits;
  limits.maxHeld = 4;  // small, so that the bound is reached
  long events = 0;
  for (long run = 0; run < runs; ++run) {
    const long runSeed = seed + run;
    try {
      Simulation simulation(static_cast<uint64_t>(runSeed), limits);
      events += simulation.run(perRun);
    } catch (const std::exception& failure) {
      std::printf("FAILED at seed %ld: %s\nreplay: %s --seed %ld --runs 1 --events-per-run %ld\n",
                  runSeed, failure.what(), argv[0], runSeed, perRun);
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("route simulation: %ld events in %.1f s, every invariant held\n", events, seconds);
  return 0;
}
