// Every command of the command line. A command receives the arguments after its command word (or
// the pieces the dispatcher already checked), writes its normal output to `out` and returns an
// error on failure; only the command frame prints errors.
#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vrk::cli {

using Args = std::vector<std::string>;

// Commands that parse their own flags and arguments.
Status versionCommand(const Args& args, std::ostream& out);
Status initCommand(const Args& args, std::ostream& out);
Status scanCommand(const Args& args, std::ostream& out);
Status pathsCommand(const Args& args, std::ostream& out);
Status serveCommand(const Args& args, std::ostream& out);
Status runCommandWithArgs(const Args& args, std::ostream& out);
Status rerunCommand(const Args& args, std::ostream& out);
Status planCommand(const Args& args, std::ostream& out);
Status validateCommand(const Args& args, std::ostream& out);
Status cleanupCommand(const Args& args, std::ostream& out);
Status reportCommand(const Args& args, std::ostream& out);
Status importCommand(const Args& args, std::ostream& out);

// Commands that read no arguments (extra ones are ignored by the dispatcher).
Status statusCommand(std::ostream& out);
Status historyCommand(std::ostream& out);
Status retentionCommand(std::ostream& out);
Status doctorCommand(std::ostream& out);

// Commands whose argument shape the dispatcher has already checked.
Status logsCommand(const std::string& ref, std::ostream& out);
Status diagnoseCommand(const std::string& ref, std::ostream& out);
Status artifactsCommand(const std::string& ref, std::ostream& out);
Status buildShowCommand(const std::string& ref, std::ostream& out);
Status buildDiffCommand(const std::string& oldId, const std::string& newId, std::ostream& out);
Status snapshotCommand(std::ostream& out);
Status snapshotListCommand(std::ostream& out);
Status snapshotShowCommand(const std::string& id, std::ostream& out);
Status snapshotDiffCommand(const std::string& oldId, const std::string& newId, std::ostream& out);

// What `vrk run` runs: the --param texts ("name=value") and the --job / --stage selection; for
// `vrk rerun`, the build to run again (a reference) and whether only its unsuccessful jobs run.
struct RunSelection {
  std::vector<std::string> Params;
  std::vector<std::string> Jobs;
  std::vector<std::string> Stages;
  std::string RerunOf;
  bool FailedOnly = false;
};
// The run of the current directory's pipeline, without flags or signal handling: the run's text
// goes to `out`, parse warnings to `err`. Stopping `stop` cancels the run; the record then says
// "cancelled" with "Run cancelled." and the result is that text as a quiet error. The server's
// foreground runs call this too, with streams of their own.
Status runPipeline(const RunSelection& sel, std::ostream& out, std::ostream& err,
                   std::stop_token stop);
// runPipeline for the command line: Ctrl-C, SIGTERM and SIGHUP cancel the run, and a cancelled
// run's error carries the exit status the signal would have given.
Status runWithSignals(const RunSelection& sel, std::ostream& out);

// Reports a failed write to standard output (a closed pipe, a full disk) as an error.
Status checkWritten(std::ostream& out);

}  // namespace vrk::cli
