// Validation of one step: its fields, its single action and every text that may hold references.
#include <algorithm>
#include <unordered_set>

#include "base/paths.h"
#include "base/text.h"
#include "pipeline/envfiles.h"
#include "pipeline/matrix.h"
#include "pipeline/params.h"
#include "pipeline/pathrules.h"
#include "pipeline/substitute.h"
#include "pipeline/validate.h"
#include "pipeline/validate_internal.h"
#include "pipeline/validate_refs.h"

namespace vrk::pipeline::validation {

namespace {

const char* const kSecretCacheMsg = "secret value cannot be used in cache key or cache path";

// Bundles what the checks of one step need. It holds references, and env is the live map of the
// LayeredEnv, so it must be used before validateStep pops the step's layer.
struct StepScope {
  Run& run;
  const StageScope& ss;
  const JobScope& js;
  int index;
  const Step& step;
  std::string T;      // step context
  std::string field;  // stages[i].jobs[j].steps[k].
  const StringMap& env;

  void add(std::string_view text) { run.add(T, text); }

  // A failing hashFiles or function expression, reported under the field path.
  void expressionCheck(std::string_view value, const std::string& name) {
    // The message starts with a path such as stages[0].jobs[1].steps[2].cache.key instead of the
    // step context used by add().
    if (auto err = ValidateExpressionReferences(value)) run.add(field + name, err->message());
  }

  // Output, parameter and matrix references of a text.
  void referenceChecks(std::string_view value) {
    OutputReferenceScan outs = OutputReferences(value);
    for (const std::string& bad : outs.malformed) {
      add("invalid output reference syntax " + Quote(bad) +
          "; expected ${needs.<job>.outputs.<output>}");
    }
    for (const OutputReference& ref : outs.refs) {
      // The first failing test decides the message: the job must exist in this stage, then be
      // listed in needs, then not expand into variants. The order also guarantees that the at()
      // lookup below finds the name.
      if (!ss.jobIndex.contains(ref.Job)) {
        add("output reference uses unknown job " + Quote(ref.Job));
      } else if (!js.needs.contains(ref.Job)) {
        run.add("job " + Quote(js.job.Name) + ": cannot reference outputs from " + Quote(ref.Job) +
                " because it is not listed in needs");
      } else if (std::vector<std::string> variants =
                     ExpandedJobNames(ss.stage.Jobs[ss.jobIndex.at(ref.Job)]);
                 !variants.empty()) {
        // Each variant runs as a job of its own with its own outputs, and the needs entry turns
        // into all of them, so the reference could mean any one.
        add("output reference " + Quote("${needs." + ref.Job + ".outputs." + ref.Name + "}") +
            " is ambiguous across the variants of matrix job " + Quote(ref.Job) + ": " +
            Join(variants, ", "));
      }
    }
    // The catch-all scan also yields malformed references, which the well-formed one skips. So
    // "${params.a-b}" gets the syntax message, while "${params.a}" with no such parameter gets the
    // unknown one.
    for (const RefMatch& m : catchAllReferences(value, kParamsPrefix)) {
      if (!isReferenceName(m.inner)) {
        add("invalid parameter reference syntax " + Quote(m.text) + "; expected ${params.<name>}");
      } else if (!run.declaredParams.contains(std::string(m.inner))) {
        add("unknown parameter reference " + Quote(m.inner));
      }
    }
    // Run for its error alone; the substituted text is dropped.
    if (auto r = substituteMatrixWith(value, js.job, js.matrixCommon); !r) add(r.error().message());
  }

  SecretReference secretRef(std::string_view value) const {
    return secretParameterReferenceIn(run.paramDefs, value);
  }

  // Variables substituted from the step environment; the error as a step message.
  Result<std::string> variables(std::string_view text) const {
    auto r = Substitute(text, env);
    if (!r) return Fail(withStepVariableError(r.error(), step.Name));
    return r;
  }
};

// References whose values are unknown at validation time are replaced by placeholder words so
// that variable substitution and the path rules can still look at the rest of the text.
//
// A well-formed output reference has no "}" inside, so each one runs from a "${needs." to the
// first "}" after it; one pass over the text replaces them all.
std::string replaceOutputs(std::string_view text, std::string_view with) {
  static constexpr std::string_view kPrefix = "${needs.";
  OutputReferenceScan scan = OutputReferences(text);
  if (scan.refs.empty()) return std::string(text);
  std::unordered_set<std::string> refs;
  size_t longest = 0;
  for (const OutputReference& ref : scan.refs) {
    // Rebuilds the exact spelling of each reference from its parts, so the pass below can compare
    // raw slices of the text.
    auto it = refs.insert("${needs." + ref.Job + ".outputs." + ref.Name + "}").first;
    longest = std::max(longest, it->size());
  }

  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  size_t close = text.find('}');  // the first "}" at or after pos; only moves forward
  while ((pos = text.find(kPrefix, pos)) != std::string_view::npos) {
    // Moves on only when pos has passed it, so several prefixes before one brace share a single
    // search instead of scanning the same text again.
    if (close != std::string_view::npos && close < pos) close = text.find('}', pos);
    if (close == std::string_view::npos) break;
    std::string_view candidate = text.substr(pos, close + 1 - pos);
    // The length test avoids copying and hashing a slice too long to be a reference.
    if (candidate.size() <= longest && refs.contains(std::string(candidate))) {
      out.append(text.substr(copied, pos - copied)).append(with);
      copied = pos = close + 1;
    } else {
      // Steps one character, not past the brace, so a prefix nested in this slice is tried next.
      // In "${needs.${needs.a.outputs.b}" the slice from 0 may be no known reference while the one
      // from 8 is.
      ++pos;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string replaceParams(std::string_view text, std::string_view with) {
  return replaceReferences(text, kParamsPrefix, [&](std::string_view) { return std::string(with); });
}

std::string placeholderPath(std::string_view path) {
  // Malformed references stay as they are. For example, "out/${matrix.os}/${params.dir}" becomes
  // "out/matrix/param".
  std::string s = replaceReferences(path, kMatrixPrefix, [](std::string_view) { return "matrix"; });
  return replaceParams(replaceOutputs(s, "output-ref"), "param");
}

void checkDownload(StepScope& sc, const DownloadArtifacts& d) {
  // At most one message comes from this chain, and the needs one is filed under the job's label,
  // since the missing entry belongs to the job.
  if (isBlank(d.From)) {
    sc.add("downloadArtifacts.from is required");
  } else if (!sc.ss.jobIndex.contains(d.From)) {
    sc.add("downloadArtifacts.from references unknown job " + Quote(d.From));
  } else if (!sc.js.needs.contains(d.From)) {
    sc.run.add(sc.js.label, "cannot download artifacts from " + Quote(d.From) +
                                " because it is not listed in needs");
  }

  sc.expressionCheck(d.To, "downloadArtifacts.to");
  if (sc.secretRef(d.To).found) sc.add("secret value cannot be used in downloadArtifacts.to");
  if (isBlank(d.To)) {
    sc.add("downloadArtifacts.to is required");
  } else if (auto err = validateArtifactPath(d.To)) {
    sc.add("downloadArtifacts.to " + err->message());
  }
  if (!d.overwriteParseError.empty()) {
    sc.add("downloadArtifacts.overwrite must be a boolean, got " + Quote(d.overwriteParseError));
  }
  for (size_t i = 0; i < d.Files.size(); ++i) {
    const std::string& f = d.Files[i];
    sc.expressionCheck(f, "downloadArtifacts.files[" + std::to_string(i) + "]");
    if (sc.secretRef(f).found) sc.add("secret value cannot be used in downloadArtifacts.files");
    if (auto err = validateArtifactPath(f)) sc.add("downloadArtifacts.files " + err->message());
  }
}

void checkCache(StepScope& sc, const Cache& c) {
  // Action, key and paths are checked independently, so a cache missing all three gets three
  // messages.
  if (isBlank(c.Action)) {
    sc.add("cache.action is required");
  } else if (c.Action != "restore" && c.Action != "save") {
    sc.add("cache.action must be restore or save, got " + Quote(c.Action));
  }
  if (isBlank(c.Key)) sc.add("cache.key is required");
  if (c.Paths.empty()) sc.add("cache.paths is required");

  for (size_t i = 0; i < c.Paths.size(); ++i) {
    const std::string& path = c.Paths[i];
    sc.expressionCheck(path, "cache.paths[" + std::to_string(i) + "]");
    sc.referenceChecks(path);
    if (sc.secretRef(path).found) {
      sc.add(kSecretCacheMsg);
      continue;
    }
    // A path that only becomes an environment file once its variables are known is as bad as
    // one written that way.
    auto resolved = Substitute(placeholderPath(path), sc.env);
    // Variables that cannot be resolved add no message here; the path rules are then applied.
    // Those rules see the path as written, while the environment file test sees the resolved one.
    if (resolved && IsEnvFilePath(*resolved, sc.run.p.EnvFiles)) {
      sc.add(kSecretCacheMsg);
    } else if (auto err = validateArtifactPath(path)) {
      sc.add("cache path " + err->message());
    }
  }

  sc.expressionCheck(c.Key, "cache.key");
  sc.referenceChecks(c.Key);
  if (sc.secretRef(c.Key).found) sc.add(kSecretCacheMsg);

  // Tests for save itself, so a blank or unknown action gets no second message about its restore
  // keys.
  if (c.Action == "save" && !c.RestoreKeys.empty()) sc.add("cache.restoreKeys is only valid for restore");
  for (size_t i = 0; i < c.RestoreKeys.size(); ++i) {
    const std::string& k = c.RestoreKeys[i];
    sc.expressionCheck(k, "cache.restoreKeys[" + std::to_string(i) + "]");
    if (isBlank(k)) sc.add("cache.restoreKeys entries cannot be empty");
    sc.referenceChecks(k);
  }
  if (!c.overwriteParseError.empty()) {
    sc.add("cache.overwrite must be a boolean, got " + Quote(c.overwriteParseError));
  }
  if (!c.failOnMissParseError.empty()) {
    sc.add("cache.failOnMiss must be a boolean, got " + Quote(c.failOnMissParseError));
  }
}

// Runs whichever single action the step has, and an empty list adds nothing. Unlike cache paths,
// an artifact path whose variables cannot be resolved is reported, and the remaining rules are
// then skipped for it.
void checkArtifacts(StepScope& sc) {
  const std::vector<std::string>& artifacts = sc.step.Artifacts;
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const std::string& a = artifacts[i];
    sc.expressionCheck(a, "artifacts[" + std::to_string(i) + "]");
    sc.referenceChecks(a);
    if (SecretReference sec = sc.secretRef(a); sec.found) {
      sc.add("artifact path cannot reference secret parameter " + Quote(sec.name));
      continue;
    }
    auto resolved = sc.variables(placeholderPath(a));
    if (!resolved) {
      sc.add(resolved.error().message());
    } else if (IsEnvFilePath(*resolved, sc.run.p.EnvFiles)) {
      // The message quotes the resolved path, with any placeholder words in it, because the path
      // as written may not show that it names an environment file.
      sc.add("artifact path " + Quote(*resolved) + " is not allowed because env files may contain secrets");
    } else if (auto err = validateArtifactPath(a)) {
      sc.add("artifact " + err->message());
    }
  }
}

void checkRun(StepScope& sc) {
  const std::string& run = sc.step.Run;
  sc.expressionCheck(run, "run");
  sc.referenceChecks(run);
  std::string text = run;
  // A failure here keeps the unsubstituted command and adds nothing, since referenceChecks() has
  // already reported the same error.
  if (auto m = substituteMatrixWith(run, sc.js.job, sc.js.matrixCommon)) text = std::move(*m);
  // Takes the remaining references out of the way of variable substitution: "echo ${params.x}"
  // becomes "echo __VRK_PARAM__".
  text = replaceParams(replaceOutputs(text, "__VRK_OUTPUT_REF__"), "__VRK_PARAM__");
  // The resolved command is dropped; what counts is whether its variables resolve.
  if (auto r = sc.variables(text); !r) sc.add(r.error().message());
}

void checkContainerBuild(StepScope& sc, const DockerBuild& b) {
  sc.expressionCheck(b.Context, "dockerBuild.context");
  sc.expressionCheck(b.Dockerfile, "dockerBuild.dockerfile");
  sc.expressionCheck(b.Tag, "dockerBuild.tag");
  sc.referenceChecks(b.Context);
  sc.referenceChecks(b.Dockerfile);
  sc.referenceChecks(b.Tag);

  // A parameter in the dockerfile most often names the file itself, so it stands in as the usual
  // file name there.
  auto resolve = [&](std::string_view raw, std::string_view paramWord) {
    std::string text = replaceParams(replaceOutputs(TrimSpace(raw), "output-ref"), paramWord);
    auto r = sc.variables(text);
    // After a failure the text with its placeholders is returned, so the later checks still have
    // something to work on and can report their own problems.
    if (r) return std::move(*r);
    sc.add(r.error().message());
    return text;
  };
  std::string context = resolve(b.Context, "param");
  std::string dockerfile = resolve(b.Dockerfile, "Dockerfile");
  std::string tag = resolve(b.Tag, "param");
  // A blank context means the step's working directory itself. The path rules below are not
  // applied to ".".
  if (context.empty()) context = ".";
  for (size_t i = 0; i < b.Args.size(); ++i) {
    sc.expressionCheck(b.Args[i], "dockerBuild.args[" + std::to_string(i) + "]");
    sc.referenceChecks(b.Args[i]);
    resolve(b.Args[i], "param");
  }

  if (context != ".") {
    if (auto err = validateArtifactPath(context)) sc.add("dockerBuild.context " + err->message());
  }
  if (!dockerfile.empty()) {
    if (auto err = validateArtifactPath(dockerfile)) sc.add("dockerBuild.dockerfile " + err->message());
  } else {
    sc.add("dockerBuild.dockerfile is required");
  }
  if (tag.empty()) sc.add("dockerBuild.tag is required");

  const std::string& base = sc.run.baseDir;
  if (base.empty()) return;
  std::string wd = ResolveStepWorkingDir(sc.run.p, sc.ss.index, sc.js.index, sc.index);
  // The context is relative to the step's working directory and the dockerfile to the context:
  // with context app and dockerfile Dockerfile, the file looked for is base/wd/app/Dockerfile.
  std::string dir = JoinPath(JoinPath(base, wd), context);
  PathInfo ctx = inspectPath(dir);
  if (!ctx.exists) {
    sc.add("dockerBuild.context path " + Quote(context) + " does not exist");
  } else if (!ctx.isDir) {
    sc.add("dockerBuild.context path " + Quote(context) + " is not a directory");
  }
  // An empty dockerfile was reported above as required, so there is no file to look for.
  if (dockerfile.empty()) return;
  std::string file = StartsWith(dockerfile, "/") ? dockerfile : JoinPath(dir, dockerfile);
  PathInfo df = inspectPath(file);
  if (!df.exists) {
    sc.add("dockerBuild.dockerfile path " + Quote(dockerfile) + " does not exist");
  } else if (df.isDir) {
    sc.add("dockerBuild.dockerfile path " + Quote(dockerfile) + " is a directory");
  }
}

}  // namespace

// Checks the plain fields first, each adding its own message, and goes on to the action only when
// exactly one is present. k must be a valid index into the job's steps. env is left as it was
// found, since the step's layer is pushed and popped here.
void validateStep(Run& run, const StageScope& ss, const JobScope& js, int k, LayeredEnv& env) {
  const Step& step = js.job.Steps[k];
  std::string T = js.context + " " + indexedName("step", k, step.Name);
  std::string field = "stages[" + std::to_string(ss.index) + "].jobs[" + std::to_string(js.index) +
                      "].steps[" + std::to_string(k) + "].";

  if (isBlank(step.Name)) run.add(T, "name is required");
  if (auto m = shellProblem(step.Shell)) run.add(T, *m);
  if (auto m = workingDirProblem(step.WorkingDir, run.baseDir)) run.add(T, *m);
  if (auto m = timeoutProblem(step.Timeout)) run.add(T, *m);
  if (!isBlank(step.RetryDelay) && !ParseDuration(step.RetryDelay)) {
    run.add(T, "invalid retryDelay " + Quote(step.RetryDelay));
  }
  // A value that did not parse is reported as such, and the range is not tested. Both ends of the
  // range pass: 0 and 1000 are accepted, -1 and 1001 are not.
  if (!step.retriesParseError.empty()) {
    run.add(T, "retries must be an integer, got " + Quote(step.retriesParseError));
  } else if (step.Retries < 0) {
    run.add(T, "retries must be greater than or equal to 0");
  } else if (step.Retries > kMaxStepRetries) {
    run.add(T, "retries must be at most " + std::to_string(kMaxStepRetries));
  }
  if (!step.continueOnErrorParseError.empty()) {
    run.add(T, "continueOnError must be a boolean, got " + Quote(step.continueOnErrorParseError));
  }
  if (std::string when = step.ArtifactsWhenValue();
      when != kArtifactsAlways && when != kArtifactsOnSuccess && when != kArtifactsOnFailure) {
    run.add(T, "artifactsWhen must be always, on_success or on_failure, got " + Quote(when));
  }
  std::string cond = step.Condition();
  if (!IsSupportedCondition(cond)) run.add(T, InvalidConditionMessage(cond));

  // A blank run with runDefined set still counts as an action, so it gets the message about an
  // empty command below instead of the one about a missing action.
  bool hasRun = step.runDefined || !isBlank(step.Run);
  const DockerBuild* build = step.ContainerBuild();
  int actions = int(hasRun) + int(build != nullptr) + int(step.DownloadArtifacts.has_value()) +
                int(step.Cache.has_value());
  if (actions == 0) {
    run.add(T, "exactly one executable action is required (run, dockerBuild, downloadArtifacts, or cache)");
    return;
  }
  // With several actions there is no telling which one is meant, so none is inspected, nor are the
  // artifacts and env values. Both returns come before the push, so there is no layer to pop.
  if (actions > 1) {
    run.add(T, "must define exactly one executable action (run, dockerBuild, downloadArtifacts, or cache)");
    return;
  }

  // The step's variables must be in place before its texts are resolved, and no path below returns
  // before the matching pop().
  size_t mark = env.push(step.Env);
  // T and field are moved from here on; later messages go through sc.
  StepScope sc{run, ss, js, k, step, std::move(T), std::move(field), env.map()};
  if (step.DownloadArtifacts) checkDownload(sc, *step.DownloadArtifacts);
  if (hasRun && isBlank(step.Run)) sc.add("run command cannot be empty");
  if (step.Cache) checkCache(sc, *step.Cache);
  checkArtifacts(sc);
  for (const auto& [key, value] : step.Env) sc.referenceChecks(value);
  if (hasRun) checkRun(sc);
  if (build) checkContainerBuild(sc, *build);
  env.pop(mark);
}

}  // namespace vrk::pipeline::validation
