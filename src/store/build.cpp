#include "store/build.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

namespace vrk::store {

bool IsTerminalStatus(std::string_view status) {
  return status == StatusSuccess || status == StatusFailed || status == StatusCancelled;
}

namespace {

using Position = std::tuple<size_t, size_t, size_t>;
using NameTriple = std::tuple<std::string_view, std::string_view, std::string_view>;

// Artifacts are shown grouped by the node that produced them, in pipeline order, so that a record
// reads top to bottom no matter in which order parallel jobs finished.
void sortArtifacts(Build& build) {
  if (build.Artifacts.size() < 2) return;

  // Later occurrences overwrite earlier ones: a name triple that occurs twice counts at its last.
  std::map<NameTriple, Position> positions;
  for (size_t s = 0; s < build.Stages.size(); ++s) {
    const BuildStage& stage = build.Stages[s];
    for (size_t j = 0; j < stage.Jobs.size(); ++j) {
      const BuildJob& job = stage.Jobs[j];
      for (size_t k = 0; k < job.Steps.size(); ++k) {
        positions[NameTriple{stage.Name, job.Name, job.Steps[k].Name}] = Position{s, j, k};
      }
    }
  }
  constexpr size_t kAfterAll = std::numeric_limits<size_t>::max();
  auto positionOf = [&](const Artifact& a) {
    auto it = positions.find(NameTriple{a.Stage, a.Job, a.Step});
    return it == positions.end() ? Position{kAfterAll, kAfterAll, kAfterAll} : it->second;
  };

  struct Keyed {
    Position pos;
    Artifact artifact;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(build.Artifacts.size());
  for (Artifact& a : build.Artifacts) {
    Position pos = positionOf(a);
    keyed.push_back(Keyed{pos, std::move(a)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(x.pos, x.artifact.OriginalPath, x.artifact.FileName, x.artifact.StoredPath) <
           std::tie(y.pos, y.artifact.OriginalPath, y.artifact.FileName, y.artifact.StoredPath);
  });
  for (size_t i = 0; i < keyed.size(); ++i) build.Artifacts[i] = std::move(keyed[i].artifact);
}

}  // namespace

void NormalizeBuild(Build& build) {
  // Absent "needs" and "outputs" are already empty containers in this representation; the writer
  // turns empty needs into [] rather than null.
  sortArtifacts(build);
}

std::string StageNodeID(size_t stage) { return fmt::format("stage-{:03d}", stage); }

std::string JobNodeID(size_t stage, size_t job) {
  return fmt::format("{}-job-{:03d}", StageNodeID(stage), job);
}

std::string StepNodeID(size_t stage, size_t job, size_t step) {
  return fmt::format("{}-step-{:03d}", JobNodeID(stage, job), step);
}

std::string HostOS() { return "linux"; }

std::string HostArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace vrk::store
