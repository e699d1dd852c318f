// The engine's per-job state and the operations that run one job's steps. One JobRunner exists
// per running job and lives on that job's thread only, so nothing here is shared between jobs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/observer.h"
#include "engine/supervisor.h"
#include "logs/run_secrets.h"
#include "logs/writer.h"
#include "pipeline/model.h"
#include "pipeline/substitute.h"

namespace vrk::engine {

// What one attempt of a step produced: its details (absent when it got no further than its
// substitutions) and its error.
struct AttemptResult {
  std::optional<Details> details;
  MaybeError err;
};

struct JobEnd {
  MaybeError err;
  // False when the job ended at once (an observer call or a substitution of the step environment
  // failed): then the job frame reports no JobFinished.
  bool reportFinished = true;
};

class JobRunner {
 public:
  // Filled for the whole run.
  const vrk::Context* ctx = nullptr;  // null: the run cannot be cancelled
  std::string workDir = ".";
  std::string buildID;    // VRK_BUILD_ID of every step; left out when empty
  std::string stageName;  // VRK_STAGE
  std::string tempDir;    // where outputs files are made
  const pipeline::Pipeline* pipeline = nullptr;
  logs::Writer* jobWriter = nullptr;  // the job's own buffer
  StepObserver* observer = nullptr;   // may be null
  logs::RunSecrets* secrets = nullptr;  // the run's; never null while a job runs

  // Filled per job.
  std::string jobName;
  const pipeline::Job* job = nullptr;
  std::vector<std::string> needs;
  pipeline::JobOutputs outputs;     // outputs of the stage's jobs that succeeded before this one started
  pipeline::StringMap jobOutputs;   // collected by this job's steps so far
  ArtifactDownloader* downloader = nullptr;
  int stageIndex = 0;
  int jobIndex = 0;
  // The job's own time limit as written (empty: none) and when it runs out. `ctx` then points at
  // a context with that deadline, so every step's process is ended by it like by a step timeout.
  std::string jobTimeout;
  std::optional<vrk::Context::Clock::time_point> jobDeadline;
  // Started by the job's first command and used by all of its commands; it must be started and
  // dropped on the job's own thread.
  std::shared_ptr<Supervisor> supervisor;

  // Per step.
  int stepIndex = 0;
  pipeline::StringMap env;  // the exact environment of the current step's processes
  std::string stepDir;
  std::string shell;
  logs::Writer* writer = nullptr;  // the job's buffer, or the buffer plus the step's own stream
  bool endedByJobTimeout = false;  // the job's time limit, not the step, ended its last attempt

  // Runs every step of the job in order.
  JobEnd runSteps();
  // True once the job's own time limit has run out.
  bool jobTimedOut() const;
  // All attempts of one step, with the retry delay; details and the step's error.
  std::pair<Details, MaybeError> runStepWithRetries(const pipeline::Step& step);
  // One attempt, dispatched by the kind of step.
  AttemptResult runStep(const pipeline::Step& step);
  // Values to mask in the current step's output: every secret the run knows by now (secret
  // parameters, sensitive variables of this and earlier steps, sensitive outputs read so far).
  std::vector<std::string> sensitiveValues() const;
  // Adds what every step can rely on (CI, VRK_BUILD_ID, VRK_STAGE, VRK_JOB, VRK_STEP,
  // VRK_PROJECT_DIR) to `env`, except where the pipeline or its environment files set the name.
  void addRunVariables(const pipeline::Step& step, int stepIndex);
  // An error when the step directory leads outside the project through a symbolic link.
  MaybeError checkStepDir() const;

  // One attempt of a step with `run`: substitution, outputs file, command, outputs.
  AttemptResult runCommandStep(const pipeline::Step& step);
  // Runs the command under the step's shell with the step's timeout text (none when empty).
  // With `outputsPath`, sensitive outputs the command writes there are masked in the rest of its
  // output as soon as they are written.
  MaybeError runShell(const std::string& command, const std::string& timeout,
                      const std::string& outputsPath = "");
  AttemptResult runDownloadStep(const pipeline::Step& step);
  AttemptResult runCacheStep(const pipeline::Step& step);
  AttemptResult runImageBuild(const pipeline::Step& step);

 private:
  void line(const std::string& text);  // text and a line end to `writer`
};

}  // namespace vrk::engine
