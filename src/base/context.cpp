#include "base/context.h"

#include <algorithm>

namespace vrk {

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(Clock::now() + d);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Cancellation wins over an expired deadline when both have happened.
  if (token_.stop_requested()) return Error::Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return Error::DeadlineExceeded();
  return std::nullopt;
}

}  // namespace vrk
