#include "base/context.h"

#include <algorithm>

namespace vrk {

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  // The sum saturates at the ends of the clock: a timeout too long to represent never expires
  // instead of wrapping round into the past, and a hugely negative one has expired already.
  const Clock::time_point now = Clock::now();
  const Clock::duration since = now.time_since_epoch();
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  const Clock::duration zero = Clock::duration::zero();
  if (step > zero && since > zero && step > Clock::duration::max() - since) {
    return WithDeadline(Clock::time_point::max());
  }
  if (step < zero && since < zero && step < Clock::duration::min() - since) {
    return WithDeadline(Clock::time_point::min());
  }
  return WithDeadline(now + step);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Cancellation wins over an expired deadline when both have happened.
  if (token_.stop_requested()) return Error::Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return Error::DeadlineExceeded();
  return std::nullopt;
}

}  // namespace vrk
