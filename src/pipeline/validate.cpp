// Validation of the pipeline, its parameters, environment files, stages and jobs. The step rules
// live in validate_step.cpp. Every problem becomes one message and checking always goes on, so a
// user sees everything wrong with a file at once.
#include "pipeline/validate.h"

#include "base/paths.h"
#include "base/text.h"
#include "pipeline/envfiles.h"
#include "pipeline/load.h"
#include "pipeline/matrix.h"
#include "pipeline/params.h"
#include "pipeline/substitute.h"
#include "pipeline/validate_internal.h"
#include "pipeline/validate_refs.h"

namespace vrk::pipeline {

namespace {

using namespace validation;

// A letter or underscore, then letters, digits, underscores and (when allowed) hyphens.
bool matchesName(std::string_view s, bool hyphens) {
  // The first character is read below, so an empty name has to leave here. "a-1" passes only with
  // hyphens allowed, and "1a" fails either way.
  if (s.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9') && !(hyphens && c == '-')) return false;
  }
  return true;
}

// A blank name ends the checks for that entry, since the other messages identify the parameter by
// its name. A badly formed name does not: it is still recorded and its remaining fields are
// checked.
void validateParameters(Run& run) {
  for (const Parameter& param : run.p.Parameters) {
    if (isBlank(param.Name)) {
      run.add("parameter name is required");
      continue;
    }
    std::string q = Quote(param.Name);
    if (!isReferenceName(param.Name)) {
      run.add("parameter " + q + ": name must match ^[A-Za-z_][A-Za-z0-9_]*$");
    }
    // insert reports whether the name was new, so the first use is silent and every later one gets
    // a message.
    if (!run.declaredParams.insert(param.Name).second) run.add("duplicate parameter name " + q);
    std::string type = param.Type.empty() ? "string" : param.Type;
    if (type != "string") {
      run.add("parameter " + q + ": unsupported type " + Quote(type) + "; supported types: string");
    }
    if (!param.requiredParseError.empty()) {
      run.add("parameter " + q + ": required must be a boolean, got " + Quote(param.requiredParseError));
    }
    if (!param.secretParseError.empty()) {
      run.add("parameter " + q + ": secret must be a boolean, got " + Quote(param.secretParseError));
    }
    // DefaultDefined, not the text, decides whether there is a default, so an empty default is
    // also compared with the allowed values. An empty Allowed list permits any default.
    if (param.DefaultDefined && !param.Allowed.empty()) {
      bool ok = false;
      for (const std::string& a : param.Allowed) ok = ok || a == param.Default;
      if (!ok) {
        // A secret's default is not shown, like every other value of a secret parameter.
        const bool hidden = param.Secret || IsSensitiveName(param.Name);
        run.add("parameter " + q + ": default value " + (hidden ? Quote("****") : Quote(param.Default)) +
                " is not in allowed values");
      }
    }
  }
}

void validatePipelineFields(Run& run) {
  const Pipeline& p = run.p;
  if (isBlank(p.Name)) run.add("pipeline.name is required");
  if (p.Stages.empty()) run.add("pipeline must contain at least one stage");
  if (auto m = shellProblem(p.Shell)) run.add(*m);
  if (auto m = workingDirProblem(p.WorkingDir, run.baseDir)) run.add(*m);
}

// A path that breaks the path rule gets that message alone and is not looked up on disk.
void validateEnvFiles(Run& run) {
  for (const std::string& path : run.p.EnvFiles) {
    if (auto err = ValidateEnvFilePath(path)) {
      run.add(err->message());
      continue;
    }
    // Without a base directory there is nothing to resolve the path against, so only the existence
    // check is skipped.
    if (run.baseDir.empty()) continue;
    // The lookup uses the trimmed path, while the message quotes it as written.
    if (!inspectPath(JoinPath(run.baseDir, TrimSpace(path))).exists) {
      run.add("env file " + Quote(path) + " does not exist");
    }
  }
}

// Dereferences job.Strategy without a test, so the caller must have checked that it is set.
void validateStrategy(Run& run, const Job& job) {
  const Strategy& s = *job.Strategy;
  std::string q = Quote(job.Name);
  if (s.Matrix.empty()) run.add("job " + q + ": matrix must contain at least one variant");
  // Order decides the count when it has entries, otherwise the matrix size does. Exactly
  // kMaxMatrixVariants variants are still accepted.
  size_t variants = s.Order.empty() ? s.Matrix.size() : s.Order.size();
  if (variants > kMaxMatrixVariants) {
    run.add("job " + q + ": matrix must not contain more than " +
            std::to_string(kMaxMatrixVariants) + " variants");
  }
  for (const std::string& v : s.InvalidValues) {
    run.add("job " + q + ": matrix value " + Quote(v) + " must be a string");
  }
  for (const std::string& variant : s.Order) {
    if (!matchesName(variant, true)) {
      run.add("job " + q + ": matrix variant name " + Quote(variant) +
              " must match ^[A-Za-z_][A-Za-z0-9_-]*$");
    }
    auto it = s.Matrix.find(variant);
    // A variant listed in Order without a matrix entry has no variables to check.
    if (it == s.Matrix.end()) continue;
    for (const auto& [name, value] : it->second) {
      if (!matchesName(name, false)) {
        run.add("job " + q + ": matrix variable name " + Quote(name) +
                " must match ^[A-Za-z_][A-Za-z0-9_]*$");
      }
    }
  }
}

// Needs messages for one job; returns true when an entry would make the cycle search
// meaningless (itself, a repeat, or anything that is not a job of this stage, blanks included).
bool validateNeeds(Run& run, const StageScope& ss, JobScope& js) {
  bool invalid = false;
  for (const std::string& need : js.job.Needs) {
    bool repeated = !js.needs.insert(need).second;
    // The index must already hold all jobs of the stage, so that a job may need one declared after
    // it.
    bool known = ss.jobIndex.contains(need);
    if (repeated || need == js.job.Name || !known) invalid = true;
    // Blank entries name no job: the scheduler ignores them, so they carry no message here, but
    // (like any entry that is not a job of the stage) they do switch off the cycle search.
    if (isBlank(need)) continue;
    // An entry gets at most one message, and the order of the tests picks it: for job "a" with
    // needs "a", "a", the first entry reads as needing itself and the second as a duplicate.
    if (repeated) {
      run.add(js.label, "duplicate needs entry " + Quote(need));
    } else if (need == js.job.Name) {
      run.add(js.label, "job cannot need itself");
    } else if (Contains(need, "[") && Contains(need, "]")) {
      run.add("specific matrix variant needs are not supported yet: " + need);
    } else if (!known) {
      run.add(js.label, "needs references unknown job " + Quote(need));
    }
  }
  return invalid;
}

// Checks the job's own fields, then its needs, then its steps. validateStep receives js, so its
// matrixCommon and needs are filled before the step loop starts. The result is that of
// validateNeeds: true tells the stage to leave out the cycle search.
bool validateJob(Run& run, const StageScope& ss, int ji, LayeredEnv& env) {
  const Job& job = ss.stage.Jobs[ji];
  JobScope js{ji, job, ss.context + " " + indexedName("job", ji, job.Name),
              "stage[" + std::to_string(ss.index) + "] " + Quote(ss.stage.Name) + ", job " +
                  Quote(job.Name),
              {}, {}};
  if (isBlank(job.Name)) run.add(js.context, "name is required");
  if (auto m = shellProblem(job.Shell)) run.add(js.context, *m);
  if (auto m = workingDirProblem(job.WorkingDir, run.baseDir)) run.add(js.context, *m);
  if (auto m = timeoutProblem(job.Timeout)) run.add(js.context, *m);
  if (std::string cond = job.Condition(); !IsSupportedCondition(cond)) {
    run.add(js.context, InvalidConditionMessage(cond));
  }
  if (job.Strategy) {
    validateStrategy(run, job);
    js.matrixCommon = commonMatrixVariables(*job.Strategy);
  }
  bool invalidNeeds = validateNeeds(run, ss, js);
  if (job.Steps.empty()) run.add(js.context, "at least one step is required");

  // The job's variables are in place only while its own steps are checked. env is shared with the
  // other jobs, so a return added between push and pop would leave this layer behind for the next
  // job.
  size_t mark = env.push(job.Env);
  for (size_t k = 0; k < job.Steps.size(); ++k) validateStep(run, ss, js, static_cast<int>(k), env);
  env.pop(mark);
  return invalidNeeds;
}

// Works in a fixed order: the job index is built first because the duplicate check and
// validateNeeds read it, and the cycle search comes last because it depends on what all the jobs
// reported.
void validateStage(Run& run, int si, LayeredEnv& env) {
  const Stage& stage = run.p.Stages[si];
  StageScope ss{si, stage, indexedName("stage", si, stage.Name), {}};
  const std::string& S = ss.context;
  if (isBlank(stage.Name)) run.add(S, "name is required");
  // A value that could not be read as an integer gets only that message; the range test would
  // judge a number the user did not write.
  if (!stage.maxParallelParseError.empty()) {
    run.add(S, "maxParallel must be an integer, got " + Quote(stage.maxParallelParseError));
  } else if (stage.EffectiveMaxParallel() < 1) {
    run.add(S, "maxParallel must be greater than or equal to 1");
  }
  if (auto m = shellProblem(stage.Shell)) run.add(S, *m);
  if (auto m = workingDirProblem(stage.WorkingDir, run.baseDir)) run.add(S, *m);
  if (stage.Jobs.empty()) run.add(S, "at least one job is required");

  for (size_t j = 0; j < stage.Jobs.size(); ++j) {
    const std::string& name = stage.Jobs[j].Name;
    // emplace keeps the first entry for a name. With jobs "a", "b", "a" the index holds 0 for "a",
    // so the loop below reports job[2] as a duplicate of job[0].
    if (!isBlank(name)) ss.jobIndex.emplace(name, static_cast<int>(j));
  }
  for (size_t j = 0; j < stage.Jobs.size(); ++j) {
    const std::string& name = stage.Jobs[j].Name;
    if (isBlank(name)) continue;
    int first = ss.jobIndex.at(name);
    if (first != static_cast<int>(j)) {
      run.add(S + " " + indexedName("job", static_cast<int>(j), name),
              "duplicate job name " + Quote(name) + " also used by job[" + std::to_string(first) + "]");
    }
  }

  bool invalidNeeds = false;
  size_t mark = env.push(stage.Env);
  for (size_t j = 0; j < stage.Jobs.size(); ++j) {
    // The call stands left of || so that it runs for every job. The other way round, one job with
    // invalid needs would cut off the checks of all jobs after it.
    invalidNeeds = validateJob(run, ss, static_cast<int>(j), env) || invalidNeeds;
  }
  env.pop(mark);

  if (!invalidNeeds) {
    // An empty string means that no cycle was found.
    std::string cycle = detectNeedsCycle(stage);
    if (!cycle.empty()) run.add(S, "job dependency cycle detected: " + cycle);
  }
}

}  // namespace

// Gathers the messages of all checks in one Run and returns them together as a single error, or
// nullopt when there are none.
std::optional<Error> validate(const Pipeline& p, const std::string& baseDir) {
  Run run{p, baseDir, {}, {}, ParameterDefinitions(p)};
  validateParameters(run);
  validatePipelineFields(run);
  validateEnvFiles(run);
  if (!p.Stages.empty()) {
    // Process environment, environment files and pipeline env: the layers every step shares.
    LayeredEnv env(ResolveStepEnv(p, -1, -1, -1));
    // The same env passes through all stages, and each stage adds and removes its own layer on top
    // of the shared ones.
    for (size_t s = 0; s < p.Stages.size(); ++s) validateStage(run, static_cast<int>(s), env);
  }
  if (run.msgs.empty()) return std::nullopt;
  return MakeValidationErrors(std::move(run.msgs));
}

}  // namespace vrk::pipeline
