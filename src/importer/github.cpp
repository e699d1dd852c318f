// Reader for GitHub Actions workflows. It relies on the usual two-space layout (top-level keys at
// column 0, job ids at 2, job keys at 4, step items at 6) and keeps only what maps onto our
// dialect: run steps with their name, shell and working directory, and job dependencies. All
// jobs go into one stage; everything else is reported.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/github.h"
#include "importer/import.h"
#include "importer/readers.h"

namespace vrk::importer {

namespace {

std::string stepsPath(const std::string& job) { return "jobs." + job + ".steps"; }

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

}  // namespace

void handleAction(std::string_view uses, const nstep& /*step*/, Result& r, int64_t line) {
  std::string name(uses.substr(0, uses.find('@')));
  static constexpr std::string_view kToolSetup[] = {"actions/setup-java", "actions/setup-node",
                                                    "actions/setup-python",
                                                    "hashicorp/setup-terraform"};
  static constexpr std::string_view kLocalAuth[] = {
      "azure/login", "docker/login-action", "docker/setup-buildx-action",
      "google-github-actions/auth", "aws-actions/configure-aws-credentials"};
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

void githubRuntimeDiagnostics(std::string_view run, const std::string& job, int64_t line,
                              Result& r) {
  if (Contains(run, "${{")) {
    Diagnostic d = diag(kWarning, "github_expression", "GitHub variable expression",
                        "GitHub expressions such as ${{ ... }} have no automatic native value.",
                        line);
    d.SourcePath = stepsPath(job);
    d.SuggestedAction =
        "Create the corresponding Mirvek environment variable and update the shell expression "
        "for the target OS.";
    add(r, std::move(d));
  }
  for (std::string_view file : {"$GITHUB_ENV", "$GITHUB_OUTPUT"}) {
    if (!Contains(run, file)) continue;
    Diagnostic d = diag(
        kWarning, "github_runtime_file", "GitHub environment/output file",
        std::string(file) + " is specific to GitHub Actions; the original script was preserved "
                            "for review.",
        line);
    d.SourcePath = stepsPath(job);
    d.SuggestedAction = "Move values to Mirvek env or use an explicitly supported output mechanism.";
    add(r, std::move(d));
  }
}

document parseGitHub(std::string_view text, Result& r) {
  document doc;
  doc.stages.push_back(nstage{"Pipeline", {}});
  std::vector<njob>& jobs = doc.stages.front().jobs;
  std::vector<std::string_view> lines = splitLines(text);

  bool inJobs = false;
  njob* job = nullptr;
  nstep* step = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t lineNo = static_cast<int64_t>(i) + 1;
    std::string_view raw = lines[i];
    std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    KeyValue entry = kv(trimmed);
    const size_t indent = indentation(raw);

    if (indent == 0) {
      inJobs = entry.key == "jobs";
      if (entry.key == "on" || entry.key == "permissions" || entry.key == "concurrency") {
        add(r, diag(kUnsupported, "github_" + entry.key, entry.key,
                    "Workflow " + entry.key + " is not represented in native pipelines.", lineNo));
      }
      continue;
    }
    if (!inJobs) continue;

    if (indent == 2 && trimmed.back() == ':') {
      std::string_view id = trimmed.substr(0, trimmed.size() - 1);
      std::string name = norm(id);
      if (name != id) {
        add(r, diag(kWarning, "name_normalized", "job",
                    "Job name " + Quote(id) + " was normalized to " + Quote(name) + ".", lineNo));
      }
      jobs.push_back(njob{name, {}, {}});
      job = &jobs.back();
      step = nullptr;
      continue;
    }
    if (job == nullptr) continue;

    if (indent == 4) {
      const std::string& key = entry.key;
      if (key == "needs") {
        job->needs = parseList(entry.value);
        continue;
      }
      if (key == "strategy" || key == "container" || key == "services" ||
          key == "environment" || key == "if" || key == "outputs") {
        add(r, diag(kUnsupported, "github_" + key, key,
                    "GitHub " + key + " requires manual redesign.", lineNo));
        continue;
      }
    }

    // The column of the key: for "- run: |" that is after the dash, so a block ends at the
    // step's next key ("shell:" below "- run:") instead of swallowing it.
    size_t keyIndent = indent;
    if (indent == 6 && StartsWith(trimmed, "- ")) {
      job->steps.emplace_back();
      step = &job->steps.back();
      std::string_view item = trimmed.substr(2);
      keyIndent = indent + 2 + indentation(item);
      entry = kv(TrimSpace(item));
    }
    if (step == nullptr || !entry.isKey) continue;

    const std::string& key = entry.key;
    if (key == "if") {
      add(r, diag(kUnsupported, "github_condition", "condition",
                  "Step condition requires manual review.", lineNo));
    } else if (key == "run") {
      std::string run = yamlScalar(lines, i, keyIndent, entry.value);
      if (!TrimSpace(run).empty()) {
        step->run = std::move(run);
        githubRuntimeDiagnostics(step->run, job->name, lineNo, r);
      } else {
        step->run.clear();
        Diagnostic d = diag(kError, "github_empty_run", "run",
                            "The run command is empty and the step was omitted.", lineNo);
        d.SourcePath = stepsPath(job->name);
        d.SuggestedAction = "Add a non-empty shell command or remove the source step.";
        add(r, std::move(d));
      }
    } else if (key == "name") {
      step->name = entry.value;
    } else if (key == "uses") {
      handleAction(entry.value, *step, r, lineNo);
    } else if (key == "shell") {
      if (isSupportedShell(entry.value)) {
        step->shell = entry.value;
      } else {
        add(r, diag(kUnsupported, "github_shell", "shell",
                    "Shell " + entry.value + " is unsupported.", lineNo));
      }
    } else if (key == "working-directory") {
      step->dir = entry.value;
    }
  }

  for (const njob& j : jobs) {
    for (const nstep& s : j.steps) {
      if (!s.run.empty()) add(r, diag(kInfo, "github_run", "step", "Shell step converted.", 0));
    }
  }
  return doc;
}

}  // namespace vrk::importer
