/*
 * Runs the periodic sampling loop. start launches run on its own thread. Each period, run builds a
 * report from the last published worker list, serialises it and swaps it in atomically for
 * lastReport readers. stop sets stopping_ under the mutex, wakes the thread and joins it; a second
 * stop finds the thread no longer joinable and only sets the flag again.
 */
#include "StatusPublisher.h"

#include <set>

#include "StatusReport.h"

void StatusPublisher::start() { thread_ = std::thread(&StatusPublisher::run, this); }

void StatusPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<StatusReportMessage> StatusPublisher::createReport() const {
  const auto workers = std::atomic_load(&workers_);
  std::set<int> forks;
  // The pids are the keys of the published map, so every sampled worker also has a session id and
  // never gets "-".
  for (const auto& entry : *workers) forks.insert(entry.first);
  return buildStatusReport(forks, *workers);
}

void StatusPublisher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // wait_for returns true only when the predicate holds, that is, when stop was requested; a
    // timeout returns false and a report is made.
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) break;
    // The mutex is released while sampling, so stop can set the flag without waiting for a slow
    // report.
    lock.unlock();
    try {
      const auto report = createReport();
      auto bytes = std::make_shared<std::string>(report->ByteSizeLong(), '\0');
      report->SerializeToArray(bytes->data(), static_cast<int>(bytes->size()));
      std::atomic_store(&report_, std::shared_ptr<const std::string>(std::move(bytes)));
    } catch (const std::exception&) {
      // Out of memory while sampling: keep the previous report.
    }
    lock.lock();
  }
}
