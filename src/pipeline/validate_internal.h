// State shared by the validation rules while one pipeline is checked. Only the validate*.cpp
// files use it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipeline/model.h"

namespace vrk::pipeline::validation {

// The step environment while walking the tree: the pipeline-level layers are resolved once, and
// each stage, job and step overlays its own map and takes it off again afterwards. Copying the
// whole environment for every step would make big pipelines quadratic.
class LayeredEnv {
 public:
  explicit LayeredEnv(StringMap base) : env_(std::move(base)) {}
  // Returns a mark for pop().
  size_t push(const StringMap& layer);
  void pop(size_t mark);
  const StringMap& map() const { return env_; }

 private:
  StringMap env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> undo_;
};

struct Run {
  const Pipeline& p;
  std::string baseDir;
  std::vector<std::string> msgs;
  std::unordered_set<std::string> declaredParams;  // every non-blank name, valid or not
  std::map<std::string, const Parameter*> paramDefs;

  void add(std::string m) { msgs.push_back(std::move(m)); }
  // "<ctx>: <text>"
  void add(const std::string& ctx, std::string_view text);
};

struct StageScope {
  int index = 0;
  const Stage& stage;
  std::string context;                          // stage[0] "build"
  std::unordered_map<std::string, int> jobIndex;  // non-blank name -> first index
};

struct JobScope {
  int index = 0;
  const Job& job;
  std::string context;  // stage context + job indexed name
  std::string label;    // stage[0] "build", job "x"
  std::unordered_set<std::string> needs;
  std::set<std::string> matrixCommon;  // variables every variant defines (folded matrix jobs)
};

// kind[index] plus, for a non-blank name, a space and the quoted name.
std::string indexedName(std::string_view kind, int index, std::string_view name);
bool isBlank(std::string_view s);

// The message of the shell check, if it fails.
std::optional<std::string> shellProblem(std::string_view shell);
// The message of the working-directory check, if it fails; baseDir empty skips the disk.
std::optional<std::string> workingDirProblem(std::string_view wd, const std::string& baseDir);

// The message of the timeout check (a positive duration of at most 30 days), if it fails;
// a blank timeout means none and passes.
std::optional<std::string> timeoutProblem(std::string_view timeout);

// What the disk says about a path: missing (also when a parent is not a folder), a folder, or
// something else; `error` carries any other failure to inspect it.
struct PathInfo {
  bool exists = false;
  bool isDir = false;
  std::string error;
};
PathInfo inspectPath(const std::string& path);

void validateStep(Run& run, const StageScope& ss, const JobScope& js, int stepIndex,
                  LayeredEnv& env);

// "a -> b -> a" for the first dependency cycle among the stage's jobs, or "".
std::string detectNeedsCycle(const Stage& stage);

}  // namespace vrk::pipeline::validation
