#include "cli/run_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vrk::cli {

RunSignals::RunSignals(std::stop_source stop) : stop_(std::move(stop)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  watcher_ = std::jthread([this](std::stop_token token) { watch(std::move(token)); });
}

RunSignals::~RunSignals() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void RunSignals::watch(std::stop_token token) {
  // A short wait keeps the watcher responsive to its own stop without a second wake-up channel.
  const timespec tick{0, 50 * 1000 * 1000};
  while (!token.stop_requested()) {
    siginfo_t info{};
    int sig = ::sigtimedwait(&set_, &info, &tick);
    if (sig < 0) continue;  // EAGAIN (the tick) or EINTR
    int none = 0;
    if (first_.compare_exchange_strong(none, sig)) {
      stop_.request_stop();
      continue;
    }
    // A second signal: the user does not want to wait for the run to settle.
    ::_exit(exitStatusFor(sig));
  }
}

}  // namespace vrk::cli
