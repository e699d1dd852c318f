#include <iostream>
#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "cli/commands.h"
#include "pipeline/validation_issues.h"
#include "logs/sanitize.h"
#include "pipeline/load.h"
#include "pipeline/model.h"

namespace vrk::cli {

namespace {

Status writeJsonReport(const Result<pipeline::Pipeline>& loaded,
                       const std::vector<pipeline::Diagnostic>& warnings, std::ostream& out) {
  const std::string file = pipeline::kPipelineFileName;
  pipeline::validationOutput report;
  report.Valid = loaded.has_value();
  report.PipelineFile = file;
  if (loaded) {
    report.Pipeline = loaded->Name;
  } else {
    report.Pipeline = pipeline::pipelineNameFromFile(file);
    report.Errors = pipeline::validationIssuesFromError(&loaded.error());
  }
  for (const pipeline::Diagnostic& w : warnings) {
    report.Warnings.push_back(pipeline::validationIssueFromWarning(w));
  }
  out << pipeline::validationOutputJson(report) << '\n';
  if (Status written = checkWritten(out); !written) return written;
  // The document already says what is wrong; only the exit status must still show it.
  if (!loaded) return Fail(Error::Quiet(loaded.error()));
  return Ok();
}

// The result on `out`, then the parse warnings on standard error; neither changes the outcome.
// Messages may quote text from the pipeline file, so the report is cleaned like child output
// before it reaches a terminal.
Status writeTextReport(const Result<pipeline::Pipeline>& loaded,
                       const std::vector<pipeline::Diagnostic>& warnings, std::ostream& out) {
  const std::string file = pipeline::kPipelineFileName;
  if (loaded) {
    out << logs::Sanitize("Pipeline validation succeeded: " + file + " is valid for pipeline " +
                          Quote(loaded->Name) + ".\n");
    Status written = checkWritten(out);
    pipeline::printParseWarnings(std::cerr, warnings);
    return written;
  }
  std::string text = "Pipeline validation failed: " + file + "\n\nErrors:\n";
  const std::vector<pipeline::validationOutputIssue> issues = pipeline::validationIssuesFromError(&loaded.error());
  if (issues.empty()) text += "  - " + loaded.error().message() + '\n';
  for (const pipeline::validationOutputIssue& issue : issues) {
    text += "  - ";
    if (!issue.Path.empty()) text += issue.Path + ": ";
    text += issue.Message + '\n';
  }
  out << logs::Sanitize(text);
  Status written = checkWritten(out);
  pipeline::printParseWarnings(std::cerr, warnings);
  if (!written) return written;
  return Fail(loaded.error());
}

}  // namespace

Status validateCommand(const Args& args, std::ostream& out) {
  FlagSet fs("validate");
  bool json = false;
  fs.Bool("json", &json, "print JSON validation result");
  // Unlike most commands, validate reports the flag parser's own message, and it ignores
  // positional arguments.
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  pipeline::ParseOptions opts;
  opts.FileName = pipeline::kPipelineFileName;
  std::vector<pipeline::Diagnostic> warnings;
  const Result<pipeline::Pipeline> loaded =
      pipeline::LoadWithOptions(pipeline::kPipelineFileName, opts, &warnings);
  return json ? writeJsonReport(loaded, warnings, out) : writeTextReport(loaded, warnings, out);
}

}  // namespace vrk::cli
