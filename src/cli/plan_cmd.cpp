// `vrk plan`: loads the pipeline, resolves the supplied parameters and shows what a run would do,
// as text or as one JSON document. Nothing is run and nothing is written to the data folder.
#include "cli/plan_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <sstream>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/params_flags.h"
#include "pipeline/validation_issues.h"
#include "logs/sanitize.h"
#include "pipeline/load.h"
#include "pipeline/params.h"

namespace vrk::cli {

namespace {

constexpr const char* kPlanUsage = "usage: vrk plan [--json] [--param key=value]";

// A missing file gets a hint about the commands that create one; any other failure to look at
// the file is reported as it is.
Status checkPipelineFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return Ok();
  const int err = errno;
  if (err == ENOENT) {
    return Fail("Pipeline file not found: " + file +
                "\n\nSuggested commands:\n  vrk scan\n  vrk init --auto");
  }
  return Fail("stat " + file + ": " + ErrnoText(err));
}

void printList(std::ostream& out, const char* label, const std::vector<std::string>& items) {
  out << label << '\n';
  for (const std::string& item : items) out << "            - " << item << '\n';
}

void printEnvironment(std::ostream& out, const planEnv& env) {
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
    if (!c.Overwrite) out << "          Overwrite: false\n";
    if (c.FailOnMiss) out << "          Fail on miss: true\n";
  } else if (s.DownloadArtifacts) {
    const planDownloadArtifacts& d = *s.DownloadArtifacts;
    out << "        Download artifacts:\n"
        << "          From: " << d.From << '\n'
        << "          To: " << d.To << '\n';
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
  out << '\n';
}

void printJob(std::ostream& out, const planJob& j) {
  out << "  Job: " << j.Name << '\n';
  if (!j.Matrix.empty()) {
    out << "    Matrix:\n";
    for (const auto& [key, value] : j.Matrix) {
      out << "      " << key << '=' << (pipeline::IsSensitiveName(key) ? pipeline::kMaskedValue : value)
          << '\n';
    }
  }
  out << "    Working directory: " << j.WorkingDir << '\n' << "    Shell: " << j.Shell << '\n';
  if (!j.Needs.empty()) out << "    Needs: " << Join(j.Needs, ", ") << '\n';
  if (!j.Env.empty()) out << "    Job env: " << Join(j.Env, ", ") << '\n';
  out << "    Steps:\n";
  for (const planStep& s : j.Steps) printStep(out, s);
}

}  // namespace

void printPlanRun(std::ostream& out, const std::string& script) {
  if (script.find('\n') == std::string::npos) {
    out << "        Run: " << script << '\n';
    return;
  }
  out << "        Run:\n";
  for (const std::string& line : Split(TrimRight(script, "\n"), "\n")) {
    out << "          " << line << '\n';
  }
}

namespace {

void writePlanText(std::ostream& out, const planReport& r) {
  out << "Execution plan:\n"
      << "Pipeline: " << r.Pipeline << '\n'
      << "Pipeline file: " << r.PipelineFile << '\n';
  printParameters(out, r.Parameters);
  printEnvironment(out, r.Environment);
  for (const planStage& stage : r.Stages) {
    out << "\nStage: " << stage.Name << '\n'
        << "  Max parallel jobs: " << stage.MaxParallel << '\n';
    for (const planJob& job : stage.Jobs) printJob(out, job);
  }
}

}  // namespace

// Names, scripts and values come straight from the pipeline file, so the text is cleaned like
// child output before it reaches a terminal: no escape sequence in the file can act on it.
void printPlan(std::ostream& out, const planReport& r) {
  std::ostringstream text;
  writePlanText(text, r);
  out << logs::Sanitize(text.str());
}

Status planCommand(const Args& args, std::ostream& out) {
  FlagSet fs("plan");
  bool json = false;
  multiFlag params;
  fs.Bool("json", &json, "print machine-readable JSON");
  registerParamFlag(fs, params);
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kPlanUsage, ErrorKind::Usage);

  const std::string file = pipeline::kPipelineFileName;
  if (Status found = checkPipelineFile(file); !found) return found;

  pipeline::ParseOptions opts;
  opts.FileName = file;
  std::vector<pipeline::Diagnostic> warnings;
  Result<pipeline::Pipeline> loaded = pipeline::LoadWithOptions(file, opts, &warnings);
  // Before anything starts, so they are not lost in the output that follows.
  pipeline::printParseWarnings(std::cerr, warnings);
  if (!loaded) return Fail(std::move(loaded.error()));
  auto supplied = parseParamFlags(params.values, [&](std::string_view key) {
    return pipeline::IsSecretParameterName(*loaded, key);
  });
  if (!supplied) return Fail(std::move(supplied.error()));
  auto resolved = pipeline::ResolveParameters(*loaded, *supplied);
  if (!resolved) return Fail(std::move(resolved.error()));

  auto report = buildPlanReport(*loaded);
  if (!report) return Fail(std::move(report.error()));
  report->Parameters = std::move(resolved->display);

  if (json) {
    writePlanReportJson(out, *report);
    out << '\n';
  } else {
    printPlan(out, *report);
  }
  return checkWritten(out);
}

}  // namespace vrk::cli
