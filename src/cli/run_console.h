// What a person sees of a run in a terminal: the run's text on standard output (with the result
// lines coloured when standard output is a terminal), and a live status line on standard error
// naming the running jobs, their current step and how long they have run. Neither the colour nor
// the status line reaches the run log, a pipe or a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/observer.h"
#include "logs/writer.h"
#include "pipeline/model.h"

namespace vrk::cli {

struct ConsoleOptions {
  bool colour = false;      // colour the succeeded / failed / skipped lines
  bool statusLine = false;  // draw the live status line on standard error
  // From the environment and the terminals: colour when standard output is a terminal, the
  // status line when standard error is one, neither under NO_COLOR or TERM=dumb. `toStdout` says
  // whether the run's text goes to the process's standard output at all.
  static ConsoleOptions Detect(bool toStdout);
};

// The console side of the run log, and the status line drawn below it. Each chunk is flushed at
// once so that a run ended from outside has shown everything it logged; the file logger
// serialises the writes.
class Console final : public logs::Writer {
 public:
  Console(std::ostream& out, ConsoleOptions opts);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  Status Write(std::string_view data) override;
  Status Flush() override;

  // Progress for the status line; any thread.
  void JobStarted(int stage, int job, const std::string& name);
  void StepStarted(int stage, int job, const std::string& step);
  void JobEnded(int stage, int job);
  // Every job of the stage has ended, also those that ended without a report.
  void StageEnded(int stage);
  // Stops the status line and erases it; the run's last lines follow below.
  void StopStatus();

 private:
  struct Running {
    std::string job;
    std::string step;
    std::chrono::steady_clock::time_point since;
  };
  void tick(std::stop_token stop);
  void eraseLocked();
  void drawLocked();
  std::string colourLine(std::string_view line) const;
  std::string statusText(size_t width) const;

  std::ostream& out_;
  ConsoleOptions opts_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::pair<int, int>, Running> running_;
  bool shown_ = false;         // the status line is on the screen
  bool atLineStart_ = true;    // the console's last byte ended a line
  bool colourOpen_ = false;    // a coloured line was started but its end not written yet
  std::jthread ticker_;
};

// Forwards every engine report to the recorder and tells the console what is running. The engine
// asks the observer it is given which interfaces it offers, so this one offers all that the
// recorder does.
class ProgressObserver final : public engine::StepObserver,
                               public engine::StageObserver,
                               public engine::JobObserver,
                               public engine::JobSkipObserver,
                               public engine::StageSkipObserver,
                               public engine::StepOutputObserver,
                               public engine::ArtifactDownloader {
 public:
  // `inner` must offer every interface above; `console` and `p` must outlive the observer.
  ProgressObserver(engine::StepObserver& inner, Console& console, const pipeline::Pipeline& p);

  Status StepFinished(int stage, int job, int step, Time finishedAt, const engine::MaybeError& err,
                      const engine::Details& details) override;
  Status StepStarted(int stage, int job, int step, Time startedAt) override;
  Status StageFinished(int stage, Time finishedAt, const engine::MaybeError& err) override;
  Status StageStarted(int stage, Time startedAt) override;
  Status JobFinished(int stage, int job, Time finishedAt, const engine::MaybeError& err) override;
  Status JobStarted(int stage, int job, Time startedAt) override;
  Status JobSkipped(int stage, int job, Time at, const std::string& reason) override;
  Status StageSkipped(int stage, Time at, const std::string& reason) override;
  Result<std::unique_ptr<logs::WriteCloser>> StepOutputWriter(int stage, int job, int step) override;
  Result<std::vector<engine::ArtifactDownload>> DownloadArtifacts(
      int stage, int job, int step, const pipeline::DownloadArtifacts& settings,
      const std::string& targetDir) override;

 private:
  engine::StepObserver& step_;
  engine::StageObserver* stage_;
  engine::JobObserver* job_;
  engine::JobSkipObserver* skip_;
  engine::StageSkipObserver* stageSkip_;
  engine::StepOutputObserver* output_;
  engine::ArtifactDownloader* downloader_;
  Console& console_;
  const pipeline::Pipeline& p_;
};

}  // namespace vrk::cli
