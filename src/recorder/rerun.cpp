/*
 * Plans and prepares the rerun of a finished build: which jobs have to run again, which are taken
 * over, and with which parameter values. PlanRerun comes first and writes nothing; it returns its
 * refusals before a new record is touched. TakeOverJobs then applies the plan to the new build's
 * record and copies artifacts on disk. Both address a job by its position, the pair of stage index
 * and job index in the pipeline, so the new record must list stages and jobs in the planned
 * pipeline's order. The skip reason text links builds: one function writes it and another
 * recognises it in later reruns.
 */
#include "recorder/rerun.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/text.h"
#include "logs/mask.h"
#include "pipeline/params.h"
#include "recorder/artifacts.h"
#include "recorder/artifacts_internal.h"

namespace vrk::recorder {

namespace {

using Position = std::pair<size_t, size_t>;

// The pointer refers into `b` and is valid only as long as that build is unchanged. Null means the
// build has no such job, for example one added to the pipeline since.
const store::BuildJob* findJob(const store::Build& b, const std::string& stage,
                               const std::string& job) {
  for (const store::BuildStage& s : b.Stages) {
    if (s.Name != stage) continue;
    for (const store::BuildJob& j : s.Jobs) {
      if (j.Name == job) return &j;
    }
  }
  return nullptr;
}

// The status alone is not enough: a job skipped because of a failed one has the same status and
// must count as part of the earlier choice.
bool notSelected(const store::BuildJob& j) {
  return j.Status == store::StatusSkipped && j.SkipReason == engine::kNotSelectedReason;
}

// A job that succeeded in that build, or that build took over from an earlier one where it did.
bool succeeded(const store::BuildJob& j) { return j.Status == store::StatusSuccess || TakenOver(j); }

// Outputs as the record shows them can stand in for the real ones only when nothing was masked.
bool outputsWhole(const store::StringMap& outputs) {
  for (const auto& [name, value] : outputs) {
    if (pipeline::IsSensitiveName(name) || Contains(value, logs::kSecretMask)) return false;
  }
  return true;
}

}  // namespace

std::string SucceededInBuild(std::string_view buildID) {
  return "Succeeded in build " + std::string(buildID) + ".";
}

// Must change together with SucceededInBuild. The recorded reason text is what identifies such a
// job, so a different wording would make it look like one that never succeeded.
bool TakenOver(const store::BuildJob& j) {
  return j.Status == store::StatusSkipped && j.SkipReason.starts_with("Succeeded in build ") &&
         j.SkipReason.ends_with(".");
}

Result<RerunPlan> PlanRerun(const store::Build& earlier, const pipeline::Pipeline& p,
                            const pipeline::StringMap& given, bool failedOnly) {
  if (!store::IsTerminalStatus(earlier.Status)) {
    return Fail("build " + earlier.BuildID + " has not finished; wait for it or cancel it first");
  }
  RerunPlan plan;
  std::vector<std::string> missingSecrets;
  for (const auto& [name, shown] : earlier.Parameters) {
    bool declared = false;
    for (const pipeline::Parameter& param : p.Parameters) declared |= param.Name == name;
    if (!declared) {
      plan.Dropped.push_back(name);
      continue;
    }
    // Comes before the secret check, so a secret that was given again is not reported as missing.
    if (given.contains(name)) continue;
    if (pipeline::IsSecretParameterName(p, name)) {
      // Collected rather than refused at once, so that one message can name all the missing
      // secrets.
      missingSecrets.push_back(name);
      continue;
    }
    plan.Supplied[name] = shown;
  }
  if (!missingSecrets.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& name : missingSecrets) quoted.push_back(Quote(name));
    return Fail("build " + earlier.BuildID + " had the secret parameter" +
                    (quoted.size() > 1 ? "s " : " ") + Join(quoted, ", ") +
                    ", which is never stored; give " + (quoted.size() > 1 ? "them" : "it") +
                    " again to rerun it",
                ErrorKind::Usage);
  }
  // Written last, so given values win, and parameters the earlier build did not have are added
  // too.
  for (const auto& [name, value] : given) plan.Supplied[name] = value;

  // The earlier run's choice of jobs: everything it did not leave out. A job that is new since
  // then runs only when the earlier run ran every job.
  bool chose = false;
  std::set<Position> chosen;
  for (size_t s = 0; s < p.Stages.size(); ++s) {
    for (size_t j = 0; j < p.Stages[s].Jobs.size(); ++j) {
      const store::BuildJob* ej = findJob(earlier, p.Stages[s].Name, p.Stages[s].Jobs[j].Name);
      // With jobs A, B and C, where B was left out earlier and C is new, `chosen` becomes {A} and
      // `chose` is true, so C does not run. Had B run, `chose` would stay false and C would run
      // too.
      if (ej != nullptr && notSelected(*ej)) {
        chose = true;
        continue;
      }
      if (ej != nullptr) chosen.insert({s, j});
    }
  }
  if (chose) {
    // Needs are taken from the pipeline as it is now, so a chosen job may bring in one the earlier
    // run left out.
    engine::AddNeededJobs(p, chosen);
    plan.Selected = chosen;
  }
  // An empty Selected stands for no restriction, which is why `chose` is tested first.
  auto runsHere = [&](const Position& pos) { return !chose || plan.Selected.contains(pos); };

  if (failedOnly) {
    for (size_t s = 0; s < p.Stages.size(); ++s) {
      for (size_t j = 0; j < p.Stages[s].Jobs.size(); ++j) {
        const store::BuildJob* ej = findJob(earlier, p.Stages[s].Name, p.Stages[s].Jobs[j].Name);
        if (ej == nullptr || !runsHere({s, j}) || !succeeded(*ej) || !outputsWhole(ej->Outputs)) {
          continue;
        }
        // A job taken over again keeps naming the build it really ran in.
        const std::string reason = ej->Status == store::StatusSuccess
                                       ? SucceededInBuild(earlier.BuildID)
                                       : ej->SkipReason;
        plan.Carried[{s, j}] = {reason, ej->Outputs};
      }
    }
    // A job that runs again may change what its dependants saw, so they run again too.
    for (bool changed = true; changed;) {
      // Repeats until a pass drops nothing. If A failed, B needs A and C needs B, dropping B must
      // also drop C; when C comes before B in the stage, that takes a second pass. Each further
      // pass follows a removal, so the loop ends.
      changed = false;
      for (auto it = plan.Carried.begin(); it != plan.Carried.end();) {
        const pipeline::Stage& stage = p.Stages[it->first.first];
        bool needsRerun = false;
        for (const std::string& need : stage.Jobs[it->first.second].Needs) {
          for (size_t k = 0; k < stage.Jobs.size(); ++k) {
            if (stage.Jobs[k].Name == need && !plan.Carried.contains({it->first.first, k})) {
              needsRerun = true;
            }
          }
        }
        if (needsRerun) {
          it = plan.Carried.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    // A new job counts here as well, as long as the earlier run had not left any job out.
    bool anyRuns = false;
    for (size_t s = 0; s < p.Stages.size() && !anyRuns; ++s) {
      for (size_t j = 0; j < p.Stages[s].Jobs.size(); ++j) {
        if (runsHere({s, j}) && !plan.Carried.contains({s, j})) anyRuns = true;
      }
    }
    if (!anyRuns) {
      return Fail("build " + earlier.BuildID +
                  " has no failed, cancelled or skipped jobs to run again");
    }
  }
  return plan;
}

Status TakeOverJobs(const store::Store& st, const store::Build& earlier, store::Build& b,
                    const RerunPlan& plan, bool failedOnly) {
  b.RerunOf = earlier.BuildID;
  b.RerunFailedOnly = failedOnly;
  // The closing slash matters for the prefix test: without it, the folder of build 7 would also
  // match that of build 70.
  const std::string from = CleanPath(JoinPath(st.ArtifactsDir(), earlier.BuildID)) + "/";
  const std::string to = CleanPath(JoinPath(st.ArtifactsDir(), b.BuildID)) + "/";
  for (const auto& [pos, carried] : plan.Carried) {
    if (pos.first >= b.Stages.size() || pos.second >= b.Stages[pos.first].Jobs.size()) continue;
    store::BuildStage& stage = b.Stages[pos.first];
    store::BuildJob& job = stage.Jobs[pos.second];
    job.Outputs = carried.Outputs;
    for (const store::Artifact& a : earlier.Artifacts) {
      if (a.Stage != stage.Name || a.Job != job.Name) continue;
      // A record is a file anyone can edit: only copies inside the earlier build's own folder
      // are taken, never a path it merely names.
      const std::string stored = CleanPath(a.StoredPath);
      if (!stored.starts_with(from) || stored.find("/../") != std::string::npos) continue;
      store::Artifact copy = a;
      // Keeps the place below the build folder: "<from>s/j/x" becomes "<to>s/j/x".
      copy.StoredPath = to + stored.substr(from.size());
      struct stat info {};
      // A stored copy that is gone drops its artifact from the new record instead of failing the
      // rerun.
      if (::lstat(stored.c_str(), &info) != 0) continue;
      Status copied = S_ISDIR(info.st_mode) ? copyTree(stored, copy.StoredPath)
                      : S_ISREG(info.st_mode) ? copyFile(stored, copy.StoredPath)
                                              : Status(Ok());
      // The first failed copy ends the call, with `b` filled only up to that point.
      if (!copied) return copied;
      b.Artifacts.push_back(std::move(copy));
    }
  }
  store::NormalizeBuild(b);
  return Ok();
}

}  // namespace vrk::recorder
