#include "store/build.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>
#include <tuple>

#include <fmt/format.h>

namespace vrk::store {

bool IsTerminalStatus(std::string_view status) {
  return status == StatusSuccess || status == StatusFailed || status == StatusCancelled;
}

namespace {

using Position = std::tuple<size_t, size_t, size_t>;
using NameTriple = std::tuple<std::string_view, std::string_view, std::string_view>;

constexpr size_t kAfterAll = std::numeric_limits<size_t>::max();

// Where each artifact's step stands in the pipeline (after all nodes when its step is unknown).
// Later occurrences overwrite earlier ones: a name triple that occurs twice counts at its last.
std::vector<Position> artifactPositions(const Build& build) {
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
  std::vector<Position> out;
  out.reserve(build.Artifacts.size());
  for (const Artifact& a : build.Artifacts) {
    auto it = positions.find(NameTriple{a.Stage, a.Job, a.Step});
    out.push_back(it == positions.end() ? Position{kAfterAll, kAfterAll, kAfterAll} : it->second);
  }
  return out;
}

bool artifactBefore(const Position& xp, const Artifact& x, const Position& yp, const Artifact& y) {
  return std::tie(xp, x.OriginalPath, x.FileName, x.StoredPath) <
         std::tie(yp, y.OriginalPath, y.FileName, y.StoredPath);
}

// Artifacts are shown grouped by the node that produced them, in pipeline order, so that a record
// reads top to bottom no matter in which order parallel jobs finished.
void sortArtifacts(Build& build) {
  if (build.Artifacts.size() < 2) return;
  std::vector<Position> positions = artifactPositions(build);
  struct Keyed {
    Position pos;
    Artifact artifact;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(build.Artifacts.size());
  for (size_t i = 0; i < build.Artifacts.size(); ++i) {
    keyed.push_back(Keyed{positions[i], std::move(build.Artifacts[i])});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return artifactBefore(x.pos, x.artifact, y.pos, y.artifact);
  });
  for (size_t i = 0; i < keyed.size(); ++i) build.Artifacts[i] = std::move(keyed[i].artifact);
}

}  // namespace

bool IsNormalized(const Build& build) {
  if (build.Artifacts.size() < 2) return true;
  std::vector<Position> positions = artifactPositions(build);
  for (size_t i = 1; i < positions.size(); ++i) {
    if (artifactBefore(positions[i], build.Artifacts[i], positions[i - 1], build.Artifacts[i - 1])) {
      return false;
    }
  }
  return true;
}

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
