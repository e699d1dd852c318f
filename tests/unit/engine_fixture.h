// Helpers for the engine tests: small pipelines built in code, an observer that records every
// call, and a /proc scan for processes left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/executor.h"
#include "engine/observer.h"
#include "logs/writer.h"
#include "pipeline/model.h"
#include "unit/temp_tree.h"

namespace vrk::engine::testing {

inline pipeline::Step RunStep(std::string name, std::string run) {
  pipeline::Step s;
  s.Name = std::move(name);
  s.Run = std::move(run);
  s.runDefined = true;
  return s;
}

inline pipeline::Job MakeJob(std::string name, std::vector<pipeline::Step> steps,
                             std::vector<std::string> needs = {}) {
  pipeline::Job j;
  j.Name = std::move(name);
  j.Steps = std::move(steps);
  j.Needs = std::move(needs);
  return j;
}

inline pipeline::Stage MakeStage(std::string name, std::vector<pipeline::Job> jobs,
                                 int64_t maxParallel = 0) {
  pipeline::Stage s;
  s.Name = std::move(name);
  s.Jobs = std::move(jobs);
  if (maxParallel > 0) {
    s.MaxParallel = maxParallel;
    s.maxParallelDefined = true;
  }
  return s;
}

inline pipeline::Pipeline MakePipeline(std::vector<pipeline::Stage> stages) {
  pipeline::Pipeline p;
  p.Name = "demo";
  p.Shell = "sh";
  p.Stages = std::move(stages);
  p.ParameterValues = pipeline::StringMap{};
  return p;
}

// A step stream handed out by the recording observer.
class RecordedStream : public logs::WriteCloser {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return Ok();
  }
  std::mutex mu;
  std::string text;
  bool closed = false;
};

// Forwards to a RecordedStream owned by the observer (the engine owns what it is given).
class StreamHandle : public logs::WriteCloser {
 public:
  explicit StreamHandle(RecordedStream& s) : s_(s) {}
  Status Write(std::string_view data) override { return s_.Write(data); }
  Status Close() override { return s_.Close(); }

 private:
  RecordedStream& s_;
};

using Key = std::tuple<int, int, int>;

// Records every call as one text line ("StepStarted 0 1 2"), in call order, with the details and
// errors of finished steps. Hooks can inject errors or actions.
class Recorder : public StepObserver,
                 public StageObserver,
                 public JobObserver,
                 public JobSkipObserver {
 public:
  Status StageStarted(int stage, Time) override {
    return record("StageStarted " + std::to_string(stage), failStageStarted);
  }
  Status StageFinished(int stage, Time, const MaybeError& err) override {
    return record("StageFinished " + std::to_string(stage) + errText(err), failStageFinished);
  }
  Status JobStarted(int stage, int job, Time) override {
    return record("JobStarted " + pos(stage, job), failJobStarted);
  }
  Status JobFinished(int stage, int job, Time, const MaybeError& err) override {
    auto r = record("JobFinished " + pos(stage, job) + errText(err), failJobFinished);
    if (onJobFinished) onJobFinished(stage, job);
    return r;
  }
  Status JobSkipped(int stage, int job, Time, const std::string& reason) override {
    (void)record("JobSkipped " + pos(stage, job) + " " + reason, std::nullopt);
    if (onJobSkipped) onJobSkipped(stage, job);
    return Fail("ignored by the engine");
  }
  Status StepStarted(int stage, int job, int step, Time) override {
    auto r = record("StepStarted " + pos(stage, job) + " " + std::to_string(step), failStepStarted);
    if (onStepStarted) onStepStarted(stage, job, step);
    return r;
  }
  Status StepFinished(int stage, int job, int step, Time, const MaybeError& err,
                      const Details& d) override {
    {
      std::lock_guard lock(mu);
      details[{stage, job, step}] = d;
      if (err) errors[{stage, job, step}] = *err;
    }
    bool fail = failStepFinishedAt < 0 || step == failStepFinishedAt;
    return record("StepFinished " + pos(stage, job) + " " + std::to_string(step) + errText(err),
                  fail ? failStepFinished : std::nullopt);
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  Details DetailsOf(int stage, int job, int step) {
    std::lock_guard lock(mu);
    return details.at({stage, job, step});
  }
  bool HasEvent(const std::string& e) {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  // Position of the first event equal to `e`, or -1.
  int IndexOf(const std::string& e) {
    auto ev = Events();
    auto it = std::find(ev.begin(), ev.end(), e);
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }

  std::optional<std::string> failStageStarted, failStageFinished, failJobStarted, failJobFinished,
      failStepStarted, failStepFinished;
  int failStepFinishedAt = -1;  // the step whose StepFinished fails; -1: every step
  std::function<void(int, int)> onJobSkipped;
  std::function<void(int, int)> onJobFinished;
  std::function<void(int, int, int)> onStepStarted;

  std::mutex mu;
  std::vector<std::string> events;
  std::map<Key, Details> details;
  std::map<Key, Error> errors;

 private:
  static std::string pos(int stage, int job) { return std::to_string(stage) + " " + std::to_string(job); }
  static std::string errText(const MaybeError& err) { return err ? " error=" + err->message() : ""; }
  Status record(const std::string& e, const std::optional<std::string>& fail) {
    std::lock_guard lock(mu);
    events.push_back(e);
    if (fail) return Fail(*fail);
    return Ok();
  }
};

// Throw-away folders for the tests that need files.
using test_support::TempTree;

struct Outcome {
  Status status;
  std::string output;
};

inline Outcome RunPipeline(const pipeline::Pipeline& p, StepObserver* obs,
                           const std::string& workDir = "",
                           std::optional<Context> ctx = std::nullopt) {
  Executor ex;
  logs::StringWriter out;
  ex.Writer = &out;
  ex.WorkDir = workDir;
  ex.Context = ctx;
  // Outputs files go to one throw-away folder of the test program, not below its working folder.
  static const TempTree outputs;
  ex.TempDir = outputs.path("tmp");
  Status st = ex.RunWithObserver(p, obs);
  return Outcome{st, out.str()};
}


// A sleep duration nobody else uses, as a marker to find a test's processes in /proc.
inline std::string UniqueSleep() {
  static std::atomic<int> counter{0};
  return "1000." + std::to_string(::getpid()) + std::to_string(100 + counter++);
}

// Number of live processes that have `arg` as one of their arguments.
// The whole of a /proc file, or what could be read of it: a process may end while it is read.
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

inline int ProcessesWithArg(const std::string& arg) {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (struct dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
    std::string cmdline = ReadProcFile(std::string("/proc/") + ent->d_name + "/cmdline");
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, arg) == 0) {
        ++count;
        break;
      }
      start = end + 1;
    }
  }
  ::closedir(dir);
  return count;
}

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace vrk::engine::testing
