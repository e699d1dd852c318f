// Azure Pipelines definitions, read from the YAML tree: stages, jobs (regular and deployment),
// single-job files (top-level steps), dependsOn, variables, matrices, inline scripts and the
// script tasks with their own fields. Macros `$(name)` become the variable they name (declared
// variables, matrix variables and a few predefined ones); a `$(word)` that names no variable is
// left to the shell, as Azure itself does. Everything else is reported.
#include "importer/azure.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "importer/condition.h"
#include "importer/import.h"
#include "importer/readers.h"
#include "importer/script.h"

namespace vrk::importer {

std::string yamlPlainValue(std::string_view value) {
  char quoteChar = 0;
  size_t cut = value.size();
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoteChar != 0) {
      if (c == quoteChar) quoteChar = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoteChar = c;
    } else if (c == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      cut = i;
      break;
    }
  }
  return std::string(TrimSpace(value.substr(0, cut)));
}

namespace {

// Bounds that keep a matrix's expansion small whatever the input.
constexpr size_t kMaxVariants = 256;
constexpr size_t kMaxVariables = 64;

constexpr std::string_view kScheduleMessage =
    "Azure pipeline scheduling/resources are not imported.";

const std::set<std::string, std::less<>> kStepKinds = {
    "script",     "bash",      "powershell",   "pwsh",          "task",
    "checkout",   "template",  "download",     "downloadBuild", "publish",
    "getPackage", "reviewApp", "restoreCache", "saveCache"};

std::string scalar(const yaml::Node* n) { return n != nullptr && n->isScalar() ? n->text : ""; }

// The shell of an inline script key; empty for "script" (the default shell).
std::string scriptShell(std::string_view key) {
  if (key == "bash") return "bash";
  if (key == "powershell") return "powershell";
  if (key == "pwsh") return "pwsh";
  return "";
}

// Azure exposes a variable to scripts upper-cased, with "." as "_".
std::string envName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '.') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A matrix variant name our dialect accepts: other characters become "_".
std::string variantName(std::string_view source) {
  std::string out;
  for (char c : source) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.empty() || !(std::isalpha(static_cast<unsigned char>(out[0])) || out[0] == '_')) {
    out = "v_" + out;
  }
  return out;
}

// A local run is a manual run on Linux: conditions on the build reason or the agent's system
// are decided here.
constexpr const char* kNeverForLocalRun =
    "The condition never holds for a local run (reason Manual, agent Linux)";

class AzureReader {
 public:
  explicit AzureReader(Result& r) : r_(r) {}

  document read(const yaml::Node& root) {
    if (!root.isMap()) {
      doc_.stages.push_back(nstage{"Pipeline", {}});
      return std::move(doc_);
    }
    for (size_t k = 0; k < root.entries(); ++k) {
      const yaml::Node& key = root.keyAt(k);
      for (std::string_view setting : {"trigger", "pr", "schedules", "resources", "extends"}) {
        if (key.text == setting) {
          add(r_, diag(kUnsupported, "azure_" + key.text, "pipeline setting", kScheduleMessage,
                       key.line));
        }
      }
    }
    Pairs globals = readVariables(root.get("variables"));
    for (auto& [n, v] : globals) {
      doc_.env[n] = v;
      if (v.find('$') == std::string::npos) literals_[n] = v;
    }
    if (const yaml::Node* stages = root.get("stages"); stages != nullptr) {
      for (const yaml::Node& item : stages->items) {
        if (!insertion(item, [&](const yaml::Node& inner) { readStage(inner); }, kStageLevel)) {
          readStage(item);
        }
      }
    } else if (const yaml::Node* jobs = root.get("jobs"); jobs != nullptr) {
      doc_.stages.push_back(nstage{"Pipeline", {}});
      readJobs(doc_.stages.back(), *jobs, {});
    } else if (const yaml::Node* steps = root.get("steps"); steps != nullptr) {
      // A single-job file: the steps belong to Azure's implicit job.
      doc_.stages.push_back(nstage{"Pipeline", {}});
      doc_.stages.back().jobs.push_back(njob{"Job", {}, {}});
      readJob(doc_.stages.back().jobs.back(), root, /*pipelineLevel=*/true);
    } else {
      doc_.stages.push_back(nstage{"Pipeline", {}});
    }
    return std::move(doc_);
  }

 private:
  void unsupported(std::string_view code, std::string_view feature, const std::string& message,
                   int64_t line) {
    add(r_, diag(kUnsupported, code, feature, message, line));
  }

  void templateItem(const yaml::Node& /*item*/, const yaml::Node& value) {
    unsupported("azure_template", "template",
                "Template " + value.text + " is not imported; its content is not in this file.",
                value.line);
  }

  // Map form (name: value) or list form (- name: x / value: y); groups and templates reported.
  Pairs readVariables(const yaml::Node* vars) {
    Pairs out;
    if (vars == nullptr) return out;
    auto put = [&](const std::string& name, const yaml::Node& value, int64_t line) {
      std::string env = envName(name);
      if (!isIdentifier(env) || !value.isScalar()) {
        unsupported("azure_variable", "variable",
                    "Variable " + Quote(name) + " cannot be converted.", line);
        return;
      }
      Script s = rewriteValue(value.text, matcher());
      if (!s.unsupported.empty()) {
        unsupported("azure_variable", "variable",
                    "Variable " + Quote(name) + " uses " + s.unsupported.front() +
                        ", which has no native value; it was left out.",
                    line);
        // A script that reads it has no meaning here either (and "$(name)" must not become a
        // command substitution).
        leftOut_.insert(env);
        return;
      }
      declare(env);
      out.emplace_back(env, s.text);
    };
    if (vars->isMap()) {
      for (size_t k = 0; k < vars->entries(); ++k)
        put(vars->keyAt(k).text, vars->valueAt(k), vars->keyAt(k).line);
    } else if (vars->isSeq()) {
      for (const yaml::Node& item : vars->items) {
        if (const yaml::Node* name = item.get("name"); name != nullptr) {
          const yaml::Node* value = item.get("value");
          static const yaml::Node kEmpty;
          put(name->text, value != nullptr ? *value : kEmpty, name->line);
        } else if (const yaml::Node* group = item.get("group"); group != nullptr) {
          unsupported("azure_variable_group", "variable",
                      "Variable group " + group->text + " is not imported.", group->line);
        } else if (const yaml::Node* t = item.get("template"); t != nullptr) {
          unsupported("azure_variable_template", "variable",
                      "Variable template " + t->text + " is not imported.", t->line);
        }
      }
    }
    return out;
  }

  void readStage(const yaml::Node& item) {
    if (const yaml::Node* t = item.get("template"); t != nullptr) {
      templateItem(item, *t);
      return;
    }
    const yaml::Node* name = item.get("stage");
    if (name == nullptr) return;
    doc_.stages.push_back(nstage{norm(name->text), {}});
    if (const yaml::Node* c = item.get("condition"); c != nullptr) {
      DecidedCondition cond = condition(*c);
      if (cond.kind != DecidedCondition::Kind::Run || !cond.status.empty()) {
        Diagnostic d = diag(kUnsupported, "azure_stage_condition", "condition",
                            "Stage condition requires manual review; the stage was left out.",
                            c->line);
        if (cond.kind == DecidedCondition::Kind::Never) d.SuggestedAction = std::string(kNeverForLocalRun) + ".";
        add(r_, std::move(d));
        reportLeftOut(item, kStageLevel);
        return;
      }
      conditionDecided(cond, *c, "Stage");
    }
    Pairs env = readVariables(item.get("variables"));
    if (const yaml::Node* jobs = item.get("jobs"); jobs != nullptr) {
      readJobs(doc_.stages.back(), *jobs, env);
    }
  }

  void readJobs(nstage& stage, const yaml::Node& jobs, const Pairs& stageEnv) {
    for (const yaml::Node& item : jobs.items) {
      if (insertion(item, [&](const yaml::Node& inner) { readJobs(stage, inner, stageEnv); },
                    kJobLevel, /*list=*/true)) {
        continue;
      }
      if (const yaml::Node* t = item.get("template"); t != nullptr) {
        templateItem(item, *t);
        continue;
      }
      const yaml::Node* job = item.get("job");
      const yaml::Node* deployment = item.get("deployment");
      if (job == nullptr && deployment == nullptr) continue;
      const yaml::Node& id = job != nullptr ? *job : *deployment;
      std::string name = id.isNull() ? scalar(item.get("displayName")) : id.text;
      name = name.empty() ? "Job" : norm(name);
      for (const njob& other : stage.jobs) {
        if (other.name == name) name += "_" + std::to_string(stage.jobs.size() + 1);
      }
      stage.jobs.push_back(njob{name, {}, {}, stageEnv});
      njob& j = stage.jobs.back();
      if (deployment != nullptr) {
        Diagnostic d = diag(kWarning, "azure_deployment_regular_job", "deployment job",
                            "Deployment job " + Quote(id.text) +
                                " was converted to a regular Mirvek job. ADO environment and "
                                "approval semantics were not imported.",
                            id.line);
        d.SuggestedAction =
            "Review environment, approval, deployment-history, and rollout "
            "behavior before running.";
        add(r_, std::move(d));
      }
      readJob(j, item);
    }
  }

  // A job's fields; for a single-job file the pipeline itself (whose variables are already read).
  void readJob(njob& job, const yaml::Node& item, bool pipelineLevel = false) {
    bool keep = true;
    size_t declaredBefore = declared_.size();
    for (size_t k = 0; k < item.entries(); ++k) {
      const yaml::Node& key = item.keyAt(k);
      const yaml::Node& value = item.valueAt(k);
      if (key.text == "dependsOn") {
        if (value.isSeq()) {
          for (const yaml::Node& n : value.items) job.needs.push_back(norm(n.text));
        } else {
          job.needs = parseList(value.text);
        }
      } else if (key.text == "variables" && !pipelineLevel) {
        for (auto& p : readVariables(&value)) job.env.push_back(std::move(p));
      } else if (key.text == "strategy") {
        readMatrix(job, value);
      } else if (key.text == "condition") {
        DecidedCondition cond = condition(value);
        if (cond.kind != DecidedCondition::Kind::Run || !cond.status.empty()) {
          // Jobs have no condition here; running the job always would be looser than the source.
          Diagnostic d = diag(kUnsupported, "azure_job_condition", "condition",
                              "Job condition requires manual review; the job was left out.",
                              key.line);
          if (cond.kind == DecidedCondition::Kind::Never) d.SuggestedAction = std::string(kNeverForLocalRun) + ".";
          add(r_, std::move(d));
          keep = false;
        } else {
          conditionDecided(cond, value, "Job");
        }
      } else if (key.text == "timeoutInMinutes" || key.text == "continueOnError" ||
                 key.text == "container" || key.text == "services") {
        unsupported("azure_job_" + key.text, key.text,
                    "Job-level " + key.text + " has no native equivalent.", key.line);
      }
    }
    if (!keep) {
      reportStepsLeftOut(item);
    } else if (const yaml::Node* steps = item.get("steps"); steps != nullptr) {
      readSteps(job, *steps);
    }
    if (const yaml::Node* strategy = item.get("strategy");
        keep && strategy != nullptr && strategy->isMap()) {
      // Deployment strategies hold their steps in lifecycle hooks, in this order.
      for (size_t k = 0; k < strategy->entries(); ++k) {
        const yaml::Node& s = strategy->valueAt(k);
        for (std::string_view hook : {"preDeploy", "deploy", "routeTraffic", "postRouteTraffic"}) {
          const yaml::Node* h = s.get(hook);
          if (h == nullptr) continue;
          if (const yaml::Node* steps = h->get("steps"); steps != nullptr) readSteps(job, *steps);
        }
        // Steps that run only on the rollout's success or failure have no place in one job.
        if (const yaml::Node* on = s.get("on"); on != nullptr) {
          unsupported("azure_deployment_hooks", "deployment job",
                      "Deployment on.success/on.failure steps are not imported.",
                      strategy->keyAt(k).line);
        }
      }
    }
    while (declared_.size() > declaredBefore) {
      auto it = inScope_.find(declared_.back());
      if (--it->second == 0) inScope_.erase(it);
      declared_.pop_back();
    }
    if (!keep) job.steps.clear();
  }

  DecidedCondition condition(const yaml::Node& value) const { return condition(value.text); }
  DecidedCondition condition(std::string_view text) const {
    return azureCondition(text, [this](std::string_view name) -> std::optional<std::string> {
      auto it = literals_.find(envName(name));
      if (it == literals_.end()) return std::nullopt;
      return it->second;
    });
  }

  // A condition that holds only because of a fact of the local run is said so.
  void conditionDecided(const DecidedCondition& cond, const yaml::Node& value,
                        std::string_view what) {
    if (!cond.decided || !cond.status.empty()) return;
    add(r_, diag(kInfo, "azure_condition_decided", "condition",
                 std::string(what) + " condition " + Quote(std::string(TrimSpace(value.text))) +
                     " holds for a local run (reason Manual, agent Linux).",
                 value.line));
  }

  // Every step of a job that was left out gets its own report, so none of them disappears
  // without a word.
  void reportStepsLeftOut(const yaml::Node& job) {
    const yaml::Node* steps = job.get("steps");
    if (steps == nullptr || !steps->isSeq()) return;
    std::string name = scalar(job.get("displayName"));
    if (name.empty()) name = scalar(job.get("job"));
    for (const yaml::Node& step : steps->items) {
      if (!step.isMap() || step.entries() == 0) continue;
      unsupported("azure_job_step_omitted", "step",
                  "Step left out with its job" + (name.empty() ? "" : " " + Quote(name)) + ".",
                  step.keyAt(0).line);
    }
  }

  void declare(const std::string& env) {
    declared_.push_back(env);
    ++inScope_[env];
  }

  // The value a variable has in this job before any matrix ("" when it has none).
  std::string valueOf(const njob& job, const std::string& name) const {
    for (const auto& [n, v] : job.env) {
      if (n == name) return v;
    }
    auto it = doc_.env.find(name);
    return it == doc_.env.end() ? std::string() : it->second;
  }

  // Matrix variables are job variables on Azure: each variant gets every one of them (a value
  // it does not set keeps the variable's own), and the job's environment takes them from the
  // variant, so `$(name)` reads the same whether or not the matrix sets it.
  void readMatrix(njob& job, const yaml::Node& strategy) {
    const yaml::Node* matrix = strategy.get("matrix");
    if (matrix == nullptr) return;
    if (!matrix->isMap()) {
      unsupported("azure_matrix", "strategy", "A matrix given as an expression cannot be expanded.",
                  matrix->line);
      return;
    }
    std::vector<nvariant> variants;
    std::vector<std::string> vars;
    std::set<std::string> names;
    if (matrix->entries() > kMaxVariants) {
      unsupported("azure_matrix", "strategy",
                  "A matrix of more than " + std::to_string(kMaxVariants) +
                      " variants cannot be converted.",
                  matrix->line);
      return;
    }
    for (size_t k = 0; k < matrix->entries(); ++k) {
      nvariant v;
      v.name = variantName(matrix->keyAt(k).text);
      while (!names.insert(v.name).second) v.name += "_" + std::to_string(k + 1);
      const yaml::Node& values = matrix->valueAt(k);
      bool ok = values.isMap() && values.entries() <= kMaxVariables;
      for (size_t m = 0; ok && m < values.entries(); ++m) {
        std::string var = envName(values.keyAt(m).text);
        ok = isIdentifier(var) && values.valueAt(m).isScalar();
        v.values.emplace_back(var, values.valueAt(m).text);
        if (std::find(vars.begin(), vars.end(), var) == vars.end()) vars.push_back(var);
      }
      if (!ok) {
        unsupported("azure_matrix", "strategy",
                    "Matrix variant " + Quote(matrix->keyAt(k).text) + " cannot be converted.",
                    matrix->keyAt(k).line);
        return;
      }
      variants.push_back(std::move(v));
    }
    if (variants.empty()) return;
    if (vars.size() > kMaxVariables) {
      unsupported("azure_matrix", "strategy",
                  "A matrix of more than " + std::to_string(kMaxVariables) +
                      " variables cannot be converted.",
                  matrix->line);
      return;
    }
    for (nvariant& v : variants) {
      for (const std::string& var : vars) {
        bool set = false;
        for (const auto& [n, value] : v.values) set = set || n == var;
        if (!set) v.values.emplace_back(var, valueOf(job, var));
      }
    }
    for (const std::string& var : vars) {
      std::erase_if(job.env, [&](const auto& p) { return p.first == var; });
      job.env.emplace_back(var, "${matrix." + var + "}");
      declare(var);
    }
    job.matrix = std::move(variants);
    add(r_, diag(kInfo, "azure_matrix", "strategy",
                 "Matrix converted with " + std::to_string(job.matrix.size()) + " variants.",
                 matrix->line));
  }

  ReferenceMatcher matcher() {
    return [this](std::string_view s, size_t i) { return macro(s, i); };
  }

  std::optional<Replacement> macro(std::string_view s, size_t i) {
    Replacement r;
    if (s.substr(i).starts_with("${{") || s.substr(i).starts_with("$[")) {
      size_t close = s.find(s[i + 1] == '{' ? "}}" : "]", i);
      r.length =
          close == std::string_view::npos ? s.size() - i : close + (s[i + 1] == '{' ? 2 : 1) - i;
      r.what = std::string(s.substr(i, std::min<size_t>(r.length, 80)));
      r.unsupported = true;
      return r;
    }
    if (!s.substr(i).starts_with("$(")) return std::nullopt;
    // Only name characters up to the ")": a scan that stops at the first other character keeps
    // a text full of "$(" linear.
    size_t close = i + 2;
    while (close < s.size()) {
      char c = s[close];
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-';
      if (!ok) break;
      ++close;
    }
    if (close >= s.size() || s[close] != ')' || close == i + 2) return std::nullopt;
    std::string_view name = s.substr(i + 2, close - i - 2);
    r.length = close + 1 - i;
    r.what = std::string(s.substr(i, r.length));
    std::string env = envName(name);
    std::string lower = ToLower(name);
    // Names are case-insensitive; scripts see them upper-cased with "." as "_".
    if (leftOut_.contains(env) && !inScope_.contains(env)) {
      r.unsupported = true;
      return r;
    }
    if (inScope_.contains(env)) {
      r.text = "${" + env + "}";
      r.variable = true;
      return r;
    }
    if (lower == "build.sourcesdirectory" || lower == "system.defaultworkingdirectory" ||
        lower == "build.repository.localpath" || lower == "pipeline.workspace" ||
        lower == "agent.builddirectory") {
      // Run variables as the shell sees them: our validation knows no ${VRK_*} reference.
      r.text = "$VRK_PROJECT_DIR";
      r.shellEval = true;
    } else if (lower == "build.buildid" || lower == "build.buildnumber") {
      r.text = "$VRK_BUILD_ID";
      r.shellEval = true;
    } else if (lower == "agent.os") {
      r.text = kLocalOs;
    } else if (lower == "agent.tempdirectory") {
      r.text = "${TMPDIR:-/tmp}";
      r.shellEval = true;
    } else if (lower == "build.sourceversion") {
      r.text = "$(git rev-parse HEAD)";
      r.shellEval = true;
    } else if (name.find('.') != std::string_view::npos) {
      r.unsupported = true;
    } else {
      // Not a variable of this file: Azure leaves the text alone and the shell runs it.
      return std::nullopt;
    }
    return r;
  }

  void readSteps(njob& job, const yaml::Node& steps) {
    for (const yaml::Node& item : steps.items) {
      if (!insertion(item, [&](const yaml::Node& inner) { readSteps(job, inner); }, kStepLevel,
                     /*list=*/true)) {
        readStep(job, item);
      }
    }
  }

  enum Level { kStageLevel, kJobLevel, kStepLevel };

  // A conditional insertion (`- ${{ if cond }}:` holding items of the list it stands in). When a
  // local run decides the condition true, its items are read where it stands; otherwise each
  // item it holds is reported as left out. False when `item` is no insertion.
  template <typename ReadInner>
  bool insertion(const yaml::Node& item, ReadInner readInner, Level level, bool list = false) {
    if (!item.isMap() || item.entries() != 1) return false;
    const yaml::Node& key = item.keyAt(0);
    std::string_view k = TrimSpace(key.text);
    if (!k.starts_with("${{") || !k.ends_with("}}")) return false;
    std::string_view expr = TrimSpace(k.substr(3, k.size() - 5));
    const yaml::Node& body = item.valueAt(0);
    DecidedCondition cond;
    if (expr.starts_with("if ") || expr.starts_with("if(")) {
      cond = condition(expr.substr(2));
    }
    // Status functions mean nothing while the file is expanded: only a plain true reads on.
    if (cond.kind == DecidedCondition::Kind::Run && cond.status.empty() && body.isSeq()) {
      add(r_, diag(kInfo, "azure_insertion_decided", "expression",
                   "Conditional insertion " + Quote(std::string(k)) +
                       " holds for a local run (reason Manual, agent Linux); its items were read.",
                   key.line));
      if (list) {
        readInner(body);
      } else {
        for (const yaml::Node& inner : body.items) readInner(inner);
      }
      return true;
    }
    Diagnostic d = diag(kUnsupported, "azure_insertion", "expression",
                        "Conditional insertion " + Quote(std::string(k)) +
                            " is not imported; the items it holds were left out.",
                        key.line);
    if (cond.kind == DecidedCondition::Kind::Never) {
      d.SuggestedAction = std::string(kNeverForLocalRun) + ".";
    }
    add(r_, std::move(d));
    if (body.isSeq()) {
      for (const yaml::Node& inner : body.items) reportLeftOut(inner, level);
    }
    return true;
  }

  // One report per executable item under a stage, job or step that was left out.
  void reportLeftOut(const yaml::Node& item, Level level) {
    if (!item.isMap() || item.entries() == 0) return;
    if (const yaml::Node* t = item.get("template"); t != nullptr) {
      templateItem(item, *t);
      return;
    }
    if (level == kStepLevel) {
      unsupported("azure_step_omitted", "step", "Step left out with its conditional insertion.",
                  item.keyAt(0).line);
    } else if (level == kJobLevel) {
      reportStepsLeftOut(item);
    } else if (const yaml::Node* jobs = item.get("jobs"); jobs != nullptr && jobs->isSeq()) {
      for (const yaml::Node& job : jobs->items) reportLeftOut(job, kJobLevel);
    }
  }

  void readStep(njob& job, const yaml::Node& item) {
    if (!item.isMap() || item.entries() == 0) return;
    // The step's kind is its one key naming an action, wherever it stands among the fields.
    size_t at = 0;
    for (size_t k = 0; k < item.entries(); ++k) {
      if (kStepKinds.contains(item.keyAt(k).text)) {
        at = k;
        break;
      }
    }
    const yaml::Node& first = item.keyAt(at);
    const yaml::Node& value = item.valueAt(at);
    const std::string& kind = first.text;
    if (kind == "template") {
      templateItem(item, value);
      return;
    }
    if (kind == "checkout") {
      add(r_, diag(kInfo, "azure_checkout", "checkout",
                   "checkout is not needed: steps run in the project folder.", first.line));
      return;
    }
    nstep step;
    // Expressions without a meaning here, found in the step's script or fields: the step is
    // left out with one report naming them all.
    std::vector<std::string> leftOutBy;
    const yaml::Node* script = nullptr;
    int64_t keyLine = first.line;
    std::string key = kind;
    if (kind == "script" || kind == "bash" || kind == "powershell" || kind == "pwsh") {
      script = &value;
      step.shell = scriptShell(kind);
    } else if (kind == "task") {
      if (!task(value.text, first.line, step)) return;
      const yaml::Node* inputs = item.get("inputs");
      if (inputs != nullptr) {
        script = inputs->get("inlineScript");
        if (script == nullptr) script = inputs->get("script");
        if (const yaml::Node* dir = inputs->get("workingDirectory"); dir != nullptr) {
          step.dir = folderValue(*dir, leftOutBy);
        }
        if (StartsWith(value.text, "PowerShell@") &&
            ToLower(scalar(inputs->get("pwsh"))) == "true") {
          step.shell = "pwsh";
        }
      }
      if (script == nullptr) return;
      key = "script";
    } else {
      unsupported("azure_step", "step", "Step " + kind + " is not imported.", first.line);
      return;
    }
    std::string text = scalar(script);
    if (TrimSpace(text).empty()) {
      if (kind == "task") return;
      Diagnostic d = diag(kError, "azure_empty_script", kind,
                          "The inline script is empty and was omitted.", keyLine);
      d.SuggestedAction = "Add a non-empty inline command or remove the source step.";
      add(r_, std::move(d));
      return;
    }
    if (!stepFields(item, at, step, leftOutBy)) return;
    Script s = rewriteScript(text, scriptShellOf(step.shell), matcher());
    leftOutBy.insert(leftOutBy.end(), s.unsupported.begin(), s.unsupported.end());
    if (!leftOutBy.empty()) {
      reportLeftOutBy(leftOutBy, script->line);
      return;
    }
    step.run = std::move(s.text);
    job.steps.push_back(std::move(step));
    if (kind != "task") {
      // The last line the script used.
      int64_t last = std::max(script->line, script->endLine);
      add(r_, diag(kInfo, "azure_script", "step", "Inline script converted.", last));
    }
  }

  // displayName, workingDirectory, env, condition, timeoutInMinutes, continueOnError of a step.
  // False when the step must be left out (a condition ours cannot express).
  bool stepFields(const yaml::Node& item, size_t kindAt, nstep& step,
                  std::vector<std::string>& leftOutBy) {
    for (size_t k = 0; k < item.entries(); ++k) {
      if (k == kindAt) continue;
      const yaml::Node& key = item.keyAt(k);
      const yaml::Node& value = item.valueAt(k);
      if (key.text == "displayName") {
        step.name = value.text;
      } else if (key.text == "workingDirectory") {
        step.dir = folderValue(value, leftOutBy);
      } else if (key.text == "env" && value.isMap()) {
        for (size_t m = 0; m < value.entries(); ++m) {
          Script s = rewriteValue(value.valueAt(m).text, matcher());
          if (!isIdentifier(value.keyAt(m).text) || !s.unsupported.empty()) {
            unsupported(
                "azure_env", "env",
                "Environment variable " + Quote(value.keyAt(m).text) + " cannot be converted.",
                value.keyAt(m).line);
            continue;
          }
          step.env.emplace_back(value.keyAt(m).text, s.text);
        }
      } else if (key.text == "condition") {
        DecidedCondition cond = condition(value);
        if (cond.kind != DecidedCondition::Kind::Run) {
          Diagnostic d = conditionLeftOut("azure_condition", key.line);
          if (cond.kind == DecidedCondition::Kind::Never) {
            d.SuggestedAction = std::string(kNeverForLocalRun) + "; the step was left out.";
          }
          add(r_, std::move(d));
          return false;
        }
        conditionDecided(cond, value, "Step");
        step.condition = cond.status;
      } else if (key.text == "timeoutInMinutes") {
        step.timeout = minutesTimeout(value.text);
        if (step.timeout.empty()) {
          unsupported("azure_timeout", "timeoutInMinutes",
                      "Timeout " + value.text + " is not a whole number of minutes up to 30 days.",
                      key.line);
        }
      } else if (key.text == "continueOnError") {
        step.continueOnError = ToLower(value.text) == "true";
      }
    }
    return true;
  }

  // A step's folder with its macros replaced; what has no meaning here goes to `leftOutBy`.
  std::string folderValue(const yaml::Node& value, std::vector<std::string>& leftOutBy) {
    Script s = rewriteValue(value.text, matcher());
    leftOutBy.insert(leftOutBy.end(), s.unsupported.begin(), s.unsupported.end());
    return s.text;
  }

  // One report for a step left out, naming each expression once.
  void reportLeftOutBy(std::vector<std::string> exprs, int64_t line) {
    std::vector<std::string> distinct;
    for (std::string& e : exprs) {
      if (std::find(distinct.begin(), distinct.end(), e) == distinct.end()) {
        distinct.push_back(std::move(e));
      }
    }
    std::string message = distinct.size() == 1 ? "Expression " + distinct.front() + " has"
                                               : "Expressions " + Join(distinct, ", ") + " have";
    unsupported("azure_expression", "expression",
                message + " no native equivalent; the step was left out.", line);
  }

  // A task reference: false when it makes no step.
  bool task(const std::string& ref, int64_t line, nstep& step) {
    bool powershell = StartsWith(ref, "PowerShell@");
    bool bash = StartsWith(ref, "Bash@");
    bool cmdline = StartsWith(ref, "CmdLine@");
    bool azureCli = StartsWith(ref, "AzureCLI@");
    if (powershell || bash || cmdline || azureCli) {
      step.name = ref;
      step.shell = powershell ? "powershell" : (cmdline ? "" : "bash");
      if (azureCli) {
        add(r_, diag(kWarning, "azure_local_auth", "task",
                     "AzureCLI task was preserved but requires local az authentication.", line));
      }
      return true;
    }
    if (StartsWith(ref, "UseDotNet@") || StartsWith(ref, "NodeTool@")) {
      add(r_, diag(kWarning, "azure_tool_setup", "task",
                   ref + " was omitted; install the tool locally.", line));
      return false;
    }
    Diagnostic d = diag(kUnsupported, "azure_task", "task", "Task " + ref + " was omitted.", line);
    d.SuggestedAction =
        "Use Mirvek's native artifact feature when applicable or replace it with a local command.";
    add(r_, std::move(d));
    return false;
  }

  Result& r_;
  document doc_;
  // Variables in scope (as scripts see their names), innermost last, and how often each is held.
  std::vector<std::string> declared_;
  std::unordered_map<std::string, size_t> inScope_;
  std::unordered_set<std::string> leftOut_;  // variables reported as left out
  // Pipeline variables with a literal value, by the name scripts see: conditions may compare them.
  std::unordered_map<std::string, std::string> literals_;
};

}  // namespace

document parseAzure(const yaml::Node& root, Result& result) {
  return AzureReader(result).read(root);
}

}  // namespace vrk::importer
