// `vrk plan`: loads the pipeline, resolves the supplied parameters and shows what a run would do,
// as text or as one JSON document. Nothing is run and nothing is written to the data folder.
#include "cli/plan_cmd.h"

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

}  // namespace

// Names, scripts and values come straight from the pipeline file, so the text is cleaned like
// child output before it reaches a terminal: no escape sequence in the file can act on it.
void printPlan(std::ostream& out, const planReport& r) {
  std::ostringstream text;
  pipeline::WritePlanText(text, r);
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
  if (Status found = pipeline::checkPlanFile(file); !found) return found;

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
