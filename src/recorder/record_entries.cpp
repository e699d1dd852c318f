// The record's initial stage, job and step entries, and the step fields taken from the engine's
// details map.
#include <string>

#include "base/text.h"
#include "pipeline/substitute.h"
#include "recorder/recorder.h"

namespace vrk::recorder {
namespace {

// Builds a queued tree of stage, job and step entries from the pipeline, and later folds a
// finished step's string map into its entry. NewBuildStages keeps the pipeline's order, so one set
// of indexes addresses the same node in both trees. applyStepDetails reads the map through small
// helpers that differ on an absent key: the IfPresent setters leave the field alone, while valueOf
// yields an empty text.
std::string stepType(const pipeline::Step& step) {
  if (step.DownloadArtifacts) return "downloadArtifacts";
  if (step.Docker || step.DockerBuild) return "dockerBuild";
  // A cache step starts as "run"; its details make it "cache" when it finishes.
  return "run";
}

// Null tells an absent key from one with an empty value. The pointer refers into `d`, so it must
// not outlive the map.
const std::string* lookup(const engine::Details& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

std::string valueOf(const engine::Details& d, const std::string& key) {
  const std::string* v = lookup(d, key);
  return v ? *v : std::string();
}

// "true" and nothing else is true.
bool flag(const engine::Details& d, const std::string& key) { return valueOf(d, key) == "true"; }

void setFlagIfPresent(const engine::Details& d, const std::string& key, bool& field) {
  if (lookup(d, key)) field = flag(d, key);
}

// A key that is present but empty clears the field.
void setTextIfPresent(const engine::Details& d, const std::string& key, std::string& field) {
  if (const std::string* v = lookup(d, key)) field = *v;
}

// An absent value, or one ParseInt64 rejects, keeps the number already recorded.
void setCountIfWhole(const engine::Details& d, const std::string& key, int64_t& field) {
  const std::string* v = lookup(d, key);
  if (!v) return;
  if (auto n = ParseInt64(*v)) field = *n;
}

std::vector<std::string> lines(const std::string& text) { return Split(text, "\n"); }

}  // namespace

std::vector<store::BuildStage> NewBuildStages(const pipeline::Pipeline& p) {
  std::vector<store::BuildStage> stages;
  stages.reserve(p.Stages.size());
  for (size_t s = 0; s < p.Stages.size(); ++s) {
    const auto& ps = p.Stages[s];
    store::BuildStage bs;
    bs.ID = store::StageNodeID(s);
    bs.Type = "stage";
    bs.Status = store::StatusQueued;
    bs.Name = ps.Name;
    bs.MaxParallel = ps.EffectiveMaxParallel();
    for (size_t j = 0; j < ps.Jobs.size(); ++j) {
      const auto& pj = ps.Jobs[j];
      store::BuildJob bj;
      // The id comes from positions, not names, and must be set before the step loop copies it
      // into each ParentID.
      bj.ID = store::JobNodeID(s, j);
      bj.ParentID = bs.ID;
      bj.Type = "job";
      bj.Status = store::StatusQueued;
      bj.Name = pj.Name;
      bj.BaseName = pj.BaseName;
      if (pj.Matrix) bj.Matrix = *pj.Matrix;
      bj.Needs = pj.Needs;
      for (size_t k = 0; k < pj.Steps.size(); ++k) {
        const auto& pk = pj.Steps[k];
        int si = static_cast<int>(s), ji = static_cast<int>(j), ki = static_cast<int>(k);
        store::BuildStep bk;
        bk.ID = store::StepNodeID(s, j, k);
        bk.ParentID = bj.ID;
        bk.Status = store::StatusQueued;
        bk.Name = pk.Name;
        bk.Type = stepType(pk);
        bk.Condition = pk.Condition();
        bk.ContinueOnError = pk.ContinueOnError;
        bk.WorkingDir = pipeline::ResolveStepWorkingDir(p, si, ji, ki);
        bk.Shell = pipeline::ResolveStepShell(p, si, ji, ki);
        bj.Steps.push_back(std::move(bk));
      }
      // Moved in only once its steps are attached; bj must not be read after this.
      bs.Jobs.push_back(std::move(bj));
    }
    stages.push_back(std::move(bs));
  }
  return stages;
}

void applyStepDetails(store::BuildStep& step, const engine::Details& d) {
  // Without this return an empty map would wipe Timeout and RetryDelay below.
  if (d.empty()) return;
  setCountIfWhole(d, "attempts", step.Attempts);
  setCountIfWhole(d, "maxAttempts", step.MaxAttempts);
  setFlagIfPresent(d, "timedOut", step.TimedOut);
  // The engine writes these only when the step sets them, so an absent key means none.
  step.Timeout = valueOf(d, "timeout");
  step.RetryDelay = valueOf(d, "retryDelay");
  // Must run before the two type tests below: a step recorded as "run" becomes "cache" here. An
  // empty type keeps the one from stepType.
  if (std::string t = valueOf(d, "type"); !t.empty()) step.Type = t;

  if (step.Type == "cache") {
    store::StepCache c;
    c.Action = valueOf(d, "cacheAction");
    c.Key = valueOf(d, "cacheKey");
    c.MatchedKey = valueOf(d, "cacheMatchedKey");
    c.MatchedRestoreKey = valueOf(d, "cacheMatchedRestoreKey");
    c.Hit = flag(d, "cacheHit");
    if (std::string paths = valueOf(d, "cachePaths"); !paths.empty()) c.Paths = lines(paths);
    step.Cache = std::move(c);
  }
  if (step.Type == "downloadArtifacts") {
    store::StepDownloadArtifacts da;
    da.From = valueOf(d, "downloadFrom");
    da.To = valueOf(d, "downloadTo");
    da.Overwrite = flag(d, "downloadOverwrite");
    if (std::string files = valueOf(d, "downloadFiles"); !files.empty()) da.Files = lines(files);
    // Each line splits at its first "=>": "app=>out/app" gives Artifact "app" and Target
    // "out/app". Without an arrow, find returns npos, so substr takes the whole line as Artifact
    // and Target stays empty.
    for (const auto& line : lines(valueOf(d, "downloaded"))) {
      if (line.empty()) continue;
      store::DownloadedArtifact item;
      size_t arrow = line.find("=>");
      item.Artifact = line.substr(0, arrow);
      if (arrow != std::string::npos) item.Target = line.substr(arrow + 2);
      da.Downloaded.push_back(std::move(item));
    }
    step.DownloadArtifacts = std::move(da);
  }

  // StepFinished passes masked details, so these texts replace the unmasked ones set by
  // NewBuildStages.
  setTextIfPresent(d, "condition", step.Condition);
  // An absent or empty result leaves the field as it was; any other text than "true" records
  // false.
  if (std::string r = valueOf(d, "conditionResult"); !r.empty()) step.ConditionResult = r == "true";
  // StepFinished reads this flag and Continued right after this call, to decide whether a failed
  // step's outputs are kept and which error text is shown.
  setFlagIfPresent(d, "continueOnError", step.ContinueOnError);
  setFlagIfPresent(d, "continued", step.Continued);
  setTextIfPresent(d, "workingDir", step.WorkingDir);
  setTextIfPresent(d, "shell", step.Shell);
}

}  // namespace vrk::recorder
