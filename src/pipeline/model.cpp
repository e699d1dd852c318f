#include "pipeline/model.h"

#include "base/text.h"

namespace vrk::pipeline {

std::string Step::Condition() const {
  std::string_view c = TrimSpace(If);
  if (c.empty()) return "success()";
  return std::string(c);
}

const pipeline::DockerBuild* Step::ContainerBuild() const {
  if (DockerBuild) return &*DockerBuild;
  if (Docker) return &*Docker;
  return nullptr;
}

int64_t Stage::EffectiveMaxParallel() const {
  if (MaxParallel < 1 && !maxParallelDefined) return 1;
  return MaxParallel;
}

}  // namespace vrk::pipeline
