/*
 * Turns a job with a matrix into one job per variant and fills in the ${matrix.<name>} references
 * in a job's texts. Expansion goes stage by stage: it takes the strategy out of the job, gives
 * each copy its own variable map, then points needs at the copies. Substitution relies on that
 * state: a job that still has a strategy is only checked, one with variables gets their values,
 * and any other job may not contain a reference.
 */
#include "pipeline/matrix.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "pipeline/validate_refs.h"

namespace vrk::pipeline {

namespace {

std::string invalidSyntax(std::string_view match) {
  return "invalid matrix reference syntax " + Quote(match) + "; expected ${matrix.<name>}";
}

std::string unknownVariable(std::string_view name, const std::string& job) {
  return "unknown matrix variable " + Quote(name) + " for job " + Quote(job);
}

std::vector<std::string> variantOrder(const Strategy& s) {
  if (!s.Order.empty()) return s.Order;
  std::vector<std::string> names;  // std::map keeps them sorted by bytes
  for (const auto& [name, vars] : s.Matrix) names.push_back(name);
  return names;
}

std::string expandedName(const std::string& base, const std::string& variant) {
  return base + "[" + variant + "]";
}

// `base` has had its strategy taken out, so copies do not carry the whole matrix each.
Job expandedJob(const Job& base, const std::string& variant, const Strategy& s) {
  Job j = base;
  j.Name = expandedName(base.Name, variant);
  j.BaseName = base.Name;
  StringMap vars{{"name", variant}};
  // A variant that is listed in Order but has no entry in Matrix still becomes a job, with "name"
  // as its only variable.
  if (auto it = s.Matrix.find(variant); it != s.Matrix.end()) {
    for (const auto& [k, v] : it->second) vars[k] = v;
  }
  j.Matrix = std::move(vars);
  return j;
}

// Works in two passes because a job may need one that stands later in the stage; needs can be
// rewritten only once all expanded names are known.
void expandStage(Stage& stage) {
  std::vector<Job> jobs;
  jobs.reserve(stage.Jobs.size());
  std::unordered_map<std::string, std::vector<std::string>> expanded;
  for (Job& job : stage.Jobs) {
    if (!job.Strategy || job.Strategy->Matrix.empty()) {
      jobs.push_back(std::move(job));
      continue;
    }
    const Strategy s = std::move(*job.Strategy);
    // An optional that was moved from still holds a value. Without the reset each copy would count
    // as still folded in substituteMatrixWith.
    job.Strategy.reset();
    std::vector<std::string>& names = expanded[job.Name];
    for (const std::string& variant : variantOrder(s)) {
      jobs.push_back(expandedJob(job, variant, s));
      names.push_back(jobs.back().Name);
    }
  }
  if (!expanded.empty()) {
    for (Job& job : jobs) {
      bool touches = false;
      for (const std::string& n : job.Needs) touches = touches || expanded.contains(n);
      if (!touches) continue;
      // Keeps the order: with build expanded to dev and prod, needs "lint, build" become "lint,
      // build[dev], build[prod]". The names are copied, since several jobs may need the same one.
      std::vector<std::string> needs;
      for (std::string& n : job.Needs) {
        auto it = expanded.find(n);
        if (it == expanded.end()) {
          needs.push_back(std::move(n));
        } else {
          needs.insert(needs.end(), it->second.begin(), it->second.end());
        }
      }
      job.Needs = std::move(needs);
    }
  }
  stage.Jobs = std::move(jobs);
}

}  // namespace

void ExpandMatrix(Pipeline& p) {
  for (Stage& stage : p.Stages) expandStage(stage);
}

std::vector<std::string> ExpandedJobNames(const Job& job) {
  std::vector<std::string> names;
  if (!job.Strategy || job.Strategy->Matrix.empty()) return names;
  std::unordered_set<std::string> seen;
  for (const std::string& variant : variantOrder(*job.Strategy)) {
    if (seen.insert(variant).second) names.push_back(expandedName(job.Name, variant));
  }
  return names;
}

// Starts with the first variant's variables and drops those that a later one lacks: {os, arch} and
// {os} leave {os}. Without variants the set is empty.
std::set<std::string> commonMatrixVariables(const Strategy& s) {
  std::set<std::string> common;
  bool first = true;
  for (const auto& [variant, vars] : s.Matrix) {
    if (first) {
      for (const auto& [k, v] : vars) common.insert(k);
      first = false;
      continue;
    }
    for (auto it = common.begin(); it != common.end();) {
      it = vars.contains(*it) ? std::next(it) : common.erase(it);
    }
  }
  return common;
}

Result<std::string> SubstituteMatrix(std::string_view text, const Job& job) {
  // The intersection over all variants is computed only when the text holds a reference.
  if (job.Strategy && text.find(kMatrixPrefix) != std::string_view::npos) {
    return substituteMatrixWith(text, job, commonMatrixVariables(*job.Strategy));
  }
  return substituteMatrixWith(text, job, {});
}

Result<std::string> substituteMatrixWith(std::string_view text, const Job& job,
                                         const std::set<std::string>& common) {
  auto all = catchAllReferences(text, kMatrixPrefix);
  if (all.empty()) return std::string(text);

  if (job.Strategy) {
    // Still folded (validation): the values are not known yet, only that every variant must be
    // able to supply them.
    if (const RefMatch* bad = firstMalformed(all)) return Fail(invalidSyntax(bad->text));
    for (const RefMatch& m : wellFormedReferences(text, kMatrixPrefix)) {
      // "name" is accepted without being in the common set because expandedJob supplies it for
      // each variant.
      if (m.inner != "name" && !common.contains(std::string(m.inner))) {
        return Fail(unknownVariable(m.inner, job.Name));
      }
    }
    return replaceReferences(text, kMatrixPrefix, [](std::string_view) { return "matrix"; });
  }

  if (job.Matrix && !job.Matrix->empty()) {
    std::optional<std::string> missing;
    std::string result = replaceReferences(text, kMatrixPrefix, [&](std::string_view name) {
      auto it = job.Matrix->find(std::string(name));
      if (it == job.Matrix->end()) {
        // A later unknown name overwrites an earlier one, so the last is reported. The reference
        // is put back only to complete the text, which is then discarded.
        missing = std::string(name);
        return std::string(kMatrixPrefix) + std::string(name) + "}";
      }
      return it->second;
    });
    if (missing) return Fail(unknownVariable(*missing, job.Name));
    // Scans the result and not the input, so malformed reference text that came in through a
    // variable's value is refused too.
    auto left = catchAllReferences(result, kMatrixPrefix);
    if (const RefMatch* bad = firstMalformed(left)) return Fail(invalidSyntax(bad->text));
    return result;
  }

  return Fail("matrix variable reference used in non-matrix job " + Quote(job.Name));
}

}  // namespace vrk::pipeline
