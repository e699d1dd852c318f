// Turns SIGINT, SIGTERM and SIGHUP into a cancellation of the run: the first one stops the run's
// context, so every running step's process tree is ended, the held output is written and the
// record is settled as cancelled; a second one ends the process at once. The record file is
// replaced whole on every save, so even then it parses.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace vrk::cli {

class RunSignals {
 public:
  // Blocks the three signals in the calling thread, so every thread started afterwards (job
  // threads, the record writer) inherits the block and only the watcher takes them. Construct
  // before the run starts any thread.
  explicit RunSignals(std::stop_source stop);
  // Stops the watcher and restores the calling thread's signal mask. Signals that arrived after
  // the run ended stay pending and then take their default effect.
  ~RunSignals();
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // The first signal received, or 0.
  int received() const { return first_.load(); }
  // The conventional exit status of a process ended by `sig`: 128 + the signal number.
  static int exitStatusFor(int sig) { return 128 + sig; }

 private:
  void watch(std::stop_token token);

  std::stop_source stop_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<int> first_{0};
  std::jthread watcher_;
};

}  // namespace vrk::cli
