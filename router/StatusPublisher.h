// The router's status report for the core's PONG, sampled on a thread of its
// own (reading the process table is slow; the router thread must not wait
// for it). The router thread publishes the list of started workers; every
// period this thread samples them and the router into a fresh serialised
// report, which the router thread takes with each PONG.
#ifndef ROUTER_STATUS_PUBLISHER_H
#define ROUTER_STATUS_PUBLISHER_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "message.pb.h"

class StatusPublisher {
 public:
  using Workers = std::map<int, std::string>;  // pid -> session id

  // Nothing runs until start; the worker list starts empty.
  explicit StatusPublisher(std::chrono::steady_clock::duration period) : period_(period) {}
  // Stops and joins the thread.
  ~StatusPublisher() { stop(); }
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Starts the sampling thread; the first report exists one period later.
  // Called once, by the thread that owns this object.
  void start();
  // Wakes the thread and joins it; no report is made after. Idempotent;
  // called by the owning thread.
  void stop();

  // Any thread: hands over the current list of started workers (immutable
  // once published).
  void publish(std::shared_ptr<const Workers> workers) {
    std::atomic_store(&workers_, std::move(workers));
  }
  // Any thread: the serialised latest report; null until the first period.
  std::shared_ptr<const std::string> lastReport() const { return std::atomic_load(&report_); }
  // Any thread: a report built now from the latest published list; owned by
  // the caller.
  std::unique_ptr<StatusReportMessage> createReport() const;

 private:
  void run();

  const std::chrono::steady_clock::duration period_;
  std::thread thread_;

  // Each written and read whole with std::atomic_store/load.
  std::shared_ptr<const Workers> workers_ = std::make_shared<const Workers>();
  std::shared_ptr<const std::string> report_;

  // Guarded by mutex_: wakes the thread early to stop it.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

#endif
