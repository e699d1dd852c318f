// Choosing part of a pipeline to run: named jobs and stages, plus everything they need.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "engine/executor.h"

namespace vrk::engine {

namespace {

// Blank names are dropped and a repeated name keeps its first place, so the lists shown in error
// messages follow the order of the pipeline.
void addUnique(std::vector<std::string>& names, const std::string& name) {
  if (TrimSpace(name).empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The plural comes from appending "s" to `what`, so passing "job" yields both "unknown job" and
// "known jobs"; `what` must therefore be a noun with a regular plural.
Error unknownName(const char* what, const std::string& name,
                  const std::vector<std::string>& known) {
  return Error(std::string("unknown ") + what + " " + Quote(name) + " (known " + what +
                   "s: " + Join(known, ", ") + ")",
               ErrorKind::Usage);
}

}  // namespace

Result<std::set<std::pair<size_t, size_t>>> SelectJobs(const pipeline::Pipeline& p,
                                                       const std::vector<std::string>& jobs,
                                                       const std::vector<std::string>& stages) {
  std::set<std::pair<size_t, size_t>> chosen;
  std::vector<std::string> knownJobs, knownStages;
  for (const pipeline::Stage& stage : p.Stages) {
    addUnique(knownStages, stage.Name);
    for (const pipeline::Job& job : stage.Jobs) {
      // Both forms are listed because the matching below accepts either the base name or the full
      // name.
      if (!job.BaseName.empty()) addUnique(knownJobs, job.BaseName);
      addUnique(knownJobs, job.Name);
    }
  }

  for (const std::string& name : stages) {
    bool found = false;
    for (size_t s = 0; s < p.Stages.size(); ++s) {
      if (p.Stages[s].Name != name) continue;
      found = true;
      for (size_t j = 0; j < p.Stages[s].Jobs.size(); ++j) chosen.insert({s, j});
    }
    if (!found) return Fail(unknownName("stage", name, knownStages));
  }
  for (const std::string& name : jobs) {
    bool found = false;
    for (size_t s = 0; s < p.Stages.size(); ++s) {
      for (size_t j = 0; j < p.Stages[s].Jobs.size(); ++j) {
        const pipeline::Job& job = p.Stages[s].Jobs[j];
        // The search does not stop at the first match: a base name picks every job that carries
        // it, and a name used in several stages picks the job in each of them.
        if (job.Name != name && job.BaseName != name) continue;
        found = true;
        chosen.insert({s, j});
      }
    }
    if (!found) return Fail(unknownName("job", name, knownJobs));
  }

  AddNeededJobs(p, chosen);
  return chosen;
}

// Extends `chosen` in place. If job 2 needs job 1 and job 1 needs job 0, starting from {(0,2)}
// adds (0,1) and then (0,0).
void AddNeededJobs(const pipeline::Pipeline& p, std::set<std::pair<size_t, size_t>>& chosen) {
  // Needs name jobs of the same stage (a matrix need is already expanded to its variants); follow
  // them until nothing new turns up.
  std::vector<std::pair<size_t, size_t>> todo(chosen.begin(), chosen.end());
  while (!todo.empty()) {
    auto [s, j] = todo.back();
    todo.pop_back();
    if (s >= p.Stages.size() || j >= p.Stages[s].Jobs.size()) continue;
    const pipeline::Stage& stage = p.Stages[s];
    for (const std::string& need : stage.Jobs[j].Needs) {
      for (size_t k = 0; k < stage.Jobs.size(); ++k) {
        // `insert` reports true only for a new pair, so each job is queued at most once and a
        // cycle among needs still ends. A need that matches no job adds nothing here.
        if (stage.Jobs[k].Name == need && chosen.insert({s, k}).second) todo.push_back({s, k});
      }
    }
  }
}

}  // namespace vrk::engine
