// Stages one after another; within a stage, every job whose needs have succeeded starts on a
// thread of its own, at most maxParallel at a time, and a job whose need failed or was skipped is
// skipped with its reason. Each job writes into its own buffer, and the blocks reach the run's
// writer in job order: the first job whose block is not yet out writes through live while it
// runs (with one job at a time, that is every job), the others are held until it is their turn.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/executor.h"
#include "engine/job.h"
#include "logs/job_buffer.h"
#include "pipeline/params.h"
#include "store/store.h"

namespace vrk::engine {

namespace {

// The engine's own lines hold names from the pipeline file and texts that may quote a secret:
// they are cleaned and masked like child output.
void writeLine(logs::Writer& w, const logs::RunSecrets& secrets, const std::string& text) {
  (void)w.Write(secrets.Clean(text) + "\n");
}

struct JobResult {
  size_t index = 0;
  MaybeError err;
  pipeline::StringMap outputs;
};

// Job threads report here. It holds any number of results, so a finishing job never waits.
class ResultQueue {
 public:
  void push(JobResult r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  JobResult pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    JobResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JobResult> items_;
};

enum class JobStatus { None, Success, Failed, Skipped };

struct Observers {
  StepObserver* step = nullptr;
  StageObserver* stage = nullptr;
  JobObserver* job = nullptr;
};

// Needs entries that are blank cannot name a job; they are left out wherever needs are read.
bool isBlankNeed(const std::string& need) { return TrimSpace(need).empty(); }

class StageRun {
 public:
  StageRun(Executor& ex, const Observers& obs, int stageIndex, size_t limit,
           std::vector<std::unique_ptr<logs::JobBuffer>>& logs)
      : ex_(ex),
        obs_(obs),
        stageIndex_(stageIndex),
        stage_(ex.Pipeline->Stages[static_cast<size_t>(stageIndex)]),
        limit_(limit),
        logs_(logs),
        status_(stage_.Jobs.size(), JobStatus::None),
        errs_(stage_.Jobs.size()),
        started_(stage_.Jobs.size(), false) {
    for (size_t i = 0; i < stage_.Jobs.size(); ++i) index_[stage_.Jobs[i].Name] = i;
  }

  std::vector<MaybeError> run();

 private:
  enum class Readiness { Ready, NotReady, Blocked };
  Readiness readiness(const pipeline::Job& job, std::string& reason) const;
  Readiness conditionReadiness(const pipeline::Job& job, const std::string& condition,
                               std::string& reason) const;
  void skip(size_t j, const std::string& reason);
  // A job taken over from an earlier build: skipped in the record, succeeded for its dependants.
  void carry(size_t j, const Executor::CarriedJob& carried);
  void launch(size_t j);
  JobResult runJob(size_t j, pipeline::JobOutputs outputs);
  std::string unmetReason(const pipeline::Job& job) const;
  // Writes out, in job order, every block whose turn has come: finished blocks at once, and the
  // running job at the front goes live.
  void advance();
  bool cancelled() const { return ex_.Context && ex_.Context->Done(); }

  Executor& ex_;
  Observers obs_;
  int stageIndex_;
  const pipeline::Stage& stage_;
  size_t limit_;
  std::vector<std::unique_ptr<logs::JobBuffer>>& logs_;

  std::map<std::string, size_t> index_;
  std::vector<JobStatus> status_;
  std::vector<MaybeError> errs_;
  pipeline::JobOutputs stageOutputs_;
  std::vector<bool> started_;
  size_t front_ = 0;  // the first job whose block is not fully written yet
  size_t running_ = 0;
  size_t completed_ = 0;
  ResultQueue results_;
  std::vector<std::jthread> tasks_;
};

StageRun::Readiness StageRun::readiness(const pipeline::Job& job, std::string& reason) const {
  const std::string condition = job.Condition();
  if (condition != "success()") return conditionReadiness(job, condition, reason);
  bool ready = true;
  for (const std::string& need : job.Needs) {
    if (isBlankNeed(need)) continue;
    auto it = index_.find(need);
    JobStatus s = it == index_.end() ? JobStatus::None : status_[it->second];
    switch (s) {
      case JobStatus::Failed:
        reason = "dependency " + Quote(need) + " failed";
        return Readiness::Blocked;
      case JobStatus::Skipped:
        reason = "dependency " + Quote(need) + " skipped";
        return Readiness::Blocked;
      case JobStatus::Success:
        break;
      case JobStatus::None:
        // Still to run (or running); a later need may still block the job at once.
        ready = false;
        break;
    }
  }
  return ready ? Readiness::Ready : Readiness::NotReady;
}

// A job whose condition looks past a failed need (failure(), always()) is decided once all of
// its needs have ended: it runs when the condition holds on whether any need failed, and is
// skipped like a step whose condition is not met otherwise. A skipped need is not a failure.
StageRun::Readiness StageRun::conditionReadiness(const pipeline::Job& job,
                                                 const std::string& condition,
                                                 std::string& reason) const {
  bool anyFailed = false;
  for (const std::string& need : job.Needs) {
    if (isBlankNeed(need)) continue;
    auto it = index_.find(need);
    JobStatus s = it == index_.end() ? JobStatus::None : status_[it->second];
    if (s == JobStatus::None) return Readiness::NotReady;
    anyFailed = anyFailed || s == JobStatus::Failed;
  }
  if (pipeline::ConditionHolds(condition, anyFailed)) return Readiness::Ready;
  reason = "condition " + condition + " was not met";
  return Readiness::Blocked;
}

void StageRun::skip(size_t j, const std::string& reason) {
  status_[j] = JobStatus::Skipped;
  logs::JobBuffer& buf = *logs_[j];
  writeLine(buf, *ex_.Secrets, "-- Job: " + stage_.Jobs[j].Name + " --");
  writeLine(buf, *ex_.Secrets, "Job skipped: " + reason);
  if (auto* so = dynamic_cast<JobSkipObserver*>(obs_.step)) {
    (void)so->JobSkipped(stageIndex_, static_cast<int>(j), Now(), reason);
  }
  ++completed_;
}

void StageRun::carry(size_t j, const Executor::CarriedJob& carried) {
  skip(j, carried.Reason);
  status_[j] = JobStatus::Success;
  stageOutputs_[stage_.Jobs[j].Name] = carried.Outputs;
}

void StageRun::advance() {
  while (front_ < stage_.Jobs.size()) {
    logs::JobBuffer& buf = *logs_[front_];
    if (status_[front_] != JobStatus::None) {
      if (!buf.live()) (void)buf.CopyTo(*ex_.Writer);
      ++front_;
      continue;
    }
    if (started_[front_] && !buf.live()) (void)buf.GoLive(*ex_.Writer);
    return;
  }
}

std::string StageRun::unmetReason(const pipeline::Job& job) const {
  for (const std::string& need : job.Needs) {
    if (!isBlankNeed(need) && !index_.contains(need)) {
      return "dependency " + Quote(need) + " is not a job of this stage";
    }
  }
  return "dependency cycle among needs";
}

JobResult StageRun::runJob(size_t j, pipeline::JobOutputs outputs) {
  const pipeline::Job& job = stage_.Jobs[j];
  const int jobIndex = static_cast<int>(j);
  logs::Writer& w = *logs_[j];
  writeLine(w, *ex_.Secrets, "-- Job: " + job.Name + " --");
  if (obs_.job != nullptr) {
    if (auto r = obs_.job->JobStarted(stageIndex_, jobIndex, Now()); !r) return {j, r.error(), {}};
  }
  JobRunner runner;
  runner.ctx = ex_.Context ? &*ex_.Context : nullptr;
  runner.workDir = ex_.WorkDir;
  runner.buildID = ex_.BuildID;
  runner.stageName = stage_.Name;
  runner.tempDir = ex_.TempDir;
  runner.pipeline = ex_.Pipeline;
  runner.jobWriter = &w;
  runner.writer = &w;
  runner.observer = obs_.step;
  runner.secrets = ex_.Secrets;
  runner.jobName = job.Name;
  runner.job = &job;
  for (const std::string& need : job.Needs) {
    if (!isBlankNeed(need)) runner.needs.push_back(need);
  }
  runner.outputs = std::move(outputs);
  runner.downloader = dynamic_cast<ArtifactDownloader*>(obs_.step);
  runner.stageIndex = stageIndex_;
  runner.jobIndex = jobIndex;
  // The job's time limit is a deadline on a child of the run's context: a cancellation still
  // reaches every step, and the deadline ends the running step's process tree as a step timeout
  // does.
  std::optional<vrk::Context> jobCtx;
  if (!TrimSpace(job.Timeout).empty()) {
    if (auto d = ParseDuration(job.Timeout)) {
      jobCtx = (ex_.Context ? *ex_.Context : vrk::Context()).WithTimeout(*d);
      runner.ctx = &*jobCtx;
      runner.jobTimeout = std::string(TrimSpace(job.Timeout));
      runner.jobDeadline = jobCtx->deadline();
    }
  }

  JobEnd end = runner.runSteps();
  if (!end.reportFinished) return {j, end.err, std::move(runner.jobOutputs)};
  MaybeError err = end.err;
  if (obs_.job != nullptr) {
    auto r = obs_.job->JobFinished(stageIndex_, jobIndex, Now(), err);
    if (!r && !err) err = r.error();
  }
  return {j, err, std::move(runner.jobOutputs)};
}

void StageRun::launch(size_t j) {
  started_[j] = true;
  ++running_;
  // The job gets the outputs of the jobs that have succeeded so far; every need is among them.
  try {
    tasks_.emplace_back([this, j, outputs = stageOutputs_]() mutable {
      JobResult r;
      try {
        r = runJob(j, std::move(outputs));
      } catch (const std::exception& e) {
        r = JobResult{j, Error(std::string("job crashed: ") + e.what()), {}};
      } catch (...) {
        r = JobResult{j, Error("job crashed"), {}};
      }
      results_.push(std::move(r));
    });
  } catch (const std::system_error& e) {
    results_.push(JobResult{j, Error(std::string("start job thread: ") + e.what()), {}});
  }
}

std::vector<MaybeError> StageRun::run() {
  const size_t n = stage_.Jobs.size();
  tasks_.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    auto carried = ex_.CarriedJobs.find({static_cast<size_t>(stageIndex_), j});
    if (carried != ex_.CarriedJobs.end()) carry(j, carried->second);
  }
  // A chosen job's needs are chosen too, so leaving the others out blocks nothing that runs.
  if (!ex_.SelectedJobs.empty()) {
    for (size_t j = 0; j < n; ++j) {
      if (status_[j] == JobStatus::None &&
          !ex_.SelectedJobs.contains({static_cast<size_t>(stageIndex_), j})) {
        skip(j, kNotSelectedReason);
      }
    }
  }
  while (completed_ < n) {
    bool progressed = false;
    while (running_ < limit_) {
      if (cancelled()) break;
      std::optional<size_t> taken;
      for (size_t j = 0; j < n && !taken; ++j) {
        if (started_[j] || status_[j] != JobStatus::None) continue;
        std::string reason;
        switch (readiness(stage_.Jobs[j], reason)) {
          case Readiness::Blocked:
            skip(j, reason);
            progressed = true;
            break;
          case Readiness::Ready:
            taken = j;
            break;
          case Readiness::NotReady:
            break;
        }
      }
      if (!taken) break;
      launch(*taken);
      progressed = true;
    }
    advance();
    if (running_ > 0) {
      JobResult r = results_.pop();
      --running_;
      ++completed_;
      errs_[r.index] = r.err;
      if (!r.err) {
        stageOutputs_[stage_.Jobs[r.index].Name] = std::move(r.outputs);
        status_[r.index] = JobStatus::Success;
      } else {
        status_[r.index] = JobStatus::Failed;
      }
      advance();
      continue;
    }
    if (cancelled()) {
      Error err = ex_.Context->Err().value_or(Error::Canceled());
      for (size_t j = 0; j < n; ++j) {
        if (!started_[j] && status_[j] == JobStatus::None) errs_[j] = err;
      }
      break;
    }
    if (!progressed) break;
  }
  tasks_.clear();  // every task has reported; this only joins the threads

  // A job that could never become ready (a needs cycle, or a need naming no job of the stage)
  // must not slip through as if it had never existed: it is skipped like a blocked job and fails
  // the stage.
  for (size_t j = 0; j < n; ++j) {
    if (started_[j] || status_[j] != JobStatus::None || errs_[j]) continue;
    std::string reason = unmetReason(stage_.Jobs[j]);
    skip(j, reason);
    errs_[j] = Error("job " + Quote(stage_.Jobs[j].Name) + " was not run: " + reason);
  }
  // Jobs a cancellation left unstarted have nothing to show; they count as done for the order.
  for (size_t j = 0; j < n; ++j) {
    if (!started_[j] && status_[j] == JobStatus::None) status_[j] = JobStatus::Skipped;
  }
  advance();
  return errs_;
}

// Why a job does not run in this run, or empty when it does.
std::string notRunReason(const Executor& ex, size_t stage, size_t job) {
  auto carried = ex.CarriedJobs.find({stage, job});
  if (carried != ex.CarriedJobs.end()) return carried->second.Reason;
  if (!ex.SelectedJobs.empty() && !ex.SelectedJobs.contains({stage, job})) {
    return kNotSelectedReason;
  }
  return "";
}

// Whether any job of the stage runs (a stage without jobs runs, and does nothing).
bool stageRuns(const Executor& ex, size_t stage) {
  const size_t n = ex.Pipeline->Stages[stage].Jobs.size();
  if (n == 0) return ex.SelectedJobs.empty();
  for (size_t j = 0; j < n; ++j) {
    if (notRunReason(ex, stage, j).empty()) return true;
  }
  return false;
}

// A stage left out of the run: its header and one skip line here, every job skipped in the
// record with its own reason, and no start or finish reported.
void skipStage(const Executor& ex, int stageIndex, const Observers& obs) {
  const size_t s = static_cast<size_t>(stageIndex);
  const pipeline::Stage& stage = ex.Pipeline->Stages[s];
  // The first job's reason speaks for the stage: all taken over, or nothing chosen.
  const std::string reason =
      stage.Jobs.empty() ? std::string(kNotSelectedReason) : notRunReason(ex, s, 0);
  writeLine(*ex.Writer, *ex.Secrets, "Stage skipped: " + reason);
  const Time at = Now();
  if (auto* so = dynamic_cast<StageSkipObserver*>(obs.step)) {
    (void)so->StageSkipped(stageIndex, at, reason);
  }
  if (auto* jo = dynamic_cast<JobSkipObserver*>(obs.step)) {
    for (size_t j = 0; j < stage.Jobs.size(); ++j) {
      (void)jo->JobSkipped(stageIndex, static_cast<int>(j), at, notRunReason(ex, s, j));
    }
  }
}

}  // namespace

Status Executor::RunWithObserver(const pipeline::Pipeline& p, StepObserver* observer) {
  Pipeline = &p;
  if (WorkDir.empty()) WorkDir = ".";
  if (TempDir.empty()) TempDir = JoinPath(JoinPath(WorkDir, store::kDefaultRoot), "tmp");
  if (Writer == nullptr) Writer = &logs::Stdout();
  logs::RunSecrets ownSecrets;
  if (Secrets == nullptr) {
    ownSecrets.Add(pipeline::SecretParameterValues(p));
    Secrets = &ownSecrets;
  }
  // The run's own secrets must not be used once this call has returned.
  struct Forget {
    Executor& ex;
    logs::RunSecrets* own;
    ~Forget() {
      if (ex.Secrets == own) ex.Secrets = nullptr;
    }
  } forget{*this, &ownSecrets};
  Observers obs;
  obs.step = observer;
  obs.stage = dynamic_cast<StageObserver*>(observer);
  obs.job = dynamic_cast<JobObserver*>(observer);

  writeLine(*Writer, *Secrets, "Pipeline: " + p.Name);
  for (size_t s = 0; s < p.Stages.size(); ++s) {
    const pipeline::Stage& stage = p.Stages[s];
    const int stageIndex = static_cast<int>(s);
    if (Context) {
      if (auto err = Context->Err()) return Fail(*err);
    }
    int64_t maxParallel = stage.EffectiveMaxParallel();
    (void)Writer->Write("\n" + Secrets->Clean("== Stage: " + stage.Name + " == maxParallel=" +
                                              std::to_string(maxParallel)) +
                        "\n");
    size_t limit = static_cast<size_t>(std::max<int64_t>(maxParallel, 1));
    if (!stage.Jobs.empty()) limit = std::min(limit, stage.Jobs.size());

    if (!stageRuns(*this, s)) {
      skipStage(*this, stageIndex, obs);
      continue;
    }
    if (obs.stage != nullptr) {
      if (auto r = obs.stage->StageStarted(stageIndex, Now()); !r) return r;
    }
    std::vector<std::unique_ptr<logs::JobBuffer>> logs;
    logs.reserve(stage.Jobs.size());
    for (size_t j = 0; j < stage.Jobs.size(); ++j) logs.push_back(std::make_unique<logs::JobBuffer>());
    std::vector<MaybeError> errs = StageRun(*this, obs, stageIndex, limit, logs).run();

    MaybeError stageErr;
    for (const MaybeError& e : errs) {
      if (e) {
        stageErr = e;
        break;
      }
    }
    if (obs.stage != nullptr) {
      auto r = obs.stage->StageFinished(stageIndex, Now(), stageErr);
      if (!r && !stageErr) stageErr = r.error();
    }
    if (stageErr) return Fail(*stageErr);
  }
  return Ok();
}

}  // namespace vrk::engine
