// `vrk run`: runs the pipeline of the current directory once and keeps everything about the run in
// the data folder: the build record (saved as the run goes), the run log, artifact copies and a
// source snapshot. All text of the run goes to the run log and the console alike.
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/commands.h"
#include "cli/params_flags.h"
#include "engine/executor.h"
#include "logs/file_logger.h"
#include "logs/writer.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "recorder/recorder.h"
#include "snapshot/snapshot.h"
#include "store/finalize.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

constexpr const char* kRunUsage = "usage: vrk run [--param key=value]";

// The console side of the run log. Each chunk is flushed at once so that a run ended from outside
// has shown everything it logged; the file logger serialises the writes.
class consoleWriter final : public logs::Writer {
 public:
  explicit consoleWriter(std::ostream& out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.flush();
    if (!out_) return Fail("write standard output: the output stream failed");
    return Ok();
  }
  Status Flush() override {
    out_.flush();
    return Ok();
  }

 private:
  std::ostream& out_;
};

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
  const Time finished = Now();
  b.FinishedAt = finished;
  b.Duration = FormatDuration(RoundToMillisecond(finished - b.StartedAt));
  b.Status = status;
  store::FinalizeTerminalBuild(b);
}

}  // namespace

Status runCommandWithArgs(const Args& args, std::ostream& out) {
  FlagSet fs("run");
  multiFlag params;
  registerParamFlag(fs, params);
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kRunUsage, ErrorKind::Usage);

  const std::string file = pipeline::kPipelineFileName;
  pipeline::ParseOptions opts;
  opts.FileName = file;
  Result<pipeline::Pipeline> loaded = pipeline::LoadWithOptions(file, opts);
  if (!loaded) return Fail(std::move(loaded.error()));
  pipeline::Pipeline& p = *loaded;

  auto supplied = parseParamFlags(
      params.values, [&](std::string_view key) { return pipeline::IsSecretParameterName(p, key); });
  if (!supplied) return Fail(std::move(supplied.error()));
  auto resolved = pipeline::ResolveParameters(p, *supplied);
  if (!resolved) return Fail(std::move(resolved.error()));

  const store::Store st = store::New(store::kDefaultRoot);
  if (Status ok = st.Ensure(); !ok) return ok;

  auto build = std::make_shared<store::Build>();
  store::Build& b = *build;
  b.BuildID = store::NewBuildID();
  b.LogFilePath = JoinPath(st.LogsDir(), b.BuildID + ".log");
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

  snapshot::Options snap;
  snap.RootDir = ".";
  snap.StoreDir = st.Root;
  snap.BuildID = b.BuildID;
  snap.EnvFiles = p.EnvFiles;
  Result<snapshot::Snapshot> taken = snapshot::Create(snap);
  if (!taken) return Fail(std::move(taken.error()));
  b.SnapshotID = taken->ID;
  b.SnapshotFilePath = taken->MetadataPath;
  b.SourceFileCount = taken->FileCount;
  b.SourceTotalSize = taken->TotalSize;

  if (Status saved = st.SaveBuild(b); !saved) return saved;

  // From here on the record on disk says "running"; whatever ends the run must say how it ended,
  // or the build would show as running for ever. The error is what the user must see, so a
  // failure to save it cannot add anything.
  auto markFailed = [&](const Error& err) {
    finishRecord(b, store::StatusFailed);
    b.Error = err.message();
    (void)st.SaveBuild(b);
  };

  consoleWriter console(out);
  auto logger = logs::New(b.LogFilePath, &console);
  if (!logger) {
    markFailed(logger.error());
    return Fail(std::move(logger.error()));
  }
  logs::Writer& log = (*logger)->Writer();
  // The log is closed on every way out; a close error only matters when nothing failed before.
  auto finish = [&](Status result) -> Status {
    Status closed = (*logger)->Close();
    if (result && !closed) return closed;
    return result;
  };

  if (Status w = log.Write(runHeader(b, resolved->display)); !w) {
    markFailed(w.error());
    return finish(w);
  }

  recorder::BuildRecorder rec(st, build, &p);
  engine::Executor exec;
  exec.WorkDir = ".";
  exec.Writer = &log;
  Status ran = exec.RunWithObserver(p, &rec);
  // The last step start may still be on its way to disk; a save error there fails the run.
  Status flushed = rec.Flush();
  if (ran && !flushed) ran = flushed;

  if (!ran) {
    const Error runErr = ran.error();
    markFailed(runErr);
    (void)log.Write("\nBuild failed: " + runErr.message() + "\n");
    return finish(Fail(runErr));
  }

  finishRecord(b, store::StatusSuccess);
  b.Warnings = store::ContinuedFailedSteps(b);
  if (Status saved = st.SaveBuild(b); !saved) return finish(saved);
  if (Status w = log.Write("\nBuild succeeded: " + b.BuildID + "\n"); !w) return finish(w);
  return finish(Ok());
}

}  // namespace vrk::cli
