// The observer operations. Each one changes the record and saves it while holding mu_, so
// changes from concurrent jobs never interleave and the file on disk is always a whole,
// consistent record. The saves themselves are made by the writer thread. A step's start and end
// do not wait for theirs: the engine starts the next command right after them, and the disk write
// is better spent overlapping it. A failed save is returned by the next operation (a step start
// then refuses to run its step) or by Flush.
#include "recorder/recorder.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "pipeline/params.h"
#include "recorder/artifacts.h"

namespace vrk::recorder {
namespace {

constexpr std::string_view kBuildFailedPrefix = "Build failed: ";

std::string elapsedText(Time from, Time to) { return FormatDuration(RoundToMillisecond(to - from)); }

// "cancelled" for a cancellation anywhere in the chain, "failed" for another error, else "success".
std::string endStatus(const engine::MaybeError& err) {
  if (!err) return store::StatusSuccess;
  return err->Is(ErrorKind::Canceled) ? store::StatusCancelled : store::StatusFailed;
}

Error noNode(const std::string& what) { return Error("build record has no " + what); }

// Removes the now empty folders between `dir` and `stop` (exclusive), innermost first.
void removeEmptyParents(std::string dir, const std::string& stop) {
  while (!dir.empty() && dir != stop && dir != "." && dir != "/") {
    if (::rmdir(dir.c_str()) != 0) return;
    dir = DirName(dir);
  }
}

}  // namespace

BuildRecorder::BuildRecorder(store::Store store, std::shared_ptr<store::Build> build,
                             const pipeline::Pipeline* pipeline,
                             std::shared_ptr<NodeLogSink> nodeLogs)
    : store_(std::move(store)),
      build_(std::move(build)),
      pipeline_(pipeline),
      nodeLogs_(std::move(nodeLogs)) {}

Result<store::BuildStage*> BuildRecorder::stageAt(int stage) {
  if (stage < 0 || static_cast<size_t>(stage) >= build_->Stages.size()) {
    return std::unexpected(noNode("stage " + std::to_string(stage)));
  }
  return &build_->Stages[static_cast<size_t>(stage)];
}

Result<store::BuildJob*> BuildRecorder::jobAt(int stage, int job) {
  auto s = stageAt(stage);
  if (!s) return std::unexpected(s.error());
  if (job < 0 || static_cast<size_t>(job) >= (*s)->Jobs.size()) {
    return std::unexpected(noNode("job " + std::to_string(job) + " in stage " + std::to_string(stage)));
  }
  return &(*s)->Jobs[static_cast<size_t>(job)];
}

Result<store::BuildStep*> BuildRecorder::stepAt(int stage, int job, int step) {
  auto j = jobAt(stage, job);
  if (!j) return std::unexpected(j.error());
  if (step < 0 || static_cast<size_t>(step) >= (*j)->Steps.size()) {
    return std::unexpected(noNode("step " + std::to_string(step) + " in job " + std::to_string(job) +
                                  " of stage " + std::to_string(stage)));
  }
  return &(*j)->Steps[static_cast<size_t>(step)];
}

BuildRecorder::~BuildRecorder() {
  (void)Flush();
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

uint64_t BuildRecorder::queueChange() {
  ++changed_;
  if (!writer_.joinable()) {
    try {
      writer_ = std::jthread([this](std::stop_token stop) { writerLoop(std::move(stop)); });
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): the change is saved right here.
      std::unique_lock lock(mu_, std::adopt_lock);
      writeChanges(lock);
      lock.release();
      return changed_;
    }
  }
  wake_.notify_one();
  return changed_;
}

Status BuildRecorder::takeWriterError() {
  if (!writerErr_) return Ok();
  Error err = std::move(*writerErr_);
  writerErr_.reset();
  return std::unexpected(std::move(err));
}

Status BuildRecorder::save(std::unique_lock<std::mutex>& lock) {
  const uint64_t mine = queueChange();
  savedCv_.wait(lock, [&] { return saved_ >= mine; });
  return takeWriterError();
}

Status BuildRecorder::saveLater() {
  queueChange();
  return takeWriterError();
}

void BuildRecorder::writeChanges(std::unique_lock<std::mutex>& lock) {
  const uint64_t upTo = changed_;
  const std::string id = build_->BuildID;
  std::string data = store::Store::EncodeForSave(*build_, &encoded_);
  lock.unlock();
  Status written = store_.SaveEncoded(id, data);
  lock.lock();
  if (!written && !writerErr_) writerErr_ = written.error();
  saved_ = upTo;
  savedCv_.notify_all();
}

void BuildRecorder::writerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // On a stop request the changes still waiting are written before the loop ends.
  while (wake_.wait(lock, stop, [this] { return changed_ > saved_; })) writeChanges(lock);
}

Status BuildRecorder::Flush() {
  std::unique_lock lock(mu_);
  savedCv_.wait(lock, [&] { return saved_ >= changed_; });
  return takeWriterError();
}

Status BuildRecorder::StageStarted(int stage, Time startedAt) {
  std::unique_lock lock(mu_);
  auto s = stageAt(stage);
  if (!s) return std::unexpected(s.error());
  (*s)->Status = store::StatusRunning;
  (*s)->StartedAt = startedAt;
  (*s)->FinishedAt.reset();
  (*s)->Duration = "0s";
  if (nodeLogs_) {
    if (auto w = nodeLogs_->StageChanged(*build_, stage); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::StageFinished(int stage, Time finishedAt, const engine::MaybeError& err) {
  std::unique_lock lock(mu_);
  auto s = stageAt(stage);
  if (!s) return std::unexpected(s.error());
  (*s)->FinishedAt = finishedAt;
  if ((*s)->StartedAt) {
    auto elapsed = finishedAt - *(*s)->StartedAt;
    (*s)->Duration = elapsedText(*(*s)->StartedAt, finishedAt);
    (*s)->DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  }
  (*s)->Status = endStatus(err);
  if (nodeLogs_) {
    if (auto w = nodeLogs_->StageChanged(*build_, stage); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::StageSkipped(int stage, Time at, const std::string& /*reason*/) {
  // A stage has no skip reason of its own in the record; its jobs carry it.
  std::unique_lock lock(mu_);
  auto s = stageAt(stage);
  if (!s) return std::unexpected(s.error());
  (*s)->Status = store::StatusSkipped;
  (*s)->FinishedAt = at;
  if (nodeLogs_) {
    if (auto w = nodeLogs_->StageChanged(*build_, stage); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::JobStarted(int stage, int job, Time startedAt) {
  std::unique_lock lock(mu_);
  auto j = jobAt(stage, job);
  if (!j) return std::unexpected(j.error());
  (*j)->Status = store::StatusRunning;
  (*j)->StartedAt = startedAt;
  (*j)->FinishedAt.reset();
  (*j)->Duration = "0s";
  if (nodeLogs_) {
    if (auto w = nodeLogs_->JobChanged(*build_, stage, job); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::JobFinished(int stage, int job, Time finishedAt, const engine::MaybeError& err) {
  std::unique_lock lock(mu_);
  auto j = jobAt(stage, job);
  if (!j) return std::unexpected(j.error());
  (*j)->FinishedAt = finishedAt;
  if ((*j)->StartedAt) (*j)->Duration = elapsedText(*(*j)->StartedAt, finishedAt);
  (*j)->Status = endStatus(err);
  if (nodeLogs_) {
    if (auto w = nodeLogs_->JobChanged(*build_, stage, job); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::JobSkipped(int stage, int job, Time at, const std::string& reason) {
  std::unique_lock lock(mu_);
  auto j = jobAt(stage, job);
  if (!j) return std::unexpected(j.error());
  (*j)->Status = store::StatusSkipped;
  (*j)->Skipped = true;
  (*j)->SkipReason = reason;
  (*j)->FinishedAt = at;
  for (auto& step : (*j)->Steps) step.Status = store::StatusSkipped;
  if (nodeLogs_) {
    if (auto w = nodeLogs_->JobChanged(*build_, stage, job); !w) return w;
  }
  return save(lock);
}

Status BuildRecorder::StepStarted(int stage, int job, int step, Time startedAt) {
  std::lock_guard lock(mu_);
  auto k = stepAt(stage, job, step);
  if (!k) return std::unexpected(k.error());
  (*k)->Status = store::StatusRunning;
  (*k)->StartedAt = startedAt;
  (*k)->FinishedAt.reset();
  (*k)->Duration = "0s";
  (*k)->Error.clear();
  if (nodeLogs_) {
    if (auto w = nodeLogs_->StepStarted(*build_, stage, job, step); !w) return w;
  }
  return saveLater();
}

Result<std::unique_ptr<logs::WriteCloser>> BuildRecorder::StepOutputWriter(int stage, int job,
                                                                            int step) {
  // The lists of stages, jobs and steps never change size during a run, so finding the entry
  // needs no lock; without a sink there is nothing to open, and no reason to wait for the
  // writer's encoding of the step's start.
  auto k = stepAt(stage, job, step);
  if (!k) return std::unexpected(k.error());
  if (!nodeLogs_) return std::unique_ptr<logs::WriteCloser>();
  store::BuildStep entry;
  {
    std::lock_guard lock(mu_);
    entry = **k;
  }
  return nodeLogs_->OpenStepOutput(entry);
}

Status BuildRecorder::StepFinished(int stage, int job, int step, Time finishedAt,
                                   const engine::MaybeError& err, const engine::Details& details) {
  std::lock_guard lock(mu_);
  auto j = jobAt(stage, job);
  if (!j) return std::unexpected(j.error());
  auto k = stepAt(stage, job, step);
  if (!k) return std::unexpected(k.error());
  store::BuildStep& rec = **k;

  rec.FinishedAt = finishedAt;
  if (rec.StartedAt) rec.Duration = elapsedText(*rec.StartedAt, finishedAt);
  const engine::Details shown = maskDetails(details);
  applyStepDetails(rec, shown);
  rec.Details = shown;

  auto written = details.find("outputs");
  if (written != details.end() && !written->second.empty() && (!err || rec.ContinueOnError)) {
    // The real values stay in memory for artifact paths; the record shows them masked.
    pipeline::StringMap& real = outputs_[stage][(*j)->Name];
    for (const auto& line : Split(written->second, "\n")) {
      if (line.empty()) continue;
      size_t eq = line.find('=');
      std::string key = line.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
      (*j)->Outputs[key] = shownOutput(key, value);
      real[std::move(key)] = std::move(value);
    }
  }

  auto skipped = details.find("skipped");
  if (skipped != details.end() && skipped->second == "true") {
    rec.Status = store::StatusSkipped;
  } else if (err && err->Is(ErrorKind::Canceled)) {
    rec.Status = store::StatusCancelled;
    rec.Error = "Step cancelled.";
  } else if (err) {
    rec.Status = store::StatusFailed;
    std::string_view msg = err->message();
    if (StartsWith(msg, kBuildFailedPrefix)) msg.remove_prefix(kBuildFailedPrefix.size());
    rec.Error = mask(msg);
    // The summary names the attempts; the last attempt's cause says what went wrong.
    auto cause = shown.find("error");
    if (rec.Continued && cause != shown.end() && !cause->second.empty()) rec.Error = cause->second;
    if (artifactsWhen(stage, job, step) != pipeline::kArtifactsOnSuccess) {
      keepFailedStepArtifacts(rec, stage, job, step);
    }
  } else if (artifactsWhen(stage, job, step) == pipeline::kArtifactsOnFailure) {
    rec.Status = store::StatusSuccess;
  } else {
    rec.Status = store::StatusSuccess;
    auto collected = collectStepArtifacts(store_, *build_, pipeline_, stage, job, step, &outputs_[stage]);
    if (!collected) {
      // build_ was not touched by the collection, so rec still addresses the same entry.
      rec.Status = store::StatusFailed;
      rec.Error = mask(collected.error().message());
      rec.Continued = rec.ContinueOnError;
      if (auto saved = saveLater(); !saved) return saved;
      return std::unexpected(collected.error());
    }
    if (Status hidden = maskArtifacts(*collected); !hidden) {
      rec.Status = store::StatusFailed;
      rec.Error = mask(hidden.error().message());
      rec.Continued = rec.ContinueOnError;
      if (auto saved = saveLater(); !saved) return saved;
      return hidden;
    }
    if (!collected->empty()) {
      for (auto& a : *collected) build_->Artifacts.push_back(std::move(a));
      store::NormalizeBuild(*build_);
    }
  }
  return saveLater();
}

Result<std::vector<engine::ArtifactDownload>> BuildRecorder::DownloadArtifacts(
    int stage, int /*job*/, int /*step*/, const pipeline::DownloadArtifacts& settings,
    const std::string& targetDir) {
  std::vector<store::Artifact> recorded;
  std::string stageName;
  std::vector<std::string> fromJobs;
  std::string projectRoot;
  {
    std::lock_guard lock(mu_);
    auto s = stageAt(stage);
    if (!s) return std::unexpected(s.error());
    stageName = (*s)->Name;
    // A matrix job is named by the name it had before expansion; its variants are its jobs.
    for (const store::BuildJob& j : (*s)->Jobs) {
      if (j.Name == settings.From || (!j.BaseName.empty() && j.BaseName == settings.From)) {
        fromJobs.push_back(j.Name);
      }
    }
    recorded = build_->Artifacts;
    projectRoot = DirName(build_->PipelineFilePath);
  }
  if (projectRoot.empty()) projectRoot = ".";
  // The artifacts belong to jobs that have finished, so their copies are complete; copying
  // without the lock keeps other jobs' events from waiting on it.
  return downloadArtifacts(recorded, stageName, fromJobs, settings, projectRoot, targetDir);
}

std::string BuildRecorder::mask(std::string_view text) const {
  return secrets_ != nullptr ? secrets_->Mask(text) : std::string(text);
}

std::string BuildRecorder::shownOutput(const std::string& name, std::string_view value) const {
  return pipeline::IsSensitiveName(name) ? std::string(logs::kSecretMask) : mask(value);
}

engine::Details BuildRecorder::maskDetails(const engine::Details& details) const {
  engine::Details shown;
  for (const auto& [key, value] : details) {
    if (key != "outputs") {
      shown[key] = mask(value);
      continue;
    }
    std::string text;
    for (const std::string& line : Split(value, "\n")) {
      if (!text.empty()) text += "\n";
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        text += mask(line);
        continue;
      }
      std::string name = line.substr(0, eq);
      text += name + "=" + shownOutput(name, line.substr(eq + 1));
    }
    shown[key] = text;
  }
  return shown;
}

std::string BuildRecorder::artifactsWhen(int stage, int job, int step) const {
  if (pipeline_ == nullptr) return pipeline::kArtifactsOnSuccess;
  const auto& stages = pipeline_->Stages;
  if (stage < 0 || static_cast<size_t>(stage) >= stages.size()) return pipeline::kArtifactsOnSuccess;
  const auto& jobs = stages[static_cast<size_t>(stage)].Jobs;
  if (job < 0 || static_cast<size_t>(job) >= jobs.size()) return pipeline::kArtifactsOnSuccess;
  const auto& steps = jobs[static_cast<size_t>(job)].Steps;
  if (step < 0 || static_cast<size_t>(step) >= steps.size()) return pipeline::kArtifactsOnSuccess;
  return steps[static_cast<size_t>(step)].ArtifactsWhenValue();
}

// A failed step keeps what it left behind; its failure stays the step's error. A path the failure
// never produced is passed over, and any other problem with the artifacts is noted in the step's
// details instead of replacing the error that says why the step failed.
void BuildRecorder::keepFailedStepArtifacts(store::BuildStep& rec, int stage, int job, int step) {
  auto collected = collectStepArtifacts(store_, *build_, pipeline_, stage, job, step,
                                        &outputs_[stage], /*skipMissing=*/true);
  Status hidden = collected ? maskArtifacts(*collected) : Status(std::unexpected(collected.error()));
  if (!hidden) {
    rec.Details["artifactsError"] = mask(hidden.error().message());
    return;
  }
  if (collected->empty()) return;
  for (auto& a : *collected) build_->Artifacts.push_back(std::move(a));
  store::NormalizeBuild(*build_);
}

Status BuildRecorder::maskArtifacts(std::vector<store::Artifact>& artifacts) const {
  if (secrets_ == nullptr) return Ok();
  for (store::Artifact& a : artifacts) {
    a.OriginalPath = mask(a.OriginalPath);
    a.FileName = mask(a.FileName);
    a.SourcePath = mask(a.SourcePath);
    std::string stored = mask(a.StoredPath);
    if (stored == a.StoredPath) continue;
    if (Status made = MakeDirs(DirName(stored)); !made) return made;
    if (::rename(a.StoredPath.c_str(), stored.c_str()) != 0) {
      return Fail("move artifact copy to " + stored + ": " + ErrnoText(errno));
    }
    removeEmptyParents(DirName(a.StoredPath), store_.ArtifactsDir());
    a.StoredPath = std::move(stored);
  }
  return Ok();
}

}  // namespace vrk::recorder
