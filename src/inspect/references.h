// The read side of build records shared by every inspection command, the reports, the diagnosis
// and the server: resolving what the user means by a build, the time and duration texts they see,
// the suffixes of step lines and the facts of a failed build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::inspect {

// "latest", "latest-success" and "latest-failed" (compared exactly) pick from the listing, newest
// first; any other text is a build id, checked before the disk is touched so that an id such as
// "../x" can never name a file outside the builds folder.
Result<store::Build> resolveBuildReference(const store::Store& st, std::string_view ref);

// "-" for the zero time, else RFC 3339 with whole seconds (records hold UTC, so the zone is "Z").
std::string formatTime(Time t);
std::string formatTimePtr(const std::optional<Time>& t);
std::string valueOrDash(std::string_view s);

// Elapsed-time text of the inspection commands: rounded to the millisecond, "450ms" below one
// second, "7.5s", "2m3.04s", "1h0m5s" above.
std::string formatElapsed(Duration d);

// The recorded duration, else finish minus start, else "-" for a build that never started, else
// the time since the start (a running build shows a growing duration).
std::string displayDuration(const store::Build& b);
std::string displayDuration(const store::Build& b, Time now);

// Suffixes appended to step lines; each is empty or starts with one space.
std::string stepAttemptSuffix(const store::BuildStep& s);
std::string stepInfoSuffix(const store::BuildStep& s);
std::string stepDownloadSuffix(const store::BuildStep& s);
std::string stepCacheSuffix(const store::BuildStep& s);
std::string stepWorkShellSuffix(const store::BuildStep& s);
std::string reportStepStatusSuffix(const store::BuildStep& s);

// The facts of a build's first failed step; every field empty when no step failed.
struct failedStepInfo {
  std::string StageName;
  std::string JobName;
  std::string StepName;
  std::string Duration;
  std::string Error;
  std::string Timeout;
  std::string WorkingDir;
  std::string Shell;
  int64_t Attempts = 0;
  int64_t MaxAttempts = 0;
  bool TimedOut = false;
  std::map<std::string, std::string> Matrix;

  bool operator==(const failedStepInfo&) const = default;
};

failedStepInfo findFailedStep(const store::Build& b);
// The facts of one step, as findFailedStep reports them.
failedStepInfo stepFacts(const store::BuildStage& stage, const store::BuildJob& job,
                         const store::BuildStep& step);
// Jobs marked skipped with a reason, in record order.
std::vector<std::string> impactedSkippedJobs(const store::Build& b);
// "stage / job / step: error" for every failed step that the job continued past.
std::vector<std::string> continuedFailedSteps(const store::Build& b);

// The latest successful build of the same pipeline, with a snapshot, started strictly before
// `failed`; nullopt when none qualifies.
Result<std::optional<store::Build>> previousSuccessfulBuild(const store::Store& st,
                                                            const store::Build& failed);

// The last `count` lines of a log file and its whole text.
struct LogTail {
  std::vector<std::string> lines;
  std::string text;
};
Result<LogTail> tailFile(const std::string& path, size_t count);

// "****" for a secret-looking key, else the value.
std::string maskOutputValue(std::string_view key, std::string_view value);
// The matrix value as shown to users: masked for a secret-looking key.
std::string maskMatrixValue(std::string_view key, std::string_view value);

}  // namespace vrk::inspect
