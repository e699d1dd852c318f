/*
 * Works out the values that apply when fields of a step, job or stage are left blank, and decides
 * from a condition and the earlier outcome whether it holds. Conditions are trimmed but not
 * checked on the way out, so callers must ask IsSupportedCondition themselves.
 */
#include "pipeline/model.h"

#include "base/text.h"

namespace vrk::pipeline {

namespace {

std::string conditionOf(std::string_view written) {
  std::string_view c = TrimSpace(written);
  if (c.empty()) return "success()";
  return std::string(c);
}

}  // namespace

bool IsSupportedCondition(std::string_view condition) {
  return condition == "success()" || condition == "failure()" || condition == "always()";
}

bool ConditionHolds(std::string_view condition, bool previousFailed) {
  if (condition == "always()") return true;
  if (condition == "failure()") return previousFailed;
  // Any text other than the two above is treated like success().
  return !previousFailed;
}

std::string InvalidConditionMessage(std::string_view condition) {
  return "invalid if condition " + Quote(condition) +
         ". Supported conditions: success(), failure(), always()";
}

std::string Step::Condition() const { return conditionOf(If); }

std::string Job::Condition() const { return conditionOf(If); }

std::string Step::ArtifactsWhenValue() const {
  std::string_view w = TrimSpace(ArtifactsWhen);
  return w.empty() ? std::string(kArtifactsOnSuccess) : std::string(w);
}

const pipeline::DockerBuild* Step::ContainerBuild() const {
  if (DockerBuild) return &*DockerBuild;
  if (Docker) return &*Docker;
  return nullptr;
}

int64_t Stage::EffectiveMaxParallel() const {
  // A 0 that was written down comes back as 0; only an unwritten one becomes 1.
  if (MaxParallel < 1 && !maxParallelDefined) return 1;
  return MaxParallel;
}

}  // namespace vrk::pipeline
