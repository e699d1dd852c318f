// Container image build steps.
#include "engine/job.h"

namespace vrk::engine {

// Image builds are not built yet; such a step fails its attempt with a clear message instead of
// passing silently.
AttemptResult JobRunner::runImageBuild(const pipeline::Step&) {
  return AttemptResult{std::nullopt, Error("docker build steps are not supported yet")};
}

}  // namespace vrk::engine
