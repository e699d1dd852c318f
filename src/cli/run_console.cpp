/*
 * Shows a run on the terminal by passing its text to an output stream and keeping a one-row list
 * of running jobs on standard error. ProgressObserver receives the engine's reports, updates the
 * console's table of running jobs where the status line needs it, and forwards the report to the
 * inner observer. A ticker thread redraws the row from that table, while Console::Write erases it
 * before printing. One mutex guards the table, the line state and both kinds of drawing, so text
 * and status row do not mix. StopStatus must run before the closing lines are written if the row
 * is not to come back between them.
 */
#include "cli/run_console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/text.h"

namespace vrk::cli {

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);  // at most 10 times a second

// Also holds for an empty prefix, and a text shorter than the prefix is simply no match.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// "Attempt 2/3 succeeded" or "Attempt 1/3 failed: ...": the word after the counts.
std::string_view attemptOutcome(std::string_view line) {
  // For "Attempt 2/3 succeeded" the search starts at index 8, just past "Attempt ", finds the
  // space at 11 and returns "succeeded" from index 12. An empty view means the line is not an
  // attempt result.
  if (!startsWith(line, "Attempt ")) return {};
  size_t space = line.find(' ', 8);
  if (space == std::string_view::npos) return {};
  return line.substr(space + 1);
}

// The colour of one of the run's result lines, or nullptr for any other line.
const char* lineColour(std::string_view line) {
  // These prefixes must stay equal to the texts the run writes; a reworded result line silently
  // loses its colour.
  if (startsWith(line, "Build succeeded: ") || startsWith(line, "< Step completed in ")) return kGreen;
  if (startsWith(line, "Build failed: ")) return kRed;
  if (startsWith(line, "Job skipped: ") || startsWith(line, "Run cancelled.") ||
      startsWith(line, "Step cancelled by user.") ||
      startsWith(line, "Step failed but continueOnError is true")) {
    return kYellow;
  }
  std::string_view outcome = attemptOutcome(line);
  if (startsWith(outcome, "succeeded")) return kGreen;
  if (startsWith(outcome, "failed")) return kRed;
  return nullptr;
}

// Asks standard error, since the status row is drawn there. It is called for each redraw, so a
// resized window takes effect at the next one; 80 is used when the size is unknown or zero.
size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// True when escape sequences may be used. An empty NO_COLOR counts as not set, and a missing TERM
// does not forbid them; only "dumb" does.
bool plainTerminalWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  return !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

ConsoleOptions ConsoleOptions::Detect(bool toStdout) {
  ConsoleOptions o;
  if (!toStdout || !plainTerminalWanted()) return o;
  // The two streams are judged separately: with standard output sent to a file and standard error
  // on a terminal, colour is off but the status row still appears.
  o.colour = ::isatty(STDOUT_FILENO) == 1;
  o.statusLine = ::isatty(STDERR_FILENO) == 1;
  return o;
}

Console::Console(std::ostream& out, ConsoleOptions opts) : out_(out), opts_(opts) {
  if (opts_.statusLine) {
    // Started in the body, once every member the thread uses has been initialised.
    ticker_ = std::jthread([this](std::stop_token stop) { tick(std::move(stop)); });
  }
}

Console::~Console() { StopStatus(); }

// Reports success even when the stream has failed. The row is erased before anything else, and the
// ticker draws it again below the new text once that text ends a line.
Status Console::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  eraseLocked();
  // A closed standard output (`vrk run | head -1`) must not end the run: it goes on, logged to
  // its file and recorded as usual, and only the printing stops.
  if (data.empty() || !out_) return Ok();
  if (opts_.colour) {
    std::string text;
    // One coloured line adds 9 bytes, 5 for the colour and 4 for the reset, so 16 spare bytes
    // cover the usual single-line chunk.
    text.reserve(data.size() + 16);
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      std::string_view piece = data.substr(at, nl == std::string_view::npos ? data.size() - at : nl - at);
      // Only the piece that opens a line chooses its colour. If "Build succeeded: ab" and "c\n"
      // arrive in two writes, the first turns green on and leaves colourOpen_ set; the second adds
      // "c" and then the reset before its newline.
      if (atLineStart_) {
        if (const char* c = lineColour(piece)) {
          text += c;
          colourOpen_ = true;
        }
      }
      text.append(piece);
      if (nl == std::string_view::npos) {
        atLineStart_ = false;
        break;
      }
      if (colourOpen_) {
        text += kReset;
        colourOpen_ = false;
      }
      text += '\n';
      atLineStart_ = true;
      at = nl + 1;
    }
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Kept up to date without colour too, because drawLocked relies on it. The early return above
    // guarantees that data is not empty here.
    atLineStart_ = data.back() == '\n';
  }
  out_.flush();
  return Ok();
}

Status Console::Flush() {
  std::lock_guard lock(mu_);
  out_.flush();
  return Ok();
}

void Console::JobStarted(int stage, int job, const std::string& name) {
  std::lock_guard lock(mu_);
  // Starting the same job again replaces its entry, which clears the step and restarts the clock.
  running_[{stage, job}] = Running{name, "", std::chrono::steady_clock::now()};
}

void Console::StepStarted(int stage, int job, const std::string& step) {
  std::lock_guard lock(mu_);
  auto it = running_.find({stage, job});
  // A step reported for a job not in the table is ignored, so a late report cannot bring an ended
  // job back.
  if (it != running_.end()) it->second.step = step;
}

void Console::JobEnded(int stage, int job) {
  std::lock_guard lock(mu_);
  running_.erase({stage, job});
}

void Console::StageEnded(int stage) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [&](const auto& entry) { return entry.first.first == stage; });
}

void Console::StopStatus() {
  // The join must come before the lock: the ticker needs mu_ to come back from its wait, so
  // joining while holding it would deadlock. A second call, such as the destructor's, finds
  // nothing to join and only erases.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  std::lock_guard lock(mu_);
  eraseLocked();
}

void Console::tick(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    drawLocked();
    // The wait releases mu_, letting writers and progress reports in between redraws. The
    // condition is always false, so only the timeout or a stop request ends the wait, and a stop
    // does not have to sit out the 100 ms.
    wake_.wait_for(lock, stop, kRedrawEvery, [] { return false; });
  }
}

void Console::eraseLocked() {
  // With no row on the screen nothing is written, so standard error stays untouched when the
  // status line is off.
  if (!shown_) return;
  std::cerr << "\r\x1b[K" << std::flush;
  shown_ = false;
}

void Console::drawLocked() {
  // Drawn only below a finished line: a half-written line of output stays as it is.
  if (running_.empty() || !atLineStart_) {
    eraseLocked();
    return;
  }
  std::string text = statusText(terminalWidth());
  std::cerr << "\r\x1b[K" << text << std::flush;
  shown_ = true;
}

// Builds text such as "Running: build > compile (...), lint (...)", in order of stage and then job
// index, and cuts it to the width. The caller must hold mu_, since this reads running_.
std::string Console::statusText(size_t width) const {
  const auto now = std::chrono::steady_clock::now();
  std::string text = "Running:";
  bool first = true;
  for (const auto& [key, r] : running_) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - r.since);
    text += first ? " " : ", ";
    first = false;
    text += r.job;
    if (!r.step.empty()) text += " > " + r.step;
    text += " (" + FormatDuration(secs) + ")";
  }
  // One terminal row: the cursor must stay on the line that the next erase clears. Names come
  // from the pipeline file, so control characters are dropped rather than sent to the terminal.
  std::string clean;
  size_t cols = 0;
  // One column is left free so the cursor does not wrap to the next row: a width of 80 allows 79
  // characters. Widths of 0 and 1 both give 1, which avoids an underflow.
  const size_t limit = width > 1 ? width - 1 : 1;
  for (size_t i = 0; i < text.size() && cols < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    clean += static_cast<char>(c);
    if ((c & 0xC0) != 0x80) ++cols;  // count characters, not UTF-8 continuation bytes
  }
  // Do not leave a character cut in half at the edge.
  while (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0xC0) == 0xC0) clean.pop_back();
  return clean;
}

// The casts find out which optional interfaces the inner observer has; a missing one leaves a null
// pointer that the methods below check. Only the step interface is required.
ProgressObserver::ProgressObserver(engine::StepObserver& inner, Console& console,
                                   const pipeline::Pipeline& p)
    : step_(inner),
      stage_(dynamic_cast<engine::StageObserver*>(&inner)),
      job_(dynamic_cast<engine::JobObserver*>(&inner)),
      skip_(dynamic_cast<engine::JobSkipObserver*>(&inner)),
      stageSkip_(dynamic_cast<engine::StageSkipObserver*>(&inner)),
      output_(dynamic_cast<engine::StepOutputObserver*>(&inner)),
      downloader_(dynamic_cast<engine::ArtifactDownloader*>(&inner)),
      console_(console),
      p_(p) {}

Status ProgressObserver::StepFinished(int stage, int job, int step, Time finishedAt,
                                      const engine::MaybeError& err, const engine::Details& details) {
  return step_.StepFinished(stage, job, step, finishedAt, err, details);
}

Status ProgressObserver::StepStarted(int stage, int job, int step, Time startedAt) {
  const auto& steps = p_.Stages[static_cast<size_t>(stage)].Jobs[static_cast<size_t>(job)].Steps;
  // An index outside the list only skips the console update; the report is still forwarded. The
  // stage and job indexes are not checked, so they must belong to this pipeline.
  if (step >= 0 && static_cast<size_t>(step) < steps.size()) {
    console_.StepStarted(stage, job, steps[static_cast<size_t>(step)].Name);
  }
  return step_.StepStarted(stage, job, step, startedAt);
}

Status ProgressObserver::StageFinished(int stage, Time finishedAt, const engine::MaybeError& err) {
  // The console is updated first, so the stage's jobs leave the status row even if the inner
  // observer returns an error.
  console_.StageEnded(stage);
  return stage_ != nullptr ? stage_->StageFinished(stage, finishedAt, err) : Ok();
}

Status ProgressObserver::StageStarted(int stage, Time startedAt) {
  return stage_ != nullptr ? stage_->StageStarted(stage, startedAt) : Ok();
}

Status ProgressObserver::JobFinished(int stage, int job, Time finishedAt, const engine::MaybeError& err) {
  console_.JobEnded(stage, job);
  return job_ != nullptr ? job_->JobFinished(stage, job, finishedAt, err) : Ok();
}

Status ProgressObserver::JobStarted(int stage, int job, Time startedAt) {
  console_.JobStarted(stage, job, p_.Stages[static_cast<size_t>(stage)].Jobs[static_cast<size_t>(job)].Name);
  return job_ != nullptr ? job_->JobStarted(stage, job, startedAt) : Ok();
}

Status ProgressObserver::JobSkipped(int stage, int job, Time at, const std::string& reason) {
  return skip_ != nullptr ? skip_->JobSkipped(stage, job, at, reason) : Ok();
}

Status ProgressObserver::StageSkipped(int stage, Time at, const std::string& reason) {
  return stageSkip_ != nullptr ? stageSkip_->StageSkipped(stage, at, reason) : Ok();
}

Result<std::unique_ptr<logs::WriteCloser>> ProgressObserver::StepOutputWriter(int stage, int job, int step) {
  // Without the interface the result is a success holding a null writer, so callers must test the
  // pointer as well as the result.
  if (output_ == nullptr) return std::unique_ptr<logs::WriteCloser>();
  return output_->StepOutputWriter(stage, job, step);
}

Result<std::vector<engine::ArtifactDownload>> ProgressObserver::DownloadArtifacts(
    int stage, int job, int step, const pipeline::DownloadArtifacts& settings,
    const std::string& targetDir) {
  // Unlike the reports above, this cannot answer Ok when the interface is missing, because the
  // caller expects a list of downloads.
  if (downloader_ == nullptr) return Fail("artifact downloads are not available in this run");
  return downloader_->DownloadArtifacts(stage, job, step, settings, targetDir);
}

}  // namespace vrk::cli
