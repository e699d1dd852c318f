// `vrk run`: runs the pipeline of the current directory once and keeps everything about the run in
// the data folder: the build record (saved as the run goes), the run log, artifact copies and a
// source snapshot. All text of the run goes to the run log and the console alike.
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/commands.h"
#include "cli/params_flags.h"
#include "cli/rerun.h"
#include "cli/run_console.h"
#include "cli/run_signals.h"
#include "pipeline/validation_issues.h"
#include "engine/executor.h"
#include "logs/file_logger.h"
#include "logs/writer.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "recorder/recorder.h"
#include "server/node_logs.h"
#include "snapshot/git_head.h"
#include "snapshot/snapshot.h"
#include "store/finalize.h"
#include "store/retention.h"
#include "store/run_owner.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

constexpr const char* kRunUsage =
    "usage: vrk run [--param key=value] [--job name] [--stage name]";
constexpr const char* kRunCancelled = "Run cancelled.";

// The parameter block and the header lines that open every run log.
std::string runHeader(const store::Build& b, const std::map<std::string, std::string>& params) {
  std::ostringstream s;
  printParameters(s, params);
  s << "Build ID: " << b.BuildID << '\n'
    << "Started: " << FormatRFC3339(b.StartedAt) << '\n'
    << "Pipeline file: " << b.PipelineFilePath << '\n'
    << "Snapshot ID: " << b.SnapshotID << '\n'
    << "Snapshot file: " << b.SnapshotFilePath << '\n'
    << "Log file: " << b.LogFilePath << '\n'
    << '\n';
  return s.str();
}

// Ends the run in the record: finish time, duration and status, then every stage, job and step the
// engine left queued or running is settled so the saved record shows no live work.
void finishRecord(store::Build& b, const std::string& status) {
  store::FinishBuild(b, status, Now());
}

// The folders of the node logs: the data folder, made absolute so the references resolve
// wherever they are read from.
server::PipelineRuntimePaths nodeLogPaths(const store::Store& st) {
  server::PipelineRuntimePaths paths;
  auto abs = AbsolutePath(st.Root);
  paths.DataRoot = abs ? *abs : st.Root;
  paths.CommandLineDataRoot = st.Root;
  return paths;
}

}  // namespace

Status runPipeline(const RunSelection& sel, std::ostream& out, std::ostream& err,
                   std::stop_token stop) {
  const std::string file = pipeline::kPipelineFileName;
  pipeline::ParseOptions opts;
  opts.FileName = file;
  std::vector<pipeline::Diagnostic> warnings;
  Result<pipeline::Pipeline> loaded = pipeline::LoadWithOptions(file, opts, &warnings);
  // Before anything starts, so they are not lost in the output that follows.
  pipeline::printParseWarnings(err, warnings);
  if (!loaded) return Fail(std::move(loaded.error()));
  pipeline::Pipeline& p = *loaded;
  auto selected = engine::SelectJobs(p, sel.Jobs, sel.Stages);
  if (!selected) return Fail(std::move(selected.error()));

  auto supplied = parseParamFlags(
      sel.Params, [&](std::string_view key) { return pipeline::IsSecretParameterName(p, key); });
  if (!supplied) return Fail(std::move(supplied.error()));
  std::optional<PreparedRerun> rerun;
  if (!sel.RerunOf.empty()) {
    auto prepared = prepareRerun(sel, p, *supplied, err);
    if (!prepared) return Fail(std::move(prepared.error()));
    rerun = std::move(*prepared);
    *supplied = rerun->plan.Supplied;
    *selected = rerun->plan.Selected;
  }
  auto resolved = pipeline::ResolveParameters(p, *supplied);
  if (!resolved) return Fail(std::move(resolved.error()));

  // Every text the run writes itself, error texts included, is masked with the run's secrets,
  // which grow as sensitive values become known.
  logs::RunSecrets secrets(pipeline::SecretParameterValues(p));
  auto masked = [&](const Error& err) { return Error::Wrap(secrets.Mask(err.message()), err); };

  const store::Store st = store::New(store::kDefaultRoot);
  if (Status ok = st.Ensure(); !ok) return ok;
  // Leftovers of runs that were killed: records still saying "running" whose process is gone, and
  // temporary files; a file that cannot be removed now waits for the next run.
  (void)store::SettleOrphanedRuns(st);
  (void)store::SweepTempFiles(st, Now());

  auto build = std::make_shared<store::Build>();
  store::Build& b = *build;
  b.BuildID = store::NewBuildID();
  // One active run per pipeline, also against a server running this folder's pipeline: refused
  // here, before anything of this run exists, with the running build's id.
  store::PipelineLock pipelineLock;
  if (Status free = pipelineLock.Acquire(st.Root, b.BuildID); !free) return Fail(free.error());
  // Held from before the record first says "running" until after its final save (the end of this
  // function), so that any reader can tell this run from one whose process was killed.
  store::RunLock ownerLock;
  if (Status locked = ownerLock.Acquire(store::RunLockPath(st, b.BuildID)); !locked) {
    return Fail(locked.error());
  }
  b.LogFilePath = JoinPath(st.LogsDir(), b.BuildID + ".log");
  // The same log also by its place in the data folder, as a server's records name it, so a
  // server showing this folder finds it and the node logs below.
  b.LogFile = "logs/" + b.BuildID + ".log";
  b.FullLogFile = b.LogFile;
  b.StartedAt = Now();
  b.Status = store::StatusRunning;
  b.Duration = "0s";
  b.OS = store::HostOS();
  b.Architecture = store::HostArchitecture();
  b.PipelineFilePath = file;
  b.PipelineName = p.Name;
  b.Schema = p.Source.Schema;
  b.Dialect = p.Source.Dialect;
  b.Stages = recorder::NewBuildStages(p);
  b.Parameters = resolved->display;
  snapshot::StampRunTitle(st, b, ".");
  if (rerun) {
    if (Status taken = recorder::TakeOverJobs(st, rerun->earlier, b, rerun->plan, sel.FailedOnly);
        !taken) {
      return Fail(masked(taken.error()));
    }
  }

  snapshot::Options snap;
  snap.RootDir = ".";
  snap.StoreDir = st.Root;
  snap.BuildID = b.BuildID;
  snap.EnvFiles = p.EnvFiles;
  Result<snapshot::Snapshot> taken = snapshot::Create(snap);
  if (!taken) return Fail(masked(taken.error()));
  b.SnapshotID = taken->ID;
  b.SnapshotFilePath = taken->MetadataPath;
  b.SourceFileCount = taken->FileCount;
  b.SourceTotalSize = taken->TotalSize;

  // Per-node logs written as the run goes, as a server's runs have them, so a server showing
  // this folder follows the run live, step by step.
  // They are a view for the server; a run whose node logs cannot be made goes on without them
  // (readers then fall back to the run log), and fails only where the run log itself fails.
  const server::PipelineRuntimePaths nodePaths = nodeLogPaths(st);
  // The command line's record keeps each step's own kind ("dockerBuild", ...), which the
  // assignment would make a plain "step": a server places nodes by where they are.
  std::vector<std::string> kinds;
  for (const auto& stage : b.Stages) {
    for (const auto& job : stage.Jobs) {
      for (const auto& step : job.Steps) kinds.push_back(step.Type);
    }
  }
  server::AssignNodeLogs(b);
  size_t kind = 0;
  for (auto& stage : b.Stages) {
    for (auto& job : stage.Jobs) {
      for (auto& step : job.Steps) step.Type = kinds[kind++];
    }
  }
  const bool nodeLogs = static_cast<bool>(server::InitializeNodeLogFiles(nodePaths, b));
  b.NodeLogsVersion = nodeLogs ? 1 : 0;
  auto writeNodeLogs = [&] {
    if (nodeLogs) (void)server::WriteNodeLogFiles(nodePaths, b);
  };

  if (Status saved = st.SaveBuild(b); !saved) return Fail(masked(saved.error()));

  // From here on the record on disk says "running"; whatever ends the run must say how it ended,
  // or the build would show as running for ever. The error is what the user must see, so a
  // failure to save it cannot add anything.
  auto markFailed = [&](const Error& err) {
    finishRecord(b, store::StatusFailed);
    b.Error = secrets.Mask(err.message());
    writeNodeLogs();
    (void)st.SaveBuild(b);
  };

  const ConsoleOptions consoleOptions = ConsoleOptions::Detect(&out == &std::cout);
  Console console(out, consoleOptions);
  auto logger = logs::New(b.LogFilePath, &console);
  if (!logger) {
    markFailed(logger.error());
    return Fail(masked(logger.error()));
  }
  // Tools' colours reach a terminal that shows ours; the log file stays plain.
  (*logger)->KeepColourOnSecondStream(consoleOptions.colour);
  logs::Writer& log = (*logger)->Writer();
  // The log is closed on every way out; a close error only matters when nothing failed before.
  auto finish = [&](Status result) -> Status {
    Status closed = (*logger)->Close();
    if (result && !closed) return closed;
    return result;
  };

  if (Status w = log.Write(secrets.Clean(runHeader(b, resolved->display))); !w) {
    markFailed(w.error());
    return finish(w);
  }

  recorder::BuildRecorder rec(st, build, &p, nodeLogs ? server::NewNodeLogWriter(nodePaths) : nullptr);
  rec.SetSecrets(&secrets);
  ProgressObserver progress(rec, console, p);
  engine::Executor exec;
  exec.Context = vrk::Context(stop);
  exec.WorkDir = ".";
  exec.Writer = &log;
  exec.Secrets = &secrets;
  exec.SelectedJobs = std::move(*selected);
  if (rerun) exec.CarriedJobs = rerun->plan.Carried;
  exec.BuildID = b.BuildID;
  exec.TempDir = st.TmpDir();
  Status ran = exec.RunWithObserver(p, &progress);
  // The last step start may still be on its way to disk; a save error there fails the run.
  Status flushed = rec.Flush();
  if (ran && !flushed) ran = flushed;
  console.StopStatus();

  if (stop.stop_requested() && !ran) {
    finishRecord(b, store::StatusCancelled);
    b.Error = kRunCancelled;
    (void)log.Write(std::string("\n") + kRunCancelled + "\n");
    (void)log.Flush();
    writeNodeLogs();
    Status saved = st.SaveBuild(b);
    if (!saved) return finish(saved);
    return finish(Fail(Error::Quiet(Error(kRunCancelled))));
  }

  if (!ran) {
    const Error runErr = masked(ran.error());
    (void)log.Write("\nBuild failed: " + runErr.message() + "\n");
    (void)log.Flush();
    markFailed(runErr);
    return finish(Fail(runErr));
  }

  finishRecord(b, store::StatusSuccess);
  b.Warnings = store::ContinuedFailedSteps(b);
  Status wrote = log.Write("\nBuild succeeded: " + b.BuildID + "\n");
  (void)log.Flush();
  writeNodeLogs();
  if (Status saved = st.SaveBuild(b); !saved) return finish(saved);
  if (!wrote) return finish(wrote);
  return finish(Ok());
}

Status runCommandWithArgs(const Args& args, std::ostream& out) {
  FlagSet fs("run");
  multiFlag params;
  registerParamFlag(fs, params);
  RunSelection sel;
  fs.Multi("job", &sel.Jobs, "run only this job and the jobs it needs (repeatable)");
  fs.Multi("stage", &sel.Stages, "run only the jobs of this stage (repeatable)");
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kRunUsage, ErrorKind::Usage);
  sel.Params = params.values;
  return runWithSignals(sel, out);
}

Status runWithSignals(const RunSelection& sel, std::ostream& out) {
  // Ctrl-C, SIGTERM and SIGHUP cancel the run instead of ending the process, so the record always
  // says how the run ended. No thread may start before this.
  std::stop_source stop;
  RunSignals signals(stop);
  Status result = runPipeline(sel, out, std::cerr, stop.get_token());
  // A cancelled run ends the process with the status the signal itself would have given it.
  if (const int sig = signals.received();
      sig != 0 && !result && result.error().kind() == ErrorKind::Quiet) {
    result.error().exitStatus = RunSignals::exitStatusFor(sig);
  }
  return result;
}

}  // namespace vrk::cli
