// Layered resolution of a step's environment, working directory and shell: pipeline, stage, job,
// step, each level replacing what the one above it set.
#include <string>

#include "base/text.h"
#include "pipeline/pathrules.h"
#include "pipeline/substitute.h"

extern char** environ;

namespace vrk::pipeline {

namespace {

// The levels below the pipeline that an index triple reaches; an index of -1 or out of range
// stops the layering at that level.
struct Levels {
  const Stage* stage = nullptr;
  const Job* job = nullptr;
  const Step* step = nullptr;
};

Levels levelsOf(const Pipeline& p, int stage, int job, int step) {
  Levels l;
  if (stage < 0 || static_cast<size_t>(stage) >= p.Stages.size()) return l;
  l.stage = &p.Stages[static_cast<size_t>(stage)];
  if (job < 0 || static_cast<size_t>(job) >= l.stage->Jobs.size()) return l;
  l.job = &l.stage->Jobs[static_cast<size_t>(job)];
  if (step < 0 || static_cast<size_t>(step) >= l.job->Steps.size()) return l;
  l.step = &l.job->Steps[static_cast<size_t>(step)];
  return l;
}

void overlay(StringMap& into, const StringMap& layer) {
  for (const auto& [k, v] : layer) into[k] = v;
}

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

StringMap ResolveStepEnv(const Pipeline& p, int stage, int job, int step) {
  StringMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  overlay(env, p.EnvFileValues);
  overlay(env, p.Env);
  Levels l = levelsOf(p, stage, job, step);
  if (l.stage) overlay(env, l.stage->Env);
  if (l.job) overlay(env, l.job->Env);
  if (l.step) overlay(env, l.step->Env);
  return env;
}

std::string ResolveStepWorkingDir(const Pipeline& p, int stage, int job, int step) {
  std::string dir = blank(p.WorkingDir) ? "." : p.WorkingDir;
  Levels l = levelsOf(p, stage, job, step);
  if (l.stage && !blank(l.stage->WorkingDir)) dir = l.stage->WorkingDir;
  if (l.job && !blank(l.job->WorkingDir)) dir = l.job->WorkingDir;
  if (l.step && !blank(l.step->WorkingDir)) dir = l.step->WorkingDir;
  return CleanPipelinePath(dir);
}

std::string ResolveStepShell(const Pipeline& p, int stage, int job, int step) {
  std::string shell = blank(p.Shell) ? "default" : p.Shell;
  Levels l = levelsOf(p, stage, job, step);
  if (l.stage && !blank(l.stage->Shell)) shell = l.stage->Shell;
  if (l.job && !blank(l.job->Shell)) shell = l.job->Shell;
  if (l.step && !blank(l.step->Shell)) shell = l.step->Shell;
  return std::string(TrimSpace(shell));
}

}  // namespace vrk::pipeline
