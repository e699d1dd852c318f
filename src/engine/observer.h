// What the engine reports while it runs. The value handed to RunWithObserver is always a
// StepObserver; the engine asks once per run (dynamic_cast) whether it also offers the stage and
// job interfaces, and per use whether it offers skip reports, step output streams and artifact
// downloads. All indexes count from 0; all times are UTC.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logs/writer.h"
#include "pipeline/model.h"

namespace vrk::engine {

// The flat map of texts the engine hands over for each finished step.
using Details = std::map<std::string, std::string>;
// An error, or none.
using MaybeError = std::optional<Error>;

class StepObserver {
 public:
  virtual ~StepObserver() = default;
  virtual Status StepFinished(int stage, int job, int step, Time finishedAt, const MaybeError& err,
                              const Details& details) = 0;
  virtual Status StepStarted(int stage, int job, int step, Time startedAt) = 0;
};

class StageObserver {
 public:
  virtual ~StageObserver() = default;
  virtual Status StageFinished(int stage, Time finishedAt, const MaybeError& err) = 0;
  virtual Status StageStarted(int stage, Time startedAt) = 0;
};

class JobObserver {
 public:
  virtual ~JobObserver() = default;
  virtual Status JobFinished(int stage, int job, Time finishedAt, const MaybeError& err) = 0;
  virtual Status JobStarted(int stage, int job, Time startedAt) = 0;
};

class JobSkipObserver {
 public:
  virtual ~JobSkipObserver() = default;
  // The engine ignores the returned error.
  virtual Status JobSkipped(int stage, int job, Time at, const std::string& reason) = 0;
};

class StageSkipObserver {
 public:
  virtual ~StageSkipObserver() = default;
  // A stage the run leaves out as a whole; its jobs are reported through JobSkipped as well.
  // The engine ignores the returned error.
  virtual Status StageSkipped(int stage, Time at, const std::string& reason) = 0;
};

class StepOutputObserver {
 public:
  virtual ~StepOutputObserver() = default;
  // A stream that receives the step's output as well; nullptr for none.
  virtual Result<std::unique_ptr<logs::WriteCloser>> StepOutputWriter(int stage, int job, int step) = 0;
};

struct ArtifactDownload {
  std::string Artifact;  // the artifact's recorded path
  std::string Target;    // where it was copied, relative, forward slashes
};

class ArtifactDownloader {
 public:
  virtual ~ArtifactDownloader() = default;
  virtual Result<std::vector<ArtifactDownload>> DownloadArtifacts(
      int stage, int job, int step, const pipeline::DownloadArtifacts& settings,
      const std::string& targetDir) = 0;
};

}  // namespace vrk::engine
