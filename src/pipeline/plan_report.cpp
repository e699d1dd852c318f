/*
 * Builds a description of what a pipeline would run and writes it as text or JSON, without running
 * any step. buildPlanReport walks stages, jobs and steps in order, copies what is to be shown into
 * plain report structs and gives up at the first step whose text cannot be substituted.
 * WritePlanText and the two JSON functions work from that report alone and never go back to the
 * pipeline. buildPlanReport leaves the report's Parameters unset, so they are shown only if filled
 * in before writing. Environment variables are carried by name, without their values.
 */
#include "pipeline/plan_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "pipeline/matrix.h"
#include "pipeline/params.h"
#include "pipeline/substitute.h"

namespace vrk::pipeline {

namespace {

using pipeline::Pipeline;

// The first match wins, and a step that is none of the three counts as "run" even with an empty
// script. printStepAction picks its block in the same order; if the two differed, the JSON type
// and the text block of a step could disagree.
std::string stepType(const pipeline::Step& step) {
  if (step.Cache) return "cache";
  if (step.DownloadArtifacts) return "downloadArtifacts";
  if (step.ContainerBuild() != nullptr) return "dockerBuild";
  return "run";
}

// Matrix values under a secret-looking key are masked here already, so that no consumer of the
// report (console or JSON) can show them in clear.
std::map<std::string, std::string> displayMatrix(const std::optional<pipeline::StringMap>& m) {
  std::map<std::string, std::string> out;
  if (!m) return out;
  for (const auto& [key, value] : *m) {
    // Only the key decides here. With os=linux and api_token=abc the report gets os=linux and
    // api_token=****.
    out[key] = pipeline::IsSensitiveName(key) ? pipeline::kMaskedValue : value;
  }
  return out;
}

Result<std::string> planRunScript(const Pipeline& p, const std::string& script,
                                  const pipeline::Job& job) {
  // A job without matrix values skips the matrix step, so a matrix reference in its script is not
  // replaced here.
  if (!job.Matrix || job.Matrix->empty()) return pipeline::SubstituteExpressions(p, script);
  // Only the name and the (masked) values matter to the substitution; the steps are not copied.
  pipeline::Job variant;
  variant.Name = job.Name;
  variant.Matrix = displayMatrix(job.Matrix);
  // Substitution works from the masked copy, so a script that uses a secret-looking matrix value
  // gets **** in its place before functions are evaluated.
  auto resolved = pipeline::SubstituteMatrix(script, variant);
  if (!resolved) return resolved;
  return pipeline::SubstituteExpressions(p, *resolved);
}

// The indices must be the position of this very step within p, and job must be the job at si and
// ji: working directory and shell are looked up in p by index, the rest is read from job.
Result<planStep> buildStep(const Pipeline& p, const pipeline::Job& job, int si, int ji, int ki) {
  const pipeline::Step& step = job.Steps[static_cast<size_t>(ki)];
  planStep ps;
  ps.Name = step.Name;
  ps.Type = stepType(step);
  if (ps.Type == "run") {
    // A variant's commands are shown with its matrix values in place (that is what tells the
    // variants apart), then functions are evaluated, the order a run applies them in. Parameter,
    // variable and output references stay as written, which keeps secret parameter values out of
    // the plan; a secret-looking matrix value is shown masked, as in the job's matrix list.
    auto run = planRunScript(p, step.Run, job);
    if (!run) return Fail(std::move(run.error()));
    ps.Run = std::move(*run);
  }
  if (const pipeline::DockerBuild* d = step.ContainerBuild(); d != nullptr) {
    planDockerBuild pd;
    pd.Dockerfile = d->Dockerfile;
    // A blank context is shown as the current folder. Any other is copied untrimmed, so " src"
    // keeps its space.
    pd.Context = TrimSpace(d->Context).empty() ? "." : d->Context;
    pd.Tag = d->Tag;
    pd.Args = d->Args;
    ps.DockerBuild = std::move(pd);
  }
  ps.WorkingDir = pipeline::ResolveStepWorkingDir(p, si, ji, ki);
  ps.Shell = pipeline::ResolveStepShell(p, si, ji, ki);
  ps.Condition = step.Condition();
  ps.ContinueOnError = step.ContinueOnError;
  ps.Timeout = step.Timeout;
  ps.Retries = step.Retries;
  ps.RetryDelay = step.RetryDelay;
  // Artifact paths are copied as written; references in them are not replaced.
  ps.Artifacts = step.Artifacts;
  // Only a choice that was written is shown; plans of pipelines without it stay as they were.
  if (!TrimSpace(step.ArtifactsWhen).empty()) ps.ArtifactsWhen = step.ArtifactsWhenValue();
  // Only the names go into the plan, which keeps the values of the step's variables out of it.
  ps.Env = sortedMapKeys(step.Env);
  // References are gathered from the step as declared, not from the script expanded above.
  ps.OutputReferences = collectPlanOutputRefs(step);
  if (step.DownloadArtifacts) {
    const pipeline::DownloadArtifacts& d = *step.DownloadArtifacts;
    ps.DownloadArtifacts = planDownloadArtifacts{
        .From = d.From, .To = d.To, .Files = d.Files, .Overwrite = d.Overwrite};
  }
  if (step.Cache) {
    const pipeline::Cache& c = *step.Cache;
    planCache pc;
    pc.Action = c.Action;
    // Unlike a run script, the cache keys also have parameter references replaced, so a key that
    // names a parameter without a resolved value makes the whole plan fail.
    auto key = planSubstitute(p, c.Key, job);
    if (!key) return Fail(std::move(key.error()));
    pc.Key = std::move(*key);
    pc.Paths = c.Paths;
    pc.RestoreKeys.reserve(c.RestoreKeys.size());
    for (const std::string& rk : c.RestoreKeys) {
      auto restore = planSubstitute(p, rk, job);
      if (!restore) return Fail(std::move(restore.error()));
      pc.RestoreKeys.push_back(std::move(*restore));
    }
    pc.Overwrite = c.Overwrite;
    pc.FailOnMiss = c.FailOnMiss;
    ps.Cache = std::move(pc);
  }
  return ps;
}

// An empty list leaves its key out of the JSON. Lists that go straight to StringList, such as
// artifacts and needs, have their key written even when empty.
void writeStringListIfAny(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) w.Key(key).StringList(v);
}

void writeStep(JsonWriter& w, const planStep& s) {
  w.BeginObject();
  w.Key("name").String(s.Name);
  w.Key("type").String(s.Type);
  // Run is filled only for steps of type "run", so the key is missing for the others and for an
  // empty script.
  if (!s.Run.empty()) w.Key("run").String(s.Run);
  if (s.DockerBuild) {
    w.Key("dockerBuild").BeginObject();
    w.Key("dockerfile").String(s.DockerBuild->Dockerfile);
    w.Key("context").String(s.DockerBuild->Context);
    w.Key("tag").String(s.DockerBuild->Tag);
    writeStringListIfAny(w, "args", s.DockerBuild->Args);
    w.EndObject();
  }
  w.Key("workingDir").String(s.WorkingDir);
  w.Key("shell").String(s.Shell);
  w.Key("condition").String(s.Condition);
  w.Key("continueOnError").Bool(s.ContinueOnError);
  w.Key("timeout").String(s.Timeout);
  w.Key("retries").Int(s.Retries);
  w.Key("retryDelay").String(s.RetryDelay);
  w.Key("artifacts").StringList(s.Artifacts);
  if (!s.ArtifactsWhen.empty()) w.Key("artifactsWhen").String(s.ArtifactsWhen);
  writeStringListIfAny(w, "env", s.Env);
  writeStringListIfAny(w, "outputReferences", s.OutputReferences);
  // These blocks do not exclude one another here: each one that is set is written, whereas the
  // text form prints just one per step.
  if (s.DownloadArtifacts) {
    w.Key("downloadArtifacts").BeginObject();
    w.Key("from").String(s.DownloadArtifacts->From);
    w.Key("to").String(s.DownloadArtifacts->To);
    writeStringListIfAny(w, "files", s.DownloadArtifacts->Files);
    w.Key("overwrite").Bool(s.DownloadArtifacts->Overwrite);
    w.EndObject();
  }
  if (s.Cache) {
    w.Key("cache").BeginObject();
    w.Key("action").String(s.Cache->Action);
    w.Key("key").String(s.Cache->Key);
    w.Key("paths").StringList(s.Cache->Paths);
    w.Key("restoreKeys").StringList(s.Cache->RestoreKeys);
    w.Key("overwrite").Bool(s.Cache->Overwrite);
    w.Key("failOnMiss").Bool(s.Cache->FailOnMiss);
    w.EndObject();
  }
  w.EndObject();
}

void writeJob(JsonWriter& w, const planJob& j) {
  w.BeginObject();
  w.Key("name").String(j.Name);
  if (!j.BaseName.empty()) w.Key("baseName").String(j.BaseName);
  if (!j.Matrix.empty()) w.Key("matrix").StringMap(j.Matrix);
  w.Key("needs").StringList(j.Needs);
  w.Key("workingDir").String(j.WorkingDir);
  w.Key("shell").String(j.Shell);
  // An empty condition or timeout is left out for a job, while writeStep writes both keys for a
  // step whatever they hold.
  if (!j.Condition.empty()) w.Key("condition").String(j.Condition);
  if (!j.Timeout.empty()) w.Key("timeout").String(j.Timeout);
  writeStringListIfAny(w, "env", j.Env);
  w.Key("steps").BeginArray();
  for (const planStep& s : j.Steps) writeStep(w, s);
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m) {
  // std::map already orders its keys by bytes.
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.push_back(entry.first);
  return keys;
}

// Each pass works on the result of the one before: matrix values, then parameters, then functions.
// A matrix value may therefore itself contain a parameter reference, and a function sees the
// values already in place. The first pass that fails ends the chain with its error.
Result<std::string> planSubstitute(const Pipeline& p, std::string_view text,
                                   const pipeline::Job& job) {
  auto s = pipeline::SubstituteMatrix(text, job);
  if (!s) return s;
  s = pipeline::SubstituteParameters(p, *s);
  if (!s) return s;
  return pipeline::SubstituteExpressions(p, *s);
}

// Covers the script, artifact paths, environment values and the container build fields. Cache keys
// and download paths are not searched, so references there are not listed.
std::vector<std::string> collectPlanOutputRefs(const pipeline::Step& step) {
  std::vector<std::string> refs;
  auto add = [&refs](std::string_view text) {
    for (pipeline::OutputReference& r : pipeline::OutputReferences(text).refs) {
      refs.push_back(std::move(r.Text));
    }
  };
  add(step.Run);
  for (const std::string& a : step.Artifacts) add(a);
  for (const auto& entry : step.Env) add(entry.second);
  if (const pipeline::DockerBuild* d = step.ContainerBuild(); d != nullptr) {
    add(d->Context);
    add(d->Dockerfile);
    add(d->Tag);
    for (const std::string& a : d->Args) add(a);
  }
  // unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a, b,
  // b and then a, b. The order no longer depends on where a reference stood.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

Result<planReport> buildPlanReport(const Pipeline& p) {
  planReport report;
  report.Pipeline = p.Name;
  report.PipelineFile = pipeline::kPipelineFileName;
  report.Environment.PipelineEnv = sortedMapKeys(p.Env);
  report.Environment.EnvFiles = p.EnvFiles;
  report.Environment.EnvFileEnv = sortedMapKeys(p.EnvFileValues);

  report.Stages.reserve(p.Stages.size());
  for (size_t si = 0; si < p.Stages.size(); ++si) {
    const pipeline::Stage& stage = p.Stages[si];
    planStage ps;
    ps.Name = stage.Name;
    ps.MaxParallel = stage.EffectiveMaxParallel();
    ps.Jobs.reserve(stage.Jobs.size());
    for (size_t ji = 0; ji < stage.Jobs.size(); ++ji) {
      const pipeline::Job& job = stage.Jobs[ji];
      const int s = static_cast<int>(si), j = static_cast<int>(ji);
      planJob pj;
      pj.Name = job.Name;
      pj.BaseName = job.BaseName;
      pj.Matrix = displayMatrix(job.Matrix);
      pj.Needs = job.Needs;
      // No step is meant here, so -1 stands in for the step index.
      pj.WorkingDir = pipeline::ResolveStepWorkingDir(p, s, j, -1);
      pj.Shell = pipeline::ResolveStepShell(p, s, j, -1);
      // Condition() is asked only if the job has a non-blank If. Otherwise the field stays empty
      // and both output forms leave it out.
      if (!TrimSpace(job.If).empty()) pj.Condition = job.Condition();
      pj.Timeout = job.Timeout;
      pj.Env = sortedMapKeys(job.Env);
      pj.Steps.reserve(job.Steps.size());
      for (size_t ki = 0; ki < job.Steps.size(); ++ki) {
        auto step = buildStep(p, job, s, j, static_cast<int>(ki));
        // One failing step discards the whole report; a partial plan is never returned.
        if (!step) return Fail(std::move(step.error()));
        pj.Steps.push_back(std::move(*step));
      }
      ps.Jobs.push_back(std::move(pj));
    }
    report.Stages.push_back(std::move(ps));
  }
  return report;
}

namespace {

// Writes the document, handing each finished job's text to `emit` so that a plan of thousands of
// steps is never held in memory as one string.
template <class Emit>
void writeReportJson(const planReport& r, Emit&& emit) {
  JsonWriter w;
  w.BeginObject();
  w.Key("pipeline").String(r.Pipeline);
  if (!r.Parameters.empty()) w.Key("parameters").StringMap(r.Parameters);
  w.Key("pipelineFile").String(r.PipelineFile);
  w.Key("environment").BeginObject();
  writeStringListIfAny(w, "pipelineEnv", r.Environment.PipelineEnv);
  writeStringListIfAny(w, "envFiles", r.Environment.EnvFiles);
  writeStringListIfAny(w, "envFileEnv", r.Environment.EnvFileEnv);
  w.EndObject();
  w.Key("stages").BeginArray();
  for (const planStage& stage : r.Stages) {
    w.BeginObject();
    w.Key("name").String(stage.Name);
    w.Key("maxParallel").Int(stage.MaxParallel);
    w.Key("jobs").BeginArray();
    for (const planJob& job : stage.Jobs) {
      writeJob(w, job);
      // The stages and jobs arrays are still open at this point, so Take has to hand over the text
      // so far while the writer keeps its nesting. The pieces are valid JSON only when joined in
      // the order they were emitted.
      emit(w.Take());
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The last piece closes the open arrays and objects. For a plan without jobs it is the entire
  // document.
  emit(w.Take());
}

}  // namespace

// Joins the pieces into one string, so here the full plan does sit in memory; writePlanReportJson
// produces the same text without that.
std::string planReportJson(const planReport& r) {
  std::string text;
  writeReportJson(r, [&text](const std::string& piece) { text += piece; });
  return text;
}

void writePlanReportJson(std::ostream& out, const planReport& r) {
  writeReportJson(r, [&out](const std::string& piece) { out << piece; });
}

namespace {

// Items have a fixed indent of twelve spaces, which suits labels that bring ten of their own, as
// the callers' labels do.
void printList(std::ostream& out, const char* label, const std::vector<std::string>& items) {
  out << label << '\n';
  for (const std::string& item : items) out << "            - " << item << '\n';
}

void printEnvironment(std::ostream& out, const planEnv& env) {
  // Without this test a pipeline that has no environment would get a heading with nothing under
  // it.
  if (env.PipelineEnv.empty() && env.EnvFiles.empty() && env.EnvFileEnv.empty()) return;
  out << "\nEnvironment:\n";
  if (!env.PipelineEnv.empty()) out << "  Pipeline env: " << Join(env.PipelineEnv, ", ") << '\n';
  if (!env.EnvFiles.empty()) {
    out << "  Env files:\n";
    for (const std::string& f : env.EnvFiles) out << "    - " << f << '\n';
  }
  if (!env.EnvFileEnv.empty()) out << "  Env file env: " << Join(env.EnvFileEnv, ", ") << '\n';
}

void printStepAction(std::ostream& out, const planStep& s) {
  if (s.Cache) {
    const planCache& c = *s.Cache;
    out << "        Cache:\n"
        << "          Action: " << c.Action << '\n'
        << "          Key: " << c.Key << '\n';
    printList(out, "          Paths:", c.Paths);
    if (!c.RestoreKeys.empty()) printList(out, "          Restore keys:", c.RestoreKeys);
    // Each flag is printed only in one state, so no line means that overwriting is on and a miss
    // does not fail the step.
    if (!c.Overwrite) out << "          Overwrite: false\n";
    if (c.FailOnMiss) out << "          Fail on miss: true\n";
  } else if (s.DownloadArtifacts) {
    const planDownloadArtifacts& d = *s.DownloadArtifacts;
    out << "        Download artifacts:\n"
        << "          From: " << d.From << '\n'
        << "          To: " << d.To << '\n';
    // An empty list places no limit on the download, so it is shown as "all" instead of as a
    // heading without items.
    if (d.Files.empty()) {
      out << "          Files: all\n";
    } else {
      printList(out, "          Files:", d.Files);
    }
  } else if (s.DockerBuild) {
    const planDockerBuild& d = *s.DockerBuild;
    out << "        Docker build:\n"
        << "          Dockerfile: " << d.Dockerfile << '\n'
        << "          Context: " << d.Context << '\n'
        << "          Tag: " << d.Tag << '\n';
    if (!d.Args.empty()) out << "          Args: " << Join(d.Args, ", ") << '\n';
  } else {
    printPlanRun(out, s.Run);
  }
}

void printStep(std::ostream& out, const planStep& s) {
  out << "      - " << s.Name << '\n';
  printStepAction(out, s);
  out << "        Working directory: " << s.WorkingDir << '\n'
      << "        Shell: " << s.Shell << '\n'
      << "        Condition: " << s.Condition << '\n';
  if (s.ContinueOnError) out << "        Continue on error: true\n";
  if (!s.Timeout.empty()) out << "        Timeout: " << s.Timeout << '\n';
  if (s.Retries != 0) out << "        Retries: " << s.Retries << '\n';
  if (!s.RetryDelay.empty()) out << "        Retry delay: " << s.RetryDelay << '\n';
  if (!s.Env.empty()) out << "        Step env: " << Join(s.Env, ", ") << '\n';
  if (!s.OutputReferences.empty()) {
    out << "        Output references:\n";
    for (const std::string& r : s.OutputReferences) out << "          - " << r << '\n';
  }
  if (!s.Artifacts.empty()) {
    out << "        Artifacts:\n";
    for (const std::string& a : s.Artifacts) out << "          - " << a << '\n';
  }
  if (!s.ArtifactsWhen.empty()) out << "        Artifacts when: " << s.ArtifactsWhen << '\n';
  out << '\n';
}

void printJob(std::ostream& out, const planJob& j) {
  out << "  Job: " << j.Name << '\n';
  if (!j.Matrix.empty()) {
    out << "    Matrix:\n";
    for (const auto& [key, value] : j.Matrix) {
      // buildPlanReport has masked these values already; repeating the test covers a report that
      // was filled in some other way.
      out << "      " << key << '=' << (IsSensitiveName(key) ? kMaskedValue : value)
          << '\n';
    }
  }
  out << "    Working directory: " << j.WorkingDir << '\n' << "    Shell: " << j.Shell << '\n';
  if (!j.Needs.empty()) out << "    Needs: " << Join(j.Needs, ", ") << '\n';
  if (!j.Condition.empty()) out << "    Condition: " << j.Condition << '\n';
  if (!j.Timeout.empty()) out << "    Timeout: " << j.Timeout << '\n';
  if (!j.Env.empty()) out << "    Job env: " << Join(j.Env, ", ") << '\n';
  out << "    Steps:\n";
  for (const planStep& s : j.Steps) printStep(out, s);
}

}  // namespace

void printPlanRun(std::ostream& out, const std::string& script) {
  // A single trailing newline is enough to choose the block form: "make" is printed beside the
  // label, "make\n" on a line below it.
  if (script.find('\n') == std::string::npos) {
    out << "        Run: " << script << '\n';
    return;
  }
  out << "        Run:\n";
  // Trailing newlines are cut first, since Split would otherwise yield an empty last element and
  // print a line of bare indentation. "make\ntest\n" gives exactly two lines.
  for (const std::string& line : Split(TrimRight(script, "\n"), "\n")) {
    out << "          " << line << '\n';
  }
}

void WritePlanText(std::ostream& out, const planReport& r) {
  out << "Execution plan:\n"
      << "Pipeline: " << r.Pipeline << '\n'
      << "Pipeline file: " << r.PipelineFile << '\n';
  // Writes nothing for an empty map, so a report without parameters has no heading for them.
  WriteParameterBlock(out, r.Parameters);
  printEnvironment(out, r.Environment);
  for (const planStage& stage : r.Stages) {
    out << "\nStage: " << stage.Name << '\n'
        << "  Max parallel jobs: " << stage.MaxParallel << '\n';
    for (const planJob& job : stage.Jobs) printJob(out, job);
  }
}

Status checkPlanFile(const std::string& file) {
  struct stat st {};
  // Only existence is tested: stat also succeeds for a directory, and it does not show that the
  // file can be read.
  if (::stat(file.c_str(), &st) == 0) return Ok();
  // Saved at once, because building the messages below may call functions that change errno.
  const int err = errno;
  if (err == ENOENT) {
    return Fail("Pipeline file not found: " + file +
                "\n\nSuggested commands:\n  vrk scan\n  vrk init --auto");
  }
  // Other failures, such as a parent folder that may not be searched, carry the system's own text,
  // since the suggestion to create a file would not fit them.
  return Fail("stat " + file + ": " + ErrnoText(err));
}

}  // namespace vrk::pipeline
