// Reader for GitHub Actions workflows, from the YAML tree (any valid layout reads the same). It
// keeps what maps onto our dialect: run steps with their name, shell, folder, environment,
// condition, timeout and continue-on-error; job needs, environment and matrix; workflow
// environment and dispatch inputs; the cache and artifact actions. All jobs go into one stage;
// everything else is reported.
//
// Expressions `${{ ... }}` become what they mean here: matrix.X -> ${matrix.X}, env.X -> ${X},
// secrets.X and inputs.X -> ${params.X} (secret or plain parameters), github.workspace ->
// ${VRK_PROJECT_DIR}, github.sha / github.ref -> read from git in the shell, runner.os -> Linux,
// runner.temp -> $TMPDIR. A step holding any other expression is left out and reported: running
// it with the expression missing could do something the source never would.
#include "importer/github.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/github_parts.h"
#include "importer/import.h"
#include "importer/readers.h"

namespace vrk::importer {

namespace {

std::string stepsPath(const std::string& job) { return "jobs." + job + ".steps"; }

// A local run is a manual run on Linux: conditions on the event or the runner are decided here.
constexpr const char* kHoldsForLocalRun =
    "holds for a local run (event workflow_dispatch, runner Linux)";
constexpr const char* kNeverForLocalRun =
    "never holds for a local run (event workflow_dispatch, runner Linux)";

bool isSupportedShell(std::string_view s) {
  return s == "bash" || s == "sh" || s == "pwsh" || s == "powershell" || s == "cmd";
}

template <size_t N>
bool oneOf(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Text of a scalar node ("" for anything else).
std::string scalar(const yaml::Node* n) { return n != nullptr && n->isScalar() ? n->text : ""; }

}  // namespace

// Only reports; it never adds a step. The version is cut at "@", so `actions/cache@v4` is looked
// up as `actions/cache`; without an "@" the whole text is the name. Names are compared whole and
// with regard to case, so `actions/cache/restore` ends in the unknown branch.
void handleAction(std::string_view uses, const nstep& /*step*/, Result& r, int64_t line) {
  std::string name(uses.substr(0, uses.find('@')));
  static constexpr std::string_view kToolSetup[] = {"actions/setup-java", "actions/setup-node",
                                                    "actions/setup-python",
                                                    "hashicorp/setup-terraform"};
  static constexpr std::string_view kLocalAuth[] = {
      "azure/login", "docker/login-action", "docker/setup-buildx-action",
      "google-github-actions/auth", "aws-actions/configure-aws-credentials"};
  // The cache and artifact names land here when convertAction could not map their inputs, so they
  // are reported as unsupported and not as a mere warning.
  static constexpr std::string_view kSemantics[] = {"actions/cache", "actions/upload-artifact",
                                                    "actions/download-artifact",
                                                    "docker/build-push-action"};
  if (name == "actions/checkout") {
    add(r, diag(kWarning, "github_checkout_omitted", "action",
                "actions/checkout was omitted because Mirvek uses local managed files.", line));
  } else if (oneOf(name, kToolSetup)) {
    add(r, diag(kWarning, "github_tool_setup", "action",
                name + " was omitted; the requested tool must be installed locally.", line));
  } else if (oneOf(name, kLocalAuth)) {
    add(r, diag(kWarning, "github_local_auth", "action",
                name + " was omitted; authentication/tooling must be configured locally.", line));
  } else if (oneOf(name, kSemantics)) {
    add(r, diag(kUnsupported, "github_action_semantics", "action",
                name + " could not be mapped without changing semantics.", line));
  } else {
    add(r, diag(kUnsupported, "github_unknown_action", "action",
                "Action " + name + " is unsupported and was not executed.", line));
  }
}

// Looks at the script as written in the source and reports each of the two files at most once,
// however often the script uses it.
void githubRuntimeDiagnostics(std::string_view run, const std::string& job, int64_t line,
                              Result& r) {
  for (std::string_view file : {"$GITHUB_ENV", "$GITHUB_OUTPUT"}) {
    if (!Contains(run, file)) continue;
    Diagnostic d = diag(kWarning, "github_runtime_file", "GitHub environment/output file",
                        std::string(file) +
                            " is specific to GitHub Actions; the original script was preserved "
                            "for review.",
                        line);
    d.SourcePath = stepsPath(job);
    d.SuggestedAction =
        "Move values to Mirvek env or use an explicitly supported output mechanism.";
    add(r, std::move(d));
  }
}

namespace {

// An empty string means not set. The workflow's values are the base for the job's, and the job's
// for each step's.
struct Defaults {
  std::string shell;
  std::string dir;
};

class GitHubReader {
 public:
  // The context points at the document's own params and env, so entries read later are visible to
  // expressions without another assignment. The reader must stay in place while it works, since a
  // copy would still point at the first object's document.
  explicit GitHubReader(Result& r) : r_(r) {
    ctx_.params = &doc_.params;
    ctx_.workflowEnv = &doc_.env;
  }

  document read(const yaml::Node& root) {
    // Added before the root is checked, so the document has its one stage even when the root is
    // not a mapping, and front() below is valid.
    doc_.stages.push_back(nstage{"Pipeline", {}});
    if (!root.isMap()) return std::move(doc_);
    for (size_t k = 0; k < root.entries(); ++k) {
      const yaml::Node& key = root.keyAt(k);
      const yaml::Node& value = root.valueAt(k);
      const std::string& name = key.text;
      if (name == "on" || name == "permissions" || name == "concurrency") {
        add(r_, diag(kUnsupported, "github_" + name, name,
                     "Workflow " + name + " is not represented in native pipelines.", key.line));
        if (name == "on") readInputs(value);
      } else if (name == "env") {
        Pairs env = readEnv(value, "env");
        for (auto& [n, v] : env) doc_.env[n] = v;
      } else if (name == "defaults") {
        workflowDefaults_ = readDefaults(value, workflowDefaults_);
      }
    }
    // Jobs are read after the loop so that the workflow's env, defaults and inputs are complete,
    // wherever `jobs` stands among the keys.
    if (const yaml::Node* jobs = root.get("jobs"); jobs != nullptr && jobs->isMap()) {
      for (size_t k = 0; k < jobs->entries(); ++k) readJob(jobs->keyAt(k), jobs->valueAt(k));
    }
    std::vector<njob>& all = doc_.stages.front().jobs;
    for (const njob& j : all) {
      for (const nstep& s : j.steps) {
        if (!s.run.empty()) add(r_, diag(kInfo, "github_run", "step", "Shell step converted.", 0));
      }
    }
    // Leaves doc_ moved from, with ctx_ still pointing at it, so read() can be called only once
    // per reader.
    return std::move(doc_);
  }

 private:
  void unsupported(std::string_view code, std::string_view feature, const std::string& message,
                   int64_t line, std::string_view path = {}) {
    Diagnostic d = diag(kUnsupported, code, feature, message, line);
    d.SourcePath = path;
    add(r_, std::move(d));
  }

  // Reports each expression that has no meaning here.
  void reportExpressions(const std::vector<std::string>& exprs, int64_t line,
                         const std::string& path) {
    // Only reports, one entry per expression; the caller has to drop the step itself.
    for (const std::string& e : exprs) {
      Diagnostic d =
          diag(kUnsupported, "github_expression_unsupported", "GitHub variable expression",
               "GitHub expression " + e +
                   " has no native equivalent; the step was "
                   "left out.",
               line);
      d.SourcePath = path;
      d.SuggestedAction =
          "Replace the expression with a parameter, environment variable or "
          "shell command and add the step by hand.";
      add(r_, std::move(d));
    }
  }

  // The matcher reads ctx_ when it runs, not when it is made, so the jobEnv and stepEnv pointers
  // must be set before the rewrite starts.
  ReferenceMatcher matcher() {
    return [this](std::string_view s, size_t i) { return githubExpression(s, i, ctx_); };
  }

  void readInputs(const yaml::Node& on) {
    const yaml::Node* dispatch = on.get("workflow_dispatch");
    const yaml::Node* inputs = dispatch != nullptr ? dispatch->get("inputs") : nullptr;
    if (inputs == nullptr || !inputs->isMap()) return;
    for (size_t k = 0; k < inputs->entries(); ++k) {
      nparam p;
      p.name = githubName(inputs->keyAt(k).text);
      const yaml::Node& spec = inputs->valueAt(k);
      if (!isIdentifier(p.name)) {
        unsupported("github_input", "input",
                    "Input " + Quote(inputs->keyAt(k).text) + " has no valid parameter name.",
                    inputs->keyAt(k).line);
        continue;
      }
      if (const yaml::Node* d = spec.get("default"); d != nullptr && d->isScalar()) {
        p.defaultValue = d->text;
      }
      // Unset inputs are empty on GitHub, so every parameter gets a default.
      p.hasDefault = true;
      p.description = scalar(spec.get("description"));
      // Two inputs can end up with the same name after conversion; the first keeps it. The
      // position is taken before push_back, so it is the index the new parameter gets: 0 for the
      // first, 1 for the second.
      if (ctx_.index.contains(p.name)) continue;
      ctx_.index.emplace(p.name, doc_.params.size());
      doc_.params.push_back(std::move(p));
      add(r_, diag(kInfo, "github_input", "input", "Workflow input converted to a parameter.",
                   inputs->keyAt(k).line));
    }
  }

  // An env mapping; entries whose value holds an expression without meaning here are reported
  // and left out.
  Pairs readEnv(const yaml::Node& env, const std::string& path) {
    Pairs out;
    if (!env.isMap()) {
      // An `env:` with nothing under it is null and gives no report.
      if (!env.isNull()) {
        unsupported("github_env", "env", "An env that is not a mapping cannot be converted.",
                    env.line, path);
      }
      return out;
    }
    for (size_t k = 0; k < env.entries(); ++k) {
      const yaml::Node& key = env.keyAt(k);
      const yaml::Node& value = env.valueAt(k);
      if (!isIdentifier(key.text) || !value.isScalar()) {
        unsupported("github_env", "env",
                    "Environment variable " + Quote(key.text) + " cannot be converted.", key.line,
                    path);
        continue;
      }
      Script s = rewriteValue(value.text, matcher());
      if (!s.unsupported.empty()) {
        for (const std::string& e : s.unsupported) {
          unsupported("github_env", "env",
                      "Environment variable " + Quote(key.text) + " uses " + e +
                          ", which has no native value; it was left out.",
                      value.line, path);
        }
        continue;
      }
      out.emplace_back(key.text, s.text);
    }
    return out;
  }

  // base is a copy: keys that are present replace its fields, and the others keep the outer
  // level's values. An unsupported shell is reported and the outer shell stays.
  Defaults readDefaults(const yaml::Node& defaults, Defaults base) {
    const yaml::Node* run = defaults.get("run");
    if (run == nullptr) return base;
    if (const yaml::Node* shell = run->get("shell"); shell != nullptr) {
      if (isSupportedShell(shell->text)) {
        base.shell = shell->text;
      } else {
        unsupported("github_shell", "shell", "Shell " + shell->text + " is unsupported.",
                    shell->line);
      }
    }
    if (const yaml::Node* dir = run->get("working-directory"); dir != nullptr) {
      base.dir = dir->text;
    }
    return base;
  }

  void readJob(const yaml::Node& idNode, const yaml::Node& spec) {
    const std::string& id = idNode.text;
    std::string name = norm(id);
    if (name != id) {
      add(r_,
          diag(kWarning, "name_normalized", "job",
               "Job name " + Quote(id) + " was normalized to " + Quote(name) + ".", idNode.line));
    }
    // The job is added before its keys are read and stays even when its steps are left out, so
    // that the `needs` of other jobs still name a job that exists.
    std::vector<njob>& jobs = doc_.stages.front().jobs;
    jobs.push_back(njob{name, {}, {}});
    // The reference holds because nothing more is added to the jobs vector until this method
    // returns.
    njob& job = jobs.back();
    if (!spec.isMap()) return;
    Defaults defaults = workflowDefaults_;
    bool keep = true;
    for (size_t k = 0; k < spec.entries(); ++k) {
      const yaml::Node& key = spec.keyAt(k);
      const yaml::Node& value = spec.valueAt(k);
      const std::string& kname = key.text;
      if (kname == "needs") {
        if (value.isSeq()) {
          // List items go through the same norm() as job ids, so both sides still match after
          // normalization.
          for (const yaml::Node& n : value.items) job.needs.push_back(norm(n.text));
        } else {
          job.needs = parseList(value.text);
        }
      } else if (kname == "env") {
        job.env = readEnv(value, "jobs." + name + ".env");
      } else if (kname == "defaults") {
        defaults = readDefaults(value, defaults);
      } else if (kname == "strategy") {
        readStrategy(job, key, value);
      } else if (kname == "if") {
        GitHubCondition cond = githubCondition(value.text);
        if (cond.kind == GitHubCondition::Kind::Never) {
          Diagnostic d = diag(kUnsupported, "github_if", "if", "GitHub if requires manual redesign.",
                              key.line);
          d.SuggestedAction = std::string("The condition ") + kNeverForLocalRun +
                              "; the job was left out.";
          add(r_, std::move(d));
          // The loop goes on, so the remaining keys of a job that is left out are still reported.
          keep = false;
        } else if (cond.kind == GitHubCondition::Kind::Run && cond.status.empty()) {
          if (cond.decided) {
            add(r_, diag(kInfo, "github_job_condition_decided", "if",
                         "Job condition " + Quote(std::string(TrimSpace(value.text))) + " " +
                             kHoldsForLocalRun + ".",
                         key.line));
          }
        } else {
          // Jobs have no condition here; running the job always would be looser than the source.
          add(r_, diag(kUnsupported, "github_if", "if", "GitHub if requires manual redesign.",
                       key.line));
          keep = false;
        }
      } else if (kname == "container" || kname == "services" || kname == "environment" ||
                 kname == "outputs") {
        add(r_, diag(kUnsupported, "github_" + kname, kname,
                     "GitHub " + kname + " requires manual redesign.", key.line));
      } else if (kname == "uses") {
        unsupported("github_reusable_workflow", "uses",
                    "Reusable workflow " + value.text + " is not imported.", key.line);
      } else if (kname == "timeout-minutes" || kname == "continue-on-error") {
        unsupported("github_job_" + githubName(kname), kname,
                    "Job-level " + kname + " has no native equivalent.", key.line);
      }
    }
    // Comes after the loop because a label such as `${{ matrix.os }}` is resolved through
    // job.matrix, and `strategy` may be written below `runs-on`.
    if (const yaml::Node* runsOn = spec.get("runs-on"); runsOn != nullptr) {
      runnerWarning(job, *runsOn);
    }
    // Steps come last so that they see the job's full env, defaults and needs and the verdict of
    // its `if`, whatever the order of the keys.
    if (const yaml::Node* steps = spec.get("steps"); keep && steps != nullptr && steps->isSeq()) {
      // Set only while this job's steps are read, so that no other job's expressions resolve
      // against this env.
      ctx_.jobEnv = &job.env;
      for (const yaml::Node& step : steps->items) readStep(job, step, defaults);
      ctx_.jobEnv = nullptr;
      // Must follow the last step: saves go at the end of the job, and the call empties the
      // pending list, which would otherwise carry over into the next job.
      appendCacheSaves(job);
    }
    if (!keep) {
      job.steps.clear();
      reportStepsLeftOut(name, spec.get("steps"));
    }
  }

  // Steps run on this (Linux) machine whatever runner the job names; a job, or matrix variants,
  // meant for another system are said so.
  void runnerWarning(const njob& job, const yaml::Node& runsOn) {
    // The label is lower-cased first, so `macOS-14` matches as well as `windows-latest`;
    // `ubuntu-latest` does not.
    auto foreign = [](std::string_view label) {
      std::string l = ToLower(label);
      return Contains(l, "windows") || Contains(l, "macos") || Contains(l, "mac-");
    };
    std::vector<std::string> labels;
    auto consider = [&](const std::string& text) {
      std::string_view t = TrimSpace(text);
      if (t.starts_with("${{") && t.ends_with("}}")) {
        // Cuts three characters in front and two at the end: `${{ matrix.os }}` has 16, so 11 are
        // taken from position 3, which trim to `matrix.os`. The axis is then what follows the
        // seven characters of `matrix.`, here `os`.
        std::string_view expr = TrimSpace(t.substr(3, t.size() - 5));
        if (!expr.starts_with("matrix.")) return;
        std::string axis = githubName(expr.substr(7));
        for (const nvariant& v : job.matrix) {
          for (const auto& [k, value] : v.values) {
            if (k == axis && foreign(value) &&
                std::find(labels.begin(), labels.end(), value) == labels.end()) {
              labels.push_back(value);
            }
          }
        }
      } else if (foreign(t) && std::find(labels.begin(), labels.end(), t) == labels.end()) {
        labels.emplace_back(t);
      }
    };
    if (runsOn.isSeq()) {
      for (const yaml::Node& n : runsOn.items) consider(n.text);
    } else {
      consider(runsOn.text);
    }
    if (labels.empty()) return;
    Diagnostic d = diag(kWarning, "github_runs_on", "runs-on",
                        "Job " + Quote(job.name) + " runs on " + Join(labels, ", ") +
                            " there; here its steps run on this Linux machine.",
                        runsOn.line);
    d.SuggestedAction = "Remove the variants or steps that need that system, or keep them knowing "
                        "they run here under Linux.";
    add(r_, std::move(d));
  }

  // Every executable step of a job that was left out gets its own report, so none of them
  // disappears without a word.
  void reportStepsLeftOut(const std::string& job, const yaml::Node* steps) {
    if (steps == nullptr || !steps->isSeq()) return;
    for (const yaml::Node& step : steps->items) {
      const yaml::Node* action = step.isMap() ? step.get("run") : nullptr;
      // `run` is taken first, then `uses`; a step with neither has nothing to execute and gets no
      // report.
      if (action == nullptr && step.isMap()) action = step.get("uses");
      if (action == nullptr) continue;
      Diagnostic d = diag(kUnsupported, "github_job_step_omitted", "step",
                          "Step left out with its job " + Quote(job) + ".", action->line);
      d.SourcePath = stepsPath(job);
      add(r_, std::move(d));
    }
  }

  // Without a matrix, or when githubMatrix declines and explains itself in `why`, the job keeps an
  // empty matrix and its steps are still read.
  void readStrategy(njob& job, const yaml::Node& key, const yaml::Node& strategy) {
    const yaml::Node* matrix = strategy.get("matrix");
    std::string why;
    std::optional<std::vector<nvariant>> variants;
    if (matrix != nullptr) variants = githubMatrix(*matrix, why);
    if (!variants) {
      Diagnostic d = diag(kUnsupported, "github_strategy", "strategy",
                          "GitHub strategy requires manual redesign.", key.line);
      if (!why.empty()) d.SuggestedAction = "The matrix was not expanded: " + why + ".";
      add(r_, std::move(d));
      return;
    }
    job.matrix = std::move(*variants);
    add(r_,
        diag(kInfo, "github_matrix", "strategy",
             "Matrix expanded to " + std::to_string(job.matrix.size()) + " variants.", key.line));
    for (size_t k = 0; k < strategy.entries(); ++k) {
      const std::string& other = strategy.keyAt(k).text;
      // `fail-fast` passes without a report; other keys, such as `max-parallel`, get one each.
      if (other != "matrix" && other != "fail-fast") {
        unsupported("github_strategy_" + githubName(other), "strategy",
                    "Strategy " + other + " has no native equivalent.", strategy.keyAt(k).line);
      }
    }
  }

  // First collects the settings from the keys in whatever order they come, then turns `uses` or
  // `run` into a step. A problem found among the keys clears `keep` instead of returning, so that
  // later problems of the same step are reported as well.
  void readStep(njob& job, const yaml::Node& spec, const Defaults& defaults) {
    const std::string path = stepsPath(job.name);
    nstep step;
    if (!spec.isMap()) return;
    bool keep = true;
    const yaml::Node* run = spec.get("run");
    const yaml::Node* uses = spec.get("uses");
    std::string shell = defaults.shell;
    step.dir = defaults.dir;
    for (size_t k = 0; k < spec.entries(); ++k) {
      const yaml::Node& key = spec.keyAt(k);
      const yaml::Node& value = spec.valueAt(k);
      const std::string& kname = key.text;
      if (kname == "name") {
        Script s = rewriteValue(value.text, matcher());
        // A name changes nothing that runs, so one with an unsupported expression keeps its source
        // text and the step is not dropped.
        step.name = s.unsupported.empty() ? s.text : value.text;
      } else if (kname == "if") {
        GitHubCondition cond = githubCondition(value.text);
        std::string written = Quote(std::string(TrimSpace(value.text)));
        // The status becomes the step's condition. It is empty both for a plain success() and for
        // a condition settled by local facts; only the latter sets `decided` and is reported.
        if (cond.kind == GitHubCondition::Kind::Run) {
          step.condition = cond.status;
          if (!cond.status.empty()) {
            add(r_, diag(kInfo, "github_condition_converted", "condition",
                         "Step condition " + cond.status + " converted.", key.line));
          } else if (cond.decided) {
            add(r_, diag(kInfo, "github_condition_decided", "condition",
                         "Step condition " + written + " " + kHoldsForLocalRun + ".", key.line));
          }
        } else if (cond.kind == GitHubCondition::Kind::Never) {
          Diagnostic d = conditionLeftOut("github_condition", key.line);
          d.SuggestedAction = std::string("The condition ") + kNeverForLocalRun +
                              "; the step was left out.";
          add(r_, std::move(d));
          keep = false;
        } else {
          add(r_, conditionLeftOut("github_condition", key.line));
          keep = false;
        }
      } else if (kname == "shell") {
        if (isSupportedShell(value.text)) {
          shell = value.text;
        } else {
          add(r_, diag(kUnsupported, "github_shell", "shell",
                       "Shell " + value.text + " is unsupported.", key.line));
        }
      } else if (kname == "working-directory") {
        Script s = rewriteValue(value.text, matcher());
        if (!s.unsupported.empty()) {
          // A command run in the wrong folder could act on other files, so the step is dropped,
          // unlike one with an unsupported name.
          reportExpressions(s.unsupported, key.line, path);
          keep = false;
        }
        step.dir = s.text;
      } else if (kname == "env") {
        step.env = readEnv(value, path);
      } else if (kname == "timeout-minutes") {
        // An empty result marks a value that could not be converted; the step is kept without a
        // time limit.
        step.timeout = minutesTimeout(value.text);
        if (step.timeout.empty()) {
          unsupported("github_timeout", "timeout-minutes",
                      "Timeout " + value.text + " is not a whole number of minutes up to 30 days.",
                      key.line);
        }
      } else if (kname == "continue-on-error") {
        if (value.text == "true" || value.text == "false") {
          step.continueOnError = value.text == "true";
        } else {
          unsupported("github_continue_on_error", "continue-on-error",
                      "continue-on-error " + value.text + " is not a plain true or false.",
                      key.line);
        }
      }
    }
    // Steps without a shell run under bash on GitHub's Linux runners.
    step.shell = shell.empty() ? "bash" : shell;
    if (uses != nullptr) {
      // Actions take their paths from the workspace: run defaults do not apply to them.
      step.dir.clear();
      if (keep) convertAction(job, step, *uses, spec);
      return;
    }
    if (run == nullptr) return;
    if (TrimSpace(run->text).empty()) {
      Diagnostic d = diag(kError, "github_empty_run", "run",
                          "The run command is empty and the step was omitted.", run->line);
      d.SourcePath = path;
      d.SuggestedAction = "Add a non-empty shell command or remove the source step.";
      add(r_, std::move(d));
      return;
    }
    // Points at a local object, so it is cleared right after the rewrite; a pointer left behind
    // would dangle once this method returns.
    ctx_.stepEnv = &step.env;
    // Emptied first so that the warnings below concern this script only, not names met while other
    // values were rewritten.
    ctx_.undeclaredEnv.clear();
    Script s = rewriteScript(run->text, scriptShellOf(step.shell), matcher());
    ctx_.stepEnv = nullptr;
    // These references do not stop the step: it stays, with an empty value in their place, so each
    // name gets a warning and not an unsupported report.
    for (const std::string& name : ctx_.undeclaredEnv) {
      Diagnostic d = diag(kWarning, "github_env_undeclared", "env",
                          "env." + name +
                              " is declared by no env of this workflow; it was replaced by an "
                              "empty value, as GitHub gives.",
                          run->line);
      d.SourcePath = path;
      d.SuggestedAction =
          "A value set at run time through $GITHUB_ENV does not reach later steps here; declare "
          "it in an env block.";
      add(r_, std::move(d));
    }
    ctx_.undeclaredEnv.clear();
    // Takes the source text, not the rewritten one, and runs before `keep` is tested, so a step
    // that is left out still gets these warnings.
    githubRuntimeDiagnostics(run->text, job.name, run->line, r_);
    if (!s.unsupported.empty()) {
      reportExpressions(s.unsupported, run->line, path);
      keep = false;
    }
    // The exit for run steps dropped by a condition, folder or expression, placed after the
    // reports so that none is lost.
    if (!keep) return;
    step.run = std::move(s.text);
    job.steps.push_back(std::move(step));
  }

  // The well-known actions with a native equivalent become steps; the rest are reported.
  void convertAction(njob& job, nstep& step, const yaml::Node& uses, const yaml::Node& spec) {
    std::string name = uses.text.substr(0, uses.text.find('@'));
    const yaml::Node* with = spec.get("with");
    int64_t line = uses.line;
    // A checkout with `repository` or `path` does more than fetch this project, so it goes on to
    // handleAction and gives a warning instead of a note.
    if (name == "actions/checkout" &&
        (with == nullptr || (with->get("repository") == nullptr && with->get("path") == nullptr))) {
      add(r_, diag(kInfo, "github_checkout_omitted", "action",
                   "actions/checkout is not needed: steps run in the project folder.", line));
      return;
    }
    // Each converter returns true once it has added a step. False means that it added nothing to
    // the job, and control falls through to handleAction for the report.
    if (name == "actions/cache" || name == "actions/cache/restore") {
      if (cacheStep(job, step, with, line)) return;
    } else if (name == "actions/upload-artifact") {
      if (uploadStep(job, step, with, line)) return;
    } else if (name == "actions/download-artifact") {
      if (downloadStep(job, step, with, line)) return;
    }
    handleAction(uses.text, step, r_, line);
  }

  // Lines of a `path:`-style input: one path per line, blank lines skipped.
  static std::vector<std::string> pathLines(const yaml::Node* n) {
    std::vector<std::string> out;
    if (n == nullptr || !n->isScalar()) return out;
    for (std::string_view l : splitLines(n->text)) {
      std::string_view t = TrimSpace(l);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }

  // A relative path without globs, negations, home or parent references.
  static bool plainRelative(std::string_view p) {
    return !p.empty() && p.front() != '/' && p.front() != '~' && p.front() != '!' &&
           p.find_first_of("*?[$") == std::string_view::npos && !Contains(p, "..");
  }

  // The checks come before the first change to the step, the job or the pending list, so a refusal
  // leaves them as they were and the caller can report the action instead.
  bool cacheStep(njob& job, nstep& step, const yaml::Node* with, int64_t line) {
    if (with == nullptr) return false;
    std::vector<std::string> paths = pathLines(with->get("path"));
    Script key = rewriteValue(scalar(with->get("key")), matcher());
    if (paths.empty() || TrimSpace(key.text).empty() || !key.unsupported.empty()) return false;
    for (const std::string& p : paths) {
      if (!plainRelative(p)) return false;
    }
    ncache c{"restore", key.text, paths, {}};
    // One prefix per line, kept in source order. A single line with an unsupported expression
    // refuses the whole conversion instead of shortening the list.
    for (const std::string& rk : pathLines(with->get("restore-keys"))) {
      Script s = rewriteValue(rk, matcher());
      if (!s.unsupported.empty()) return false;
      c.restoreKeys.push_back(s.text);
    }
    step.hasCache = true;
    // Copied, not moved, because the same cache description is queued below for the save step.
    step.cache = c;
    if (step.name.empty()) step.name = "Restore cache";
    job.steps.push_back(step);
    pendingSaves_.push_back(c);
    add(r_, diag(kInfo, "github_cache_converted", "action",
                 "actions/cache converted to a cache restore step and a save step at the end of "
                 "the job.",
                 line));
    return true;
  }

  void appendCacheSaves(njob& job) {
    // Saves come in the order of their restores. Each is the restore's entry with the action
    // changed and the restore keys removed, so both use the same key text and paths.
    for (ncache& c : pendingSaves_) {
      nstep save;
      save.name = "Save cache";
      save.hasCache = true;
      c.action = "save";
      c.restoreKeys.clear();
      save.cache = std::move(c);
      job.steps.push_back(std::move(save));
    }
    pendingSaves_.clear();
  }

  bool uploadStep(njob& job, nstep& step, const yaml::Node* with, int64_t line) {
    if (with == nullptr) return false;
    std::vector<std::string> paths = pathLines(with->get("path"));
    if (paths.empty()) return false;
    for (const std::string& p : paths) {
      if (!plainRelative(p)) return false;
    }
    std::string artifact = scalar(with->get("name"));
    // The name falls back to GitHub's default, `artifact`, so uploads_ never holds an empty name.
    if (artifact.empty()) artifact = "artifact";
    // Recorded under the normalized job name, the form that downloadStep compares with `needs`. A
    // second upload with the same artifact name replaces the first entry.
    uploads_[artifact] = job.name;
    step.artifacts = paths;
    // In a POSIX shell this does nothing and succeeds: the step is there to carry its artifacts.
    step.run = "true";
    if (step.name.empty()) step.name = "Upload " + artifact;
    job.steps.push_back(step);
    add(r_, diag(kInfo, "github_artifact_converted", "action",
                 "actions/upload-artifact converted to the artifacts of a step.", line));
    return true;
  }

  // Works only for an upload that has already been read. Jobs are read in file order, so an
  // uploading job written further down is not found and the action is reported as unsupported.
  bool downloadStep(njob& job, nstep& step, const yaml::Node* with, int64_t line) {
    // A download without a name gives "", which matches no upload, so it is refused.
    std::string artifact = with != nullptr ? scalar(with->get("name")) : "";
    auto found = uploads_.find(artifact);
    std::string from = found == uploads_.end() ? std::string() : found->second;
    // The need must be direct. If `build` uploads `dist`, the job `test` may download it when its
    // needs list `build`, but not when it only needs a job that needs `build`.
    if (from.empty() || std::find(job.needs.begin(), job.needs.end(), from) == job.needs.end()) {
      return false;
    }
    std::string to = with != nullptr ? scalar(with->get("path")) : "";
    if (to.empty()) to = ".";
    if (!plainRelative(to) && to != ".") return false;
    step.hasDownload = true;
    step.download = ndownload{from, to};
    if (step.name.empty()) step.name = "Download " + artifact;
    job.steps.push_back(step);
    Diagnostic d = diag(kWarning, "github_artifact_converted", "action",
                        "actions/download-artifact converted to a download of the artifacts of "
                        "job " +
                            Quote(from) + ".",
                        line);
    d.SuggestedAction = "Check the folder layout: files keep the paths they were collected with.";
    add(r_, std::move(d));
    return true;
  }

  Result& r_;
  document doc_;
  GitHubContext ctx_;
  Defaults workflowDefaults_;
  // Filled by cacheStep and emptied by appendCacheSaves before the next job is read.
  std::vector<ncache> pendingSaves_;
  std::map<std::string, std::string> uploads_;  // artifact name -> the job that uploads it
};

}  // namespace

// Each call makes a new reader, so pending saves, uploads and context from one workflow cannot
// reach another; the reports go to r.
document parseGitHub(const yaml::Node& root, Result& r) { return GitHubReader(r).read(root); }

}  // namespace vrk::importer
