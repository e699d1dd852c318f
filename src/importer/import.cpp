// The import frame: limits, reader dispatch, cleaning, emitting and the native re-check.
#include "importer/import.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"
#include "importer/readers.h"
#include "importer/yaml_tree.h"
#include "pipeline/load.h"

namespace vrk::importer {

namespace {

// Converts a foreign pipeline definition into native YAML and reports what was changed or lost.
// Analyze() checks the source and its size, lets one reader build a document, and has
// normalizeDocument() drop what became empty before limits are counted and emit() writes the text.
// That text then goes through the native parser and validator, so the result is judged by what was
// really written. One Result is passed through all steps and collects the diagnostics;
// ResultJson() turns it into the reply.
constexpr size_t kMaxDiagnostics = 2000;
// 2 * 1024 * 1024 bytes. The limit messages in Analyze() spell out this number and the line limit,
// so they must change together.
constexpr size_t kMaxBytes = 2097152;
constexpr size_t kMaxLines = 50000;
constexpr size_t kMaxStages = 1000;
constexpr size_t kMaxJobs = 1000;
constexpr size_t kMaxSteps = 10000;

// The four lists share one budget, which add() enforces.
size_t diagnosticCount(const Result& r) {
  return r.Converted.size() + r.Warnings.size() + r.Unsupported.size() + r.Errors.size();
}

// Names the most frequent reasons steps were lost, from the reader's own reports.
std::string topCauses(const Result& r) {
  // A map keeps the codes in alphabetical order, which the stable sort below preserves among equal
  // counts. The report is therefore the same on each run.
  std::map<std::string, size_t> counts;
  for (const auto* list : {&r.Unsupported, &r.Errors, &r.Warnings, &r.Converted}) {
    for (const Diagnostic& d : *list) {
      // Cleaning's own reports and pipeline-wide settings say nothing about lost steps; among
      // the conversions only the steps found to be unnecessary do.
      if (d.Code == "empty_job_omitted" || d.Code == "empty_stage_omitted") continue;
      if (d.Feature == "on" || d.Feature == "permissions" || d.Feature == "concurrency" ||
          d.Feature == "pipeline setting" || d.Feature == "strategy" || d.Feature == "env" ||
          d.Feature == "variable" || d.Feature == "input" || d.Code.starts_with("github_job_") ||
          d.Code.starts_with("azure_job_")) {
        continue;
      }
      if (d.Severity == kInfo && d.Code != "github_checkout_omitted" &&
          d.Code != "azure_checkout") {
        continue;
      }
      ++counts[d.Code];
    }
  }
  std::vector<std::pair<size_t, std::string>> ranked;
  for (const auto& [code, n] : counts) ranked.emplace_back(n, code);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  // At most three causes are named. Counts of a 1, b 3 and c 3 give "b (3), c (3), a (1)".
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) {
    if (!out.empty()) out += ", ";
    out += ranked[i].second + " (" + std::to_string(ranked[i].first) + ")";
  }
  return out;
}

// A definition with no executable step left: one plain error instead of the native reader's
// complaint about an empty stage list.
void nothingExecutable(Result& r) {
  std::string causes = topCauses(r);
  r.Valid = false;
  // Pushed directly instead of through add(), so this error appears even when the diagnostic
  // budget is used up.
  r.Errors.push_back(diag(kError, "nothing_executable", "source",
                          "No executable step remained after conversion" +
                              (causes.empty() ? std::string(": the definition has no steps.")
                                              : "; most frequent causes: " + causes + "."),
                          0));
}

}  // namespace

// Sorts a diagnostic into the list for its severity. It leaves Valid alone; Analyze() later takes
// a non-empty error list as invalid. Past the shared limit new entries are dropped silently.
void add(Result& r, Diagnostic d) {
  if (diagnosticCount(r) >= kMaxDiagnostics) return;
  if (d.Severity == kInfo) {
    r.Converted.push_back(std::move(d));
  } else if (d.Severity == kWarning) {
    r.Warnings.push_back(std::move(d));
  } else if (d.Severity == kUnsupported) {
    r.Unsupported.push_back(std::move(d));
  } else if (d.Severity == kError) {
    r.Errors.push_back(std::move(d));
  }
}

Diagnostic diag(std::string_view severity, std::string_view code, std::string_view feature,
                std::string_view message, int64_t line) {
  Diagnostic d;
  d.Severity = severity;
  d.Code = code;
  d.Feature = feature;
  d.Message = message;
  d.SourceLine = line;
  return d;
}

// For refusals by the frame itself. Unlike add() it also clears Valid and ignores the limit, so
// the new error is surely the last one in r.Errors.
void failure(Result& r, std::string_view code, std::string_view message) {
  r.Valid = false;
  r.Errors.push_back(diag(kError, code, "source", message, 0));
}

// Lets a reader report and give up in one return statement. The empty document it hands back has
// no stages, which Analyze() treats as refused.
document documentFailure(Result& r, std::string_view code, std::string_view message) {
  add(r, diag(kError, code, "pipeline", message, 0));
  return {};
}

std::string quote(std::string_view s) { return Quote(s); }

// Cleans from the inside out: steps, then jobs, then dependencies, then stages. The order matters,
// because a job can only be judged empty once its blank steps are gone, and a stage only once its
// jobs have been judged.
void normalizeDocument(document& doc, Result& r) {
  std::vector<nstage> stages;
  for (nstage& stage : doc.stages) {
    std::vector<njob> jobs;
    for (njob& job : stage.jobs) {
      // Steps with an action are kept whatever their run text; the others need something other
      // than white space to run.
      std::erase_if(job.steps,
                    [](const nstep& s) { return !s.isAction() && TrimSpace(s.run).empty(); });
      if (job.steps.empty()) {
        add(r, diag(kUnsupported, "empty_job_omitted", "job",
                    "Job " + Quote(job.name) +
                        " was omitted because no supported executable steps remained.",
                    0));
        continue;
      }
      jobs.push_back(std::move(job));
    }
    if (!jobs.empty()) {
      // Collected after the empty jobs are gone. If "build" was omitted and "test" needs it,
      // "test" stays, loses that need and gets a warning. Names are looked up within the same
      // stage only.
      std::unordered_set<std::string> names;
      for (const njob& job : jobs) names.insert(job.name);
      for (njob& job : jobs) {
        std::vector<std::string> kept;
        for (std::string& need : job.needs) {
          if (names.contains(need)) {
            kept.push_back(std::move(need));
          } else {
            add(r, diag(kWarning, "dangling_need_removed", "dependency",
                        "Dependency " + Quote(need) + " on omitted job was removed from job " +
                            Quote(job.name) + "; execution ordering changed.",
                        0));
          }
        }
        // Replaces the list whose kept entries were moved out above.
        job.needs = std::move(kept);
      }
    }
    if (jobs.empty()) {
      add(r, diag(kUnsupported, "empty_stage_omitted", "stage",
                  "Stage " + Quote(stage.name) + " was omitted because no supported jobs remained.",
                  0));
      continue;
    }
    // The surviving jobs were moved into the local list, so they must be put back before the stage
    // is moved on.
    stage.jobs = std::move(jobs);
    stages.push_back(std::move(stage));
  }
  doc.stages = std::move(stages);
}

// Expects the cleaned document, so the counts match the emitted YAML.
Summary summarize(const document& doc) {
  Summary s;
  s.Stages = static_cast<int64_t>(doc.stages.size());
  for (const nstage& stage : doc.stages) {
    s.Jobs += static_cast<int64_t>(stage.jobs.size());
    for (const njob& job : stage.jobs) {
      s.Steps += static_cast<int64_t>(job.steps.size());
      s.Dependencies += static_cast<int64_t>(job.needs.size());
    }
  }
  // Counts pipeline-wide variables only, not those of jobs or steps.
  s.Variables = static_cast<int64_t>(doc.env.size());
  return s;
}

namespace {

void emitPairs(std::string& out, std::string_view head, std::string_view indent, const Pairs& pairs) {
  // The head is written only when entries follow, since a key with nothing under it would read as
  // null in YAML.
  if (pairs.empty()) return;
  out += head;
  for (const auto& [name, value] : pairs) {
    out += indent;
    // Values are quoted but names are not, so a name has to be valid as a bare YAML key.
    out += name + ": " + quote(value) + "\n";
  }
}

void emitList(std::string& out, std::string_view head, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += head;
  // The indentation is fixed at 16 spaces to sit under the 14-space heads that emitAction() passes
  // in.
  for (const std::string& item : items) out += "                - " + quote(item) + "\n";
}

// The step's one action: a cache, a download or the run text.
void emitAction(std::string& out, const nstep& step) {
  // Cache comes first, then download, then run. A step that has several is written with the first
  // one only.
  if (step.hasCache) {
    out += "            cache:\n              action: " + step.cache.action + "\n";
    out += "              key: " + quote(step.cache.key) + "\n";
    emitList(out, "              restoreKeys:\n", step.cache.restoreKeys);
    emitList(out, "              paths:\n", step.cache.paths);
    return;
  }
  if (step.hasDownload) {
    out += "            downloadArtifacts:\n              from: " + quote(step.download.from) +
           "\n              to: " + quote(step.download.to) + "\n";
    return;
  }
  // Text on one line is quoted; anything with a line feed becomes a literal block, where quotes
  // and backslashes need no escaping.
  if (step.run.find('\n') == std::string::npos) {
    out += "            run: " + quote(step.run) + "\n";
    return;
  }
  out += "            run: |\n";
  std::string_view text = step.run;
  // Removes one final line feed, because splitLines() would turn it into an extra empty line:
  // "a\nb\n" must give just the lines a and b.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (std::string_view piece : splitLines(text)) {
    // Two columns deeper than "run:", which is what makes these lines its content.
    out += "              ";
    out += piece;
    out += '\n';
  }
}

}  // namespace

// Writes YAML by hand with fixed indentation, so each nested key depends on the exact spaces in
// its string. Optional parts are left out when empty.
std::string emit(const document& doc) {
  std::string out = "schema: mirvek/v1\n";
  if (!doc.env.empty()) {
    out += "env:\n";
    for (const auto& [name, value] : doc.env) out += "  " + name + ": " + quote(value) + "\n";
  }
  if (!doc.params.empty()) {
    out += "parameters:\n";
    for (const nparam& p : doc.params) {
      out += "  - name: " + p.name + "\n    type: string\n";
      // A separate flag, so an empty default is still written as an empty string instead of being
      // taken for no default.
      if (p.hasDefault) out += "    default: " + quote(p.defaultValue) + "\n";
      if (p.required) out += "    required: true\n";
      if (p.secret) out += "    secret: true\n";
      if (!p.description.empty()) out += "    description: " + quote(p.description) + "\n";
    }
  }
  out += "stages:\n";
  if (doc.stages.empty()) {
    // An explicit empty list; a bare "stages:" would be null.
    out += "  []\n";
    return out;
  }
  for (const nstage& stage : doc.stages) {
    out += "  - name: " + quote(stage.name) + "\n    jobs:\n";
    for (const njob& job : stage.jobs) {
      out += "      - name: " + quote(job.name) + "\n";
      if (!job.needs.empty()) {
        out += "        needs:\n";
        for (const std::string& need : job.needs) out += "          - " + quote(need) + "\n";
      }
      emitPairs(out, "        env:\n", "          ", job.env);
      if (!job.matrix.empty()) {
        out += "        strategy:\n          matrix:\n";
        for (const nvariant& v : job.matrix) {
          out += "            " + v.name + ":\n";
          for (const auto& [k, value] : v.values) out += "              " + k + ": " + quote(value) + "\n";
        }
      }
      out += "        steps:\n";
      for (const nstep& step : job.steps) {
        if (step.name.empty()) {
          // A nameless step still gets a name, which also opens the list item: the keys below have
          // no dash of their own.
          out += "          - name: Migrated step\n";
        } else {
          out += "          - name: " + quote(step.name) + "\n";
        }
        if (!step.shell.empty()) out += "            shell: " + quote(step.shell) + "\n";
        if (!step.dir.empty()) out += "            workingDir: " + quote(step.dir) + "\n";
        emitAction(out, step);
        emitPairs(out, "            env:\n", "              ", step.env);
        // Condition and timeout are written without quotes, so they must already be fit to stand
        // as plain YAML values.
        if (!step.condition.empty()) out += "            if: " + step.condition + "\n";
        if (!step.timeout.empty()) out += "            timeout: " + step.timeout + "\n";
        if (step.continueOnError) out += "            continueOnError: true\n";
        if (!step.artifacts.empty()) {
          out += "            artifacts:\n";
          for (const std::string& a : step.artifacts) out += "              - " + quote(a) + "\n";
        }
      }
    }
  }
  return out;
}

Result Analyze(std::string_view sourceSystem, std::string_view text) {
  Result r;
  r.SourceSystem = sourceSystem;
  // Stays false on each early return; only the native validation at the end can set it to true.
  r.Valid = false;
  if (sourceSystem != kGitHubActions && sourceSystem != kAzureDevOps &&
      sourceSystem != kJenkins) {
    failure(r, "invalid_source_system", "Unknown source system.");
    return r;
  }
  // The size is checked before anything scans the text, and the line count before anything parses
  // it.
  if (text.size() > kMaxBytes) {
    failure(r, "source_too_large", "Pipeline definition exceeds the 2 MiB limit.");
    return r;
  }
  // Line feeds plus one, so 49,999 of them still pass and a final line feed counts as starting
  // another line.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (lines > kMaxLines) {
    failure(r, "too_many_lines", "Pipeline definition exceeds the 50,000 line limit.");
    return r;
  }
  document doc;
  if (sourceSystem == kJenkins) {
    doc = parseJenkins(text, r);
  } else {
    // Anchors and aliases are found by the YAML library itself, so an "&&" beside a glob, a
    // cron line or a licence banner is never mistaken for one.
    yaml::Parsed tree = yaml::parse(text);
    // Checked before syntax errors, so a definition with both is refused for its aliases.
    if (tree.aliases) {
      failure(r, "yaml_aliases", "YAML anchors and aliases are not accepted during migration.");
      r.Errors.back().SourceLine = tree.aliasLine;
      return r;
    }
    if (!tree.error.empty()) {
      failure(r, "yaml_syntax", "The definition is not valid YAML: " + tree.error + ".");
      r.Errors.back().SourceLine = tree.errorLine;
      return r;
    }
    doc = sourceSystem == kGitHubActions ? parseGitHub(tree.root, r) : parseAzure(tree.root, r);
  }
  normalizeDocument(doc, r);
  if (doc.stages.empty()) {
    // A reader that already refused the definition has said why; one error is enough.
    if (r.Errors.empty()) nothingExecutable(r);
    r.Valid = false;
    return r;
  }

  // Counted after cleaning, so omitted jobs and steps do not use up the limits.
  size_t jobs = 0;
  size_t steps = 0;
  for (const nstage& stage : doc.stages) {
    jobs += stage.jobs.size();
    for (const njob& job : stage.jobs) steps += job.steps.size();
  }
  if (doc.stages.size() > kMaxStages || jobs > kMaxJobs || steps > kMaxSteps) {
    failure(r, "count_limit", "Pipeline exceeds the job or step limit.");
    return r;
  }

  // Set before the native check, so a result that fails it still carries the generated YAML for
  // inspection.
  r.YAML = emit(doc);
  r.Summary = summarize(doc);

  pipeline::ParseOptions opts;
  // The identifiers are fixed preview values; only the YAML text comes from the source.
  opts.Managed = true;
  opts.ProjectID = "migration";
  opts.PipelineID = "preview";
  opts.PipelineName = "Migration preview";
  opts.FileName = "pipeline.yaml";
  auto parsed = pipeline::ParseWithOptions(r.YAML, opts);
  if (!parsed) {
    r.Valid = false;
    r.Errors.push_back(diag(kError, "native_parse", "source",
                            "Generated YAML failed native parsing: " + parsed.error().message(), 0));
    return r;
  }
  pipeline::ValidationResult v = pipeline::ValidateSpec(&parsed->Spec);
  // Both must hold: the native validator accepts the YAML, and neither reader nor cleaning left an
  // error.
  r.Valid = v.Valid && r.Errors.empty();
  // These stay outside the shared limit, but are bounded by it on their own: one short needs
  // line repeating a name thousands of times would otherwise turn into megabytes of messages.
  size_t carried = 0;
  for (const pipeline::Diagnostic& e : v.Errors) {
    // Compares before counting up, so exactly kMaxDiagnostics validation errors can be added on
    // top of those already present.
    if (carried++ == kMaxDiagnostics) break;
    r.Errors.push_back(diag(kError, "native_validation", "native YAML", e.Message, 0));
  }
  return r;
}

namespace {

void writeDiagnostics(JsonWriter& w, std::string_view key, const std::vector<Diagnostic>& list) {
  w.Key(key).BeginArray();
  for (const Diagnostic& d : list) {
    w.BeginObject();
    w.Key("severity").String(d.Severity);
    w.Key("code").String(d.Code);
    w.Key("feature").String(d.Feature);
    w.Key("message").String(d.Message);
    // Optional fields are left out when empty. A line of 0 means that no line is known, as in the
    // diagnostics built by failure().
    if (!d.SourcePath.empty()) w.Key("sourcePath").String(d.SourcePath);
    if (d.SourceLine != 0) w.Key("sourceLine").Int(d.SourceLine);
    if (!d.SuggestedAction.empty()) w.Key("suggestedAction").String(d.SuggestedAction);
    if (d.GeneratedLine != 0) w.Key("generatedLine").Int(d.GeneratedLine);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// The outer shape is the same for valid and refused definitions: "yaml" may be an empty string and
// the summary all zeros, but the keys are present.
std::string ResultJson(const Result& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("sourceSystem").String(r.SourceSystem);
  w.Key("yaml").String(r.YAML);
  w.Key("valid").Bool(r.Valid);
  w.Key("summary").BeginObject();
  w.Key("stages").Int(r.Summary.Stages);
  w.Key("jobs").Int(r.Summary.Jobs);
  w.Key("steps").Int(r.Summary.Steps);
  w.Key("dependencies").Int(r.Summary.Dependencies);
  w.Key("variables").Int(r.Summary.Variables);
  w.EndObject();
  // The four lists are written even when empty, as empty arrays.
  writeDiagnostics(w, "converted", r.Converted);
  writeDiagnostics(w, "warnings", r.Warnings);
  writeDiagnostics(w, "unsupported", r.Unsupported);
  writeDiagnostics(w, "errors", r.Errors);
  w.EndObject();
  return w.Take();
}

}  // namespace vrk::importer
