// Azure Pipelines definitions: a line scan that recognises list items by their leading "- " and
// keys by name, mostly regardless of indentation. Stages, jobs, dependsOn, inline scripts and the
// script tasks are kept; everything else is reported or ignored.
#include "importer/azure.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/import.h"
#include "importer/readers.h"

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

constexpr std::string_view kScheduleMessage = "Azure pipeline scheduling/resources are not imported.";

struct Line {
  std::string key;
  std::string value;
  bool isKey = false;
};

// Key and value of a trimmed line, a leading "- " removed, the value without its comment.
Line keyValue(std::string_view trimmed) {
  if (StartsWith(trimmed, "- ")) trimmed.remove_prefix(2);
  KeyValue pair = kv(trimmed);
  Line out;
  out.isKey = pair.isKey;
  out.key = std::move(pair.key);
  out.value = yamlPlainValue(pair.value);
  return out;
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The column of a line's key: past the list dash of a "- key:" item. A block scalar ends at the
// first line indented no deeper than its key, so the item's sibling keys (displayName,
// workingDirectory, ...) close the block instead of landing in the script as commands.
size_t keyColumn(std::string_view raw, std::string_view trimmed) {
  size_t column = indentation(raw);
  if (StartsWith(trimmed, "- ")) column += 2;
  return column;
}

// The shell of an inline script key; empty for "script" (the default shell).
std::string scriptShell(std::string_view key) {
  if (key == "bash") return "bash";
  if (key == "powershell") return "powershell";
  if (key == "pwsh") return "pwsh";
  return "";
}

class AzureReader {
 public:
  AzureReader(std::string_view text, Result& r) : r_(r), lines_(splitLines(text)) {}

  document read() {
    for (size_t i = 0; i < lines_.size(); ++i) {
      std::string_view raw = lines_[i];
      std::string_view trimmed = TrimSpace(raw);
      if (trimmed.empty() || trimmed.front() == '#') continue;
      scanLine(i, raw, trimmed);
    }
    if (!stagesDeclared_ && doc_.stages.empty()) doc_.stages.push_back(nstage{"Pipeline", {}});
    return std::move(doc_);
  }

 private:
  int64_t lineNo(size_t index) const { return static_cast<int64_t>(index) + 1; }

  nstage& currentStage() { return doc_.stages[stage_]; }
  njob& currentJob() { return currentStage().jobs[job_]; }
  nstep& currentStep() { return currentJob().steps[step_]; }

  void topLevelSetting(size_t i, std::string_view raw, std::string_view trimmed) {
    if (raw.empty() || raw.front() == ' ') return;
    for (std::string_view key : {"trigger:", "pr:", "schedules:", "resources:", "extends:"}) {
      if (!StartsWith(trimmed, key)) continue;
      std::vector<std::string> words = Fields(trimmed);
      std::string word = words.empty() ? std::string() : words.front();
      if (EndsWith(word, ":")) word.pop_back();
      add(r_, diag(kUnsupported, "azure_" + word, "pipeline setting", kScheduleMessage, lineNo(i)));
      return;
    }
  }

  void startJob(const std::string& value) {
    if (!hasStage_) {
      doc_.stages.push_back(nstage{"Pipeline", {}});
      stage_ = doc_.stages.size() - 1;
      hasStage_ = true;
    }
    currentStage().jobs.push_back(njob{norm(value), {}, {}});
    job_ = currentStage().jobs.size() - 1;
    hasJob_ = true;
    hasStep_ = false;
  }

  void scanLine(size_t& i, std::string_view raw, std::string_view trimmed) {
    topLevelSetting(i, raw, trimmed);
    Line line = keyValue(trimmed);
    if (trimmed == "stages:") {
      stagesDeclared_ = true;
      return;
    }
    if (StartsWith(trimmed, "- stage:")) {
      doc_.stages.push_back(nstage{norm(line.value), {}});
      stage_ = doc_.stages.size() - 1;
      hasStage_ = true;
      hasJob_ = false;
      hasStep_ = false;
      return;
    }
    if (StartsWith(trimmed, "- job:")) {
      startJob(line.value);
      return;
    }
    if (StartsWith(trimmed, "- deployment:")) {
      startJob(line.value);
      Diagnostic d = diag(kWarning, "azure_deployment_regular_job", "deployment job",
                          "Deployment job " + Quote(line.value) +
                              " was converted to a regular Mirvek job. ADO environment and "
                              "approval semantics were not imported.",
                          lineNo(i));
      d.SuggestedAction =
          "Review environment, approval, deployment-history, and rollout behavior before running.";
      add(r_, std::move(d));
      return;
    }
    if (hasJob_ && line.isKey && line.key == "dependsOn") {
      currentJob().needs = parseList(line.value);
      return;
    }
    if (hasJob_) {
      for (std::string_view key : {"script", "bash", "powershell", "pwsh"}) {
        std::string prefix = "- " + std::string(key) + ":";
        if (StartsWith(trimmed, prefix)) {
          inlineScript(i, keyColumn(raw, trimmed), key, line.value);
          return;
        }
      }
    }
    otherLine(i, raw, trimmed, line);
  }

  void inlineScript(size_t& i, size_t column, std::string_view key, const std::string& value) {
    size_t keyIndex = i;
    std::string script = yamlScalar(lines_, i, column, value);
    if (isBlank(script)) {
      Diagnostic d = diag(kError, "azure_empty_script", key,
                          "The inline script is empty and was omitted.", lineNo(keyIndex));
      d.SuggestedAction = "Add a non-empty inline command or remove the source step.";
      add(r_, std::move(d));
      return;
    }
    currentJob().steps.push_back(nstep{"", std::move(script), scriptShell(key), ""});
    step_ = currentJob().steps.size() - 1;
    hasStep_ = true;
    add(r_, diag(kInfo, "azure_script", "step", "Inline script converted.", lineNo(i)));
  }

  void task(size_t i, const std::string& ref) {
    bool powershell = StartsWith(ref, "PowerShell@");
    bool bash = StartsWith(ref, "Bash@");
    bool cmdline = StartsWith(ref, "CmdLine@");
    bool azureCli = StartsWith(ref, "AzureCLI@");
    if (powershell || bash || cmdline || azureCli) {
      if (hasJob_) {
        std::string shell = powershell ? "powershell" : (cmdline ? "" : "bash");
        currentJob().steps.push_back(nstep{ref, "", std::move(shell), ""});
        step_ = currentJob().steps.size() - 1;
        hasStep_ = true;
      }
      if (azureCli) {
        add(r_, diag(kWarning, "azure_local_auth", "task",
                     "AzureCLI task was preserved but requires local az authentication.",
                     lineNo(i)));
      }
      return;
    }
    if (StartsWith(ref, "UseDotNet@") || StartsWith(ref, "NodeTool@")) {
      add(r_, diag(kWarning, "azure_tool_setup", "task",
                   ref + " was omitted; install the tool locally.", lineNo(i)));
      return;
    }
    Diagnostic d = diag(kUnsupported, "azure_task", "task", "Task " + ref + " was omitted.",
                        lineNo(i));
    d.SuggestedAction =
        "Use Mirvek's native artifact feature when applicable or replace it with a local command.";
    add(r_, std::move(d));
  }

  void otherLine(size_t& i, std::string_view raw, std::string_view trimmed, const Line& line) {
    if (hasStep_ && line.isKey) {
      if (line.key == "displayName") currentStep().name = line.value;
      if (line.key == "workingDirectory") currentStep().dir = line.value;
    }
    if (StartsWith(trimmed, "- task:")) task(i, line.value);
    if (hasStep_ && line.isKey && (line.key == "inlineScript" || line.key == "script")) {
      currentStep().run = yamlScalar(lines_, i, keyColumn(raw, trimmed), line.value);
      return;
    }
    if (hasStep_ && line.isKey && line.key == "pwsh" &&
        StartsWith(currentStep().name, "PowerShell@") && ToLower(line.value) == "true") {
      currentStep().shell = "pwsh";
    }
  }

  Result& r_;
  std::vector<std::string_view> lines_;
  document doc_;
  bool stagesDeclared_ = false;
  bool hasStage_ = false;
  bool hasJob_ = false;
  bool hasStep_ = false;
  size_t stage_ = 0;
  size_t job_ = 0;
  size_t step_ = 0;
};

}  // namespace

document parseAzure(std::string_view text, Result& result) {
  return AzureReader(text, result).read();
}

}  // namespace vrk::importer
