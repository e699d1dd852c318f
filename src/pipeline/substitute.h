// References inside pipeline texts and their substitution, in the fixed order: matrix, job
// outputs, parameters, functions (hashFiles), variables. Also the layering of step environment,
// working directory and shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Job outputs seen by a job: job name -> output name -> value.
using JobOutputs = std::map<std::string, StringMap>;

Result<std::string> Substitute(std::string_view text, const StringMap& env);
Result<std::string> SubstituteNeedsOutputs(std::string_view text, const std::string& jobName,
                                           const std::vector<std::string>& needs,
                                           const JobOutputs& outputs);
Result<std::string> SubstituteExpressions(const Pipeline& p, std::string_view text);
Result<std::string> SubstituteAll(const Pipeline& p, std::string_view text, const StringMap& env,
                                  const std::string& jobName, const std::vector<std::string>& needs,
                                  const JobOutputs& outputs);
Result<std::string> SubstituteAllForJob(const Pipeline& p, std::string_view text,
                                        const StringMap& env, const JobOutputs& outputs,
                                        const Job& job);

struct OutputReference {
  std::string Job;
  std::string Name;
  std::string Text;  // "needs.<job>.outputs.<name>", without "${" and "}"
};
struct OutputReferenceScan {
  // Well-formed references, each distinct one once, in order of first appearance.
  std::vector<OutputReference> refs;
  // Every "${needs.<anything but }>}" that is not well-formed, whole, in order, with repeats.
  std::vector<std::string> malformed;
};
OutputReferenceScan OutputReferences(std::string_view text);
// The check validation runs on every text: unknown functions, broken hashFiles syntax (as
// "invalid hashFiles expression syntax") and unsafe hashFiles patterns (with their own text).
std::optional<Error> ValidateExpressionReferences(std::string_view text);

// Layers: process environment, environment files, pipeline, stage, job, step. An index of -1
// (or out of range) stops the layering at that level. Values are returned unsubstituted.
StringMap ResolveStepEnv(const Pipeline& p, int stage, int job, int step);
std::string ResolveStepWorkingDir(const Pipeline& p, int stage, int job, int step);
std::string ResolveStepShell(const Pipeline& p, int stage, int job, int step);

// The error's message, with " in step %q" added to an undefined-variable message when the step
// has a name.
std::string withStepVariableError(const Error& err, const std::string& stepName);

}  // namespace vrk::pipeline
