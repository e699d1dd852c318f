// The build recorder: the observer that keeps a build record current while the engine runs. Every
// start and end of a stage, job and step changes the record and saves it, so the record file
// always shows where a run stands. All saves are made by one writer thread, in the order of the
// changes. A step's start and end do not wait for theirs, so the disk write overlaps the step's
// command; a stage's or job's start and end return once their change is on disk. A finished
// step's details map becomes the step's fields, its outputs go to the job, and its artifacts are
// copied into the build's artifact folder.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/observer.h"
#include "logs/run_secrets.h"
#include "logs/writer.h"
#include "pipeline/model.h"
#include "pipeline/substitute.h"
#include "store/build.h"
#include "store/build_json.h"
#include "store/store.h"

namespace vrk::recorder {

// Managed runs keep one log file per stage, job and step beside the full run log. The recorder
// does not know where those files live or what they say; it tells this sink which node changed,
// under its lock, right after changing the node's entry and before saving the record. An error
// from the sink is handed back to the engine and that change is not saved. Command-line runs have
// no sink.
class NodeLogSink {
 public:
  virtual ~NodeLogSink() = default;
  // After StageStarted and StageFinished.
  virtual Status StageChanged(const store::Build& build, int stage) = 0;
  // After JobStarted, JobFinished and JobSkipped.
  virtual Status JobChanged(const store::Build& build, int stage, int job) = 0;
  // After StepStarted: the step's file gets its header lines.
  virtual Status StepStarted(const store::Build& build, int stage, int job, int step) = 0;
  // The stream that receives the step's live output (appended after the header). Called with a
  // copy of the step's entry taken under the recorder's lock, but without the lock held.
  virtual Result<std::unique_ptr<logs::WriteCloser>> OpenStepOutput(const store::BuildStep& step) = 0;
};

// The initial stage, job and step entries of a build of `p`: node ids, "queued" everywhere, the
// names, limits, needs, matrix values, step types, conditions and the resolved working directory
// and shell of every step.
std::vector<store::BuildStage> NewBuildStages(const pipeline::Pipeline& p);

// Copies what the engine reported about a finished step into its record fields. Keys that have
// no field of their own stay only in the step's "details".
void applyStepDetails(store::BuildStep& step, const engine::Details& details);

class BuildRecorder final : public engine::StepObserver,
                            public engine::StageObserver,
                            public engine::JobObserver,
                            public engine::JobSkipObserver,
                            public engine::StageSkipObserver,
                            public engine::StepOutputObserver,
                            public engine::ArtifactDownloader {
 public:
  // `build` is the record the caller saved before the run; its stages must come from
  // NewBuildStages of the same pipeline, so that the engine's indexes address the record's lists.
  // The caller must not touch the record until the engine has returned. `pipeline` may be null
  // (no artifacts are collected then) and must outlive the recorder. `nodeLogs` is null for
  // command-line runs.
  BuildRecorder(store::Store store, std::shared_ptr<store::Build> build,
                const pipeline::Pipeline* pipeline,
                std::shared_ptr<NodeLogSink> nodeLogs = nullptr);
  // Flushes (see Flush); an error is lost here, so callers flush first.
  ~BuildRecorder() override;
  BuildRecorder(const BuildRecorder&) = delete;
  BuildRecorder& operator=(const BuildRecorder&) = delete;

  // The run's secrets: every text the recorder puts into the record (step errors, details,
  // outputs, artifact paths) is masked with them, and a sensitive output's value is stored as
  // "***". Must outlive the recorder; null (the default) masks nothing.
  void SetSecrets(const logs::RunSecrets* secrets) { secrets_ = secrets; }

  // Waits until every change is on disk and returns the first save error that no operation has
  // returned yet. Once the engine has returned, the caller flushes before it touches the record.
  Status Flush();

  Result<std::vector<engine::ArtifactDownload>> DownloadArtifacts(
      int stage, int job, int step, const pipeline::DownloadArtifacts& settings,
      const std::string& targetDir) override;
  Status JobFinished(int stage, int job, Time finishedAt, const engine::MaybeError& err) override;
  Status JobSkipped(int stage, int job, Time at, const std::string& reason) override;
  Status JobStarted(int stage, int job, Time startedAt) override;
  Status StageFinished(int stage, Time finishedAt, const engine::MaybeError& err) override;
  Status StageSkipped(int stage, Time at, const std::string& reason) override;
  Status StageStarted(int stage, Time startedAt) override;
  Status StepFinished(int stage, int job, int step, Time finishedAt, const engine::MaybeError& err,
                      const engine::Details& details) override;
  Result<std::unique_ptr<logs::WriteCloser>> StepOutputWriter(int stage, int job, int step) override;
  Status StepStarted(int stage, int job, int step, Time startedAt) override;

 private:
  // Node lookups; an index the record does not have is an error rather than a crash.
  Result<store::BuildStage*> stageAt(int stage);
  Result<store::BuildJob*> jobAt(int stage, int job);
  Result<store::BuildStep*> stepAt(int stage, int job, int step);
  // Both hand the change just made to the writer and are called with mu_ held by `lock`. save
  // returns once the change is on disk, with that save's error; saveLater returns at once. Both
  // also return a failure of an earlier save that no operation has returned yet.
  Status save(std::unique_lock<std::mutex>& lock);
  Status saveLater();
  uint64_t queueChange();
  Status takeWriterError();
  // Encodes the record under mu_ (held by `lock`), writes it without, and marks every change
  // made until the encoding as written.
  void writeChanges(std::unique_lock<std::mutex>& lock);
  void writerLoop(std::stop_token stop);
  std::string mask(std::string_view text) const;
  // A job output's value as the record shows it: "***" for a sensitive name, else masked.
  std::string shownOutput(const std::string& name, std::string_view value) const;
  // The details as the record shows them: every value masked, sensitive outputs as "***".
  engine::Details maskDetails(const engine::Details& details) const;
  // Masks the texts of freshly collected artifacts; a stored copy whose path held a secret is
  // moved to the masked path, so no file name in the data folder shows it either.
  Status maskArtifacts(std::vector<store::Artifact>& artifacts) const;
  // The step's artifactsWhen ("on_success" when the step is not found).
  std::string artifactsWhen(int stage, int job, int step) const;
  // Collects what a failed step left behind, with mu_ held.
  void keepFailedStepArtifacts(store::BuildStep& rec, int stage, int job, int step);

  // The record and the writer's state are guarded by mu_. The writer encodes the record under
  // mu_ and writes the text without it, so a change can be made while the previous one is
  // written; the file always holds a whole record of one moment, and saves reach it in order.
  std::mutex mu_;
  uint64_t changed_ = 0;  // changes made
  uint64_t saved_ = 0;    // changes the writer has written (or failed to)
  std::optional<Error> writerErr_;
  std::condition_variable_any wake_;  // the writer waits here for changes (and a stop request)
  std::condition_variable savedCv_;   // save and Flush wait here for the writer
  store::EncodeCache encoded_;  // the writer's, so a save re-encodes only the changed steps
  store::Store store_;
  std::shared_ptr<store::Build> build_;
  const pipeline::Pipeline* pipeline_;
  std::shared_ptr<NodeLogSink> nodeLogs_;
  const logs::RunSecrets* secrets_ = nullptr;
  // Job outputs as the steps wrote them, per stage: the record shows sensitive ones as "***",
  // but artifact paths are resolved with the real values.
  std::map<int, pipeline::JobOutputs> outputs_;
  std::jthread writer_;  // started with the first change
};

}  // namespace vrk::recorder
