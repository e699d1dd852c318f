// Cache steps (restore and save of cached folders).
#include "engine/job.h"

namespace vrk::engine {

// Restoring and saving caches is not built yet; a cache step fails its attempt with a clear
// message instead of passing silently.
AttemptResult JobRunner::runCacheStep(const pipeline::Step&) {
  return AttemptResult{Details{{"type", "cache"}}, Error("cache steps are not supported yet")};
}

}  // namespace vrk::engine
