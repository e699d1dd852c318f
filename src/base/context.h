// Cancellation and deadlines passed down a run: a stop token plus an optional deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vrk {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  // A child context with a deadline (the earlier of this one's and `d` from now).
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(Clock::time_point deadline) const;

  bool Done() const;
  // Canceled / DeadlineExceeded errors, or no error while neither has happened.
  std::optional<Error> Err() const;
  const std::stop_token& token() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace vrk
