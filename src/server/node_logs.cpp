/*
 * Turns a build record into small text files, one per stage, job and step, and finds them again by
 * node id. AssignNodeLogs must run first, since the other functions take the references it puts
 * into the record; InitializeNodeLogFiles then creates the files, NodeLogWriter fills them while
 * the run goes on, and WriteNodeLogFiles settles them afterwards. References go through
 * ResolvePipelineLogPath before a file is opened, which keeps them below the data root. Headers
 * and empty files are written in place, summaries through a temporary file and a rename, and step
 * output is appended.
 */
#include "server/node_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "logs/sanitize.h"
#include "logs/writer.h"
#include "recorder/rerun.h"
#include "store/ids.h"

namespace vrk::server {

namespace {

// Closes the text of a skipped stage, job or step. A job taken over by a rerun gives its own
// reason instead.
constexpr char kSkippedResult[] = "Result: Condition was not met.\n";
// Closes the summary of any stage or job that is not skipped, whatever its status: it speaks of
// the condition, not of the outcome, so a failed job has it too.
constexpr char kMetResult[] = "Result: Condition was met.\n";

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Wall clock time, because the times file holds Unix times; it can step back when the system clock
// is set.
int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes the descriptor and removes the temporary file unless it was renamed into place.
struct TempFile {
  // -1 means there is nothing to close. WriteManagedLog puts it back to -1 before closing the
  // descriptor itself.
  int fd = -1;
  // Stays empty until the file exists, so a failed creation leaves nothing to unlink.
  std::string path;
  // Set only after the rename has succeeded; until then every early return removes the file.
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Loops because write may take fewer bytes than it is given: of 10 bytes with 4 taken, the next
// round offers the last 6. An empty text succeeds without a write. `path` serves only the error
// message.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written; the same data is offered again.
      if (errno == EINTR) continue;
      return Fail("write " + path + ": " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Starts a node's file in place: created, or emptied, and given `text`. Used where nothing else
// can be reading a meaningful text yet (the empty files of a new run, a step's header before its
// output), where a replacement through a temporary file would add a file creation and a rename
// to every step.
Status startInPlace(std::string_view ref, std::string_view text, const PipelineRuntimePaths& paths) {
  auto target = ResolvePipelineLogPath(ref, paths);
  if (!target) return std::unexpected(target.error());
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The folder is made only after an open has failed for want of it, so the usual start of a step
  // costs one open. If the second open fails too, the check below reports it.
  if (fd < 0 && errno == ENOENT) {
    if (Status made = MakeDirs(DirName(*target)); !made) return made;
    fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) return Fail("open " + *target + ": " + ErrnoText(errno));
  Status w = writeAll(fd, logs::Sanitize(text), *target);
  // The descriptor is closed whether or not the write worked, but a write error is the one
  // returned, as it came first and says more.
  if (::close(fd) != 0 && w) return Fail("close " + *target + ": " + ErrnoText(errno));
  return w;
}

// Appends what a step writes to its file as it comes, so a long step output never piles up in
// memory. The engine hands it text that is already cleaned and masked. Beside the log, the times
// file notes when each line began to arrive (see NodeLogTimesPath).
class StepOutputFile final : public logs::WriteCloser {
 public:
  // `size` is the length of the log when it was opened, so the offsets noted count from the start
  // of the file, header and earlier attempts included.
  StepOutputFile(int fd, std::string path, int timesFd, uint64_t size)
      : file_(fd, path, true, true),
        times_(timesFd, path + kTimesSuffix, true, false),
        offset_(size) {}
  // Notes the line starts found in this chunk, then passes the chunk on. With offset_ 100 at a
  // line start, "ab\ncd\n" notes offsets 100 and 103 with one shared time and leaves offset_ at
  // 106.
  Status Write(std::string_view data) override {
    // Needed before data.back() below, which has no meaning for an empty chunk.
    if (data.empty()) return Ok();
    const int64_t ms = nowUnixMillis();
    std::string entries;
    // A chunk that continues a line begun by an earlier one adds no entry for that line; it was
    // noted when its first byte came.
    if (atLineStart_) entries += fmt::format("{} {}\n", offset_, ms);
    // A line feed that is the last byte of the chunk gives no entry: the line after it has no byte
    // yet, and the next Write notes it with its own time.
    for (size_t i = data.find('\n'); i != std::string_view::npos && i + 1 < data.size();
         i = data.find('\n', i + 1)) {
      entries += fmt::format("{} {}\n", offset_ + i + 1, ms);
    }
    // Must follow the check of atLineStart_ above, which needs the state left by the previous
    // chunk.
    atLineStart_ = data.back() == '\n';
    // The times are a help for reading; failing to note them never fails the step.
    if (!entries.empty() && timesOk_) timesOk_ = static_cast<bool>(times_.Write(entries));
    offset_ += data.size();
    return file_.Write(data);
  }
  Status Sync() override { return file_.Sync(); }
  Status Close() override {
    // A second Close returns Ok without touching the writers again. The first one reports only the
    // log's result, not that of the times file.
    if (closed_) return Ok();
    closed_ = true;
    (void)times_.Close();
    return file_.Close();
  }

 private:
  logs::FdWriter file_;
  logs::FdWriter times_;
  // Where the next byte falls in the log: the size at opening plus all bytes given to Write since.
  uint64_t offset_;
  // Carried from one call to the next, because a chunk may end in the middle of a line.
  bool atLineStart_ = true;
  // Cleared by the first failed note; from then on no more are tried, while the log itself goes
  // on.
  bool timesOk_ = true;
  bool closed_ = false;
};

// Keeps its own PipelineRuntimePaths and no other state: each call takes what it writes from the
// build it is given. Indexes are read with at(), so one out of range throws std::out_of_range
// instead of reading past the list.
class NodeLogWriter final : public recorder::NodeLogSink {
 public:
  explicit NodeLogWriter(PipelineRuntimePaths paths) : paths_(std::move(paths)) {}

  // Writes the whole summary anew from the record as it stands, so calls may repeat and nothing
  // depends on the text already in the file.
  Status StageChanged(const store::Build& build, int stage) override {
    const store::BuildStage& s = build.Stages.at(static_cast<size_t>(stage));
    return WriteManagedLog(s.LogFile, StageNodeLog(s), paths_, /*sync=*/false);
  }
  Status JobChanged(const store::Build& build, int stage, int job) override {
    const store::BuildJob& j =
        build.Stages.at(static_cast<size_t>(stage)).Jobs.at(static_cast<size_t>(job));
    return WriteManagedLog(j.LogFile, JobNodeLog(j), paths_, /*sync=*/false);
  }
  Status StepStarted(const store::Build& build, int stage, int job, int step) override {
    const store::BuildStep& k = build.Stages.at(static_cast<size_t>(stage))
                                    .Jobs.at(static_cast<size_t>(job))
                                    .Steps.at(static_cast<size_t>(step));
    // A step starts its log afresh, and with it the notes of when its lines came.
    if (auto path = ResolvePipelineLogPath(k.LogFile, paths_)) {
      ::unlink((*path + kTimesSuffix).c_str());
    }
    // The truncation drops the text of an earlier attempt, and the offsets in a times file left
    // from it would point into text that is gone; that is why it is unlinked first. The header
    // ends in a blank line, so output starts on a line of its own.
    return startInPlace(k.LogFile,
                        fmt::format("Starting step: {}\nWorking directory: {}\nShell: {}\n\n",
                                    k.Name, k.WorkingDir, k.Shell),
                        paths_);
  }
  Result<std::unique_ptr<logs::WriteCloser>> OpenStepOutput(const store::BuildStep& step) override {
    auto path = ResolvePipelineLogPath(step.LogFile, paths_);
    if (!path) return std::unexpected(path.error());
    // Opened for appending and without O_TRUNC, so the header written by StepStarted stays above
    // the output.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + *path + ": " + ErrnoText(errno));
    struct stat st{};
    // Taken before any output is written. Should fstat fail, the offsets count from 0.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A retried step appends to its log; its times file goes on beside it.
    int timesFd = ::open((*path + kTimesSuffix).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                         0644);
    return std::unique_ptr<logs::WriteCloser>(new StepOutputFile(fd, *path, timesFd, size));
  }

 private:
  PipelineRuntimePaths paths_;
};

// The end markers of the section of names[from]: the marker of every later name.
std::vector<std::string> laterMarkers(std::string_view prefix, const std::vector<std::string>& names,
                                      size_t from) {
  std::vector<std::string> ends;
  // For the names build, test, deploy with `from` 0 this gives the markers of test and deploy. For
  // the last name the list is empty, and its section then runs to the end of the text.
  for (size_t i = from + 1; i < names.size(); ++i) ends.push_back(std::string(prefix) + names[i]);
  return ends;
}

// "Step" gives "Step skipped", then the line saying the condition was not met.
std::string skippedText(std::string_view what) {
  return std::string(what) + " skipped\n" + kSkippedResult;
}

}  // namespace

std::string NodeLogReference(std::string_view buildID, std::string_view nodeID) {
  return fmt::format("logs/nodes/{}/{}.log", buildID, nodeID);
}

void AssignNodeLogs(store::Build& b) {
  // InitializeNodeLogFiles compares the node references with this value, so it has to be filled
  // before that check.
  if (b.FullLogFile.empty()) b.FullLogFile = b.LogFile;
  // Version 1 is what lets WriteNodeLogFiles keep a step file that already has text. Any other
  // version already in the record stays.
  if (b.NodeLogsVersion == 0) b.NodeLogsVersion = 1;
  for (size_t s = 0; s < b.Stages.size(); ++s) {
    store::BuildStage& stage = b.Stages[s];
    // The index is padded to three digits: index 7 gives "stage-007", and 1000 simply takes four.
    // Ids of jobs and steps are built on the id of their parent, so the parent's has to be settled
    // first.
    if (stage.ID.empty()) stage.ID = fmt::format("stage-{:03}", s);
    stage.Type = "stage";
    // Unlike the id, the reference is replaced even when one is set, so that it follows the id.
    // BuildID must therefore be filled before this function is called.
    stage.LogFile = NodeLogReference(b.BuildID, stage.ID);
    for (size_t j = 0; j < stage.Jobs.size(); ++j) {
      store::BuildJob& job = stage.Jobs[j];
      if (job.ID.empty()) job.ID = fmt::format("{}-job-{:03}", stage.ID, j);
      job.ParentID = stage.ID;
      job.Type = "job";
      job.LogFile = NodeLogReference(b.BuildID, job.ID);
      for (size_t k = 0; k < job.Steps.size(); ++k) {
        store::BuildStep& step = job.Steps[k];
        if (step.ID.empty()) step.ID = fmt::format("{}-step-{:03}", job.ID, k);
        step.ParentID = job.ID;
        step.Type = "step";
        step.LogFile = NodeLogReference(b.BuildID, step.ID);
        // A reason already recorded is kept, and a step without a "condition" detail stays without
        // a reason.
        if (step.Status == store::StatusSkipped && step.SkippedReason.empty()) {
          auto cond = step.Details.find("condition");
          if (cond != step.Details.end()) step.SkippedReason = cond->second;
        }
      }
    }
  }
}

Status InitializeNodeLogFiles(const PipelineRuntimePaths& paths, const store::Build& b) {
  std::vector<std::string> refs;
  for (const store::BuildStage& stage : b.Stages) {
    refs.push_back(stage.LogFile);
    for (const store::BuildJob& job : stage.Jobs) {
      refs.push_back(job.LogFile);
      for (const store::BuildStep& step : job.Steps) refs.push_back(step.LogFile);
    }
  }
  std::set<std::string> seen;
  for (const std::string& ref : refs) {
    // Two nodes with one file would overwrite each other, and a node naming the run log would have
    // startInPlace empty it. A repeat shows when insert finds the reference already in the set.
    if (ref.empty() || ref == b.FullLogFile || !seen.insert(ref).second) {
      return Fail("invalid duplicate node log path " + Quote(ref));
    }
  }
  for (const std::string& ref : refs) {
    // Stops at the first failure; files created before it stay.
    if (Status w = startInPlace(ref, "", paths); !w) return w;
  }
  return Ok();
}

// Errors end in two ways. A run log that cannot be resolved or read ends the work at once, while a
// failed write of one node's file goes to `note` and the loop moves on to the next node.
Status WriteNodeLogFiles(const PipelineRuntimePaths& paths, const store::Build& b) {
  // The run log is read only when some step needs a text from it: most finished runs have every
  // step's own file already, and the run log may be far larger than anything worth holding.
  auto runLogPath = ResolvePipelineLogPath(b.LogFile, paths);
  if (!runLogPath) return std::unexpected(runLogPath.error());
  std::optional<std::string> runLog;
  // Reads the file on the first call and keeps the text, so that further steps share one read.
  auto readRunLog = [&]() -> Status {
    if (runLog) return Ok();
    auto text = ReadFile(*runLogPath);
    if (!text) return std::unexpected(text.error());
    runLog = std::move(*text);
    return Ok();
  };
  // Reading now brings out the error for a run log that is not there before any node file has been
  // changed.
  if (!IsRegularFile(*runLogPath)) {
    if (Status r = readRunLog(); !r) return r;
  }

  std::optional<Error> first;
  auto note = [&](Status s) {
    if (!s && !first) first = s.error();
  };
  std::vector<std::string> stageNames;
  // All names are gathered before the loop, because the end of one section is found by the names
  // of the later ones.
  for (const auto& s : b.Stages) stageNames.push_back(s.Name);
  for (size_t si = 0; si < b.Stages.size(); ++si) {
    const store::BuildStage& stage = b.Stages[si];
    note(WriteManagedLog(stage.LogFile, StageNodeLog(stage), paths));
    std::vector<std::string> jobNames;
    for (const auto& j : stage.Jobs) jobNames.push_back(j.Name);
    for (size_t ji = 0; ji < stage.Jobs.size(); ++ji) {
      const store::BuildJob& job = stage.Jobs[ji];
      note(WriteManagedLog(job.LogFile, JobNodeLog(job), paths));
      std::vector<std::string> stepNames;
      for (const auto& k : job.Steps) stepNames.push_back(k.Name);
      for (size_t ki = 0; ki < job.Steps.size(); ++ki) {
        const store::BuildStep& step = job.Steps[ki];
        // A skipped step ran nothing. The engine announces a step before it decides its
        // condition, so a step skipped on its condition has a header in its file but no output;
        // the skipped text says more than that header.
        if (step.Status == store::StatusSkipped) {
          note(WriteManagedLog(step.LogFile, skippedText("Step"), paths));
          continue;
        }
        // In a version 1 record a step file with any text in it was filled during the run and is
        // kept as it is. An empty or absent file, or a path that does not resolve, goes on to the
        // run log.
        if (b.NodeLogsVersion == 1) {
          auto path = ResolvePipelineLogPath(step.LogFile, paths);
          struct stat st {};
          if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            continue;
          }
        }
        if (Status r = readRunLog(); !r) return r;
        // Narrows in three moves, stage, then job, then step, so that equal step names in
        // different jobs are kept apart. A header that is not found gives an empty section, the
        // sections inside it are then empty too, and the step's file gets a single line feed.
        const std::string stageSection =
            ExtractBetween(*runLog, "== Stage: " + stage.Name, laterMarkers("== Stage: ", stageNames, si));
        const std::string jobSection =
            ExtractBetween(stageSection, "-- Job: " + job.Name, laterMarkers("-- Job: ", jobNames, ji));
        const std::string stepSection =
            ExtractBetween(jobSection, "> Step: " + step.Name, laterMarkers("> Step: ", stepNames, ki));
        note(WriteManagedLog(step.LogFile,
                             NormalizeNodeLog(stepSection, "step", step.Name, step.WorkingDir,
                                              step.SkippedReason),
                             paths));
      }
    }
  }
  if (first) return std::unexpected(*first);
  return Ok();
}

std::string StageNodeLog(const store::BuildStage& stage) {
  if (stage.Status == store::StatusSkipped) return skippedText("Stage");
  std::string out = "Stage name: " + stage.Name + "\n\nJobs:\n";
  for (size_t j = 0; j < stage.Jobs.size(); ++j) {
    // A blank line between two jobs, none before the first.
    if (j > 0) out += '\n';
    out += "- " + stage.Jobs[j].Name + "\n  Steps:\n";
    for (const auto& step : stage.Jobs[j].Steps) out += "  - " + step.Name + '\n';
  }
  out += "\nStage status: " + stage.Status + '\n';
  out += "Start time: " + FormatNodeTime(stage.StartedAt) + '\n';
  // A stage still running has no finish time, so its summary leaves the line out until a later
  // rewrite.
  if (stage.FinishedAt) out += "Finish time: " + FormatNodeTime(stage.FinishedAt) + '\n';
  out += kMetResult;
  return out;
}

std::string JobNodeLog(const store::BuildJob& job) {
  if (job.Status == store::StatusSkipped) {
    // A job a rerun took over from an earlier build says so; "condition" would be wrong for it.
    if (recorder::TakenOver(job)) return "Job skipped\nResult: " + job.SkipReason + "\n";
    return skippedText("Job");
  }
  std::string out = "Job name: " + job.Name + "\n\nSteps:\n";
  for (const auto& step : job.Steps) out += "- " + step.Name + '\n';
  out += "\nJob status: " + job.Status + '\n';
  out += kMetResult;
  return out;
}

// 02:05:02 UTC on 8 March 2025 with an offset of -18000 seconds becomes 21:05:02 on 7 March,
// written "3/7/2025, 9:05:02 PM".
std::string FormatNodeTimeIn(std::optional<Time> t, std::chrono::seconds utcOffset) {
  if (!t) return "";
  using namespace std::chrono;
  const auto local = floor<seconds>(*t) + utcOffset;
  // floor rounds down also before 1970, so the rest of the day is not negative: one second before
  // the epoch is 23:59:59 on 12/31/1969.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  long hour = hms.hours().count();
  // Must be chosen before the hour is reduced, since 9 and 21 both become 9.
  const char* half = hour < 12 ? "AM" : "PM";
  hour %= 12;
  // Hours 0 and 12 both reduce to 0 and are shown as 12: midnight is 12 AM, noon 12 PM.
  if (hour == 0) hour = 12;
  return fmt::format("{}/{}/{}, {}:{:02}:{:02} {}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), hour,
                     hms.minutes().count(), hms.seconds().count(), half);
}

std::string FormatNodeTime(std::optional<Time> t) {
  if (!t) return "";
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  std::tm tm{};
  long offset = 0;
  // tm_gmtoff is the offset in force at that moment, so a summer date keeps summer time even when
  // read in winter. If the conversion fails, the time is shown in UTC.
  if (::localtime_r(&secs, &tm) != nullptr) offset = tm.tm_gmtoff;
  return FormatNodeTimeIn(t, std::chrono::seconds(offset));
}

std::string NormalizeNodeLog(std::string_view excerpt, std::string_view /*kind*/,
                             std::string_view name, std::string_view /*workingDir*/,
                             std::string_view /*reason*/) {
  std::string text(TrimSpace(excerpt));
  // Changes the first match only, so a later copy of a header in the step's own output stays as
  // printed.
  auto replaceFirst = [&](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  const std::string n(name);
  replaceFirst("== Stage: " + n + " ==", "Starting stage: " + n);
  replaceFirst("-- Job: " + n + " --", "Starting job: " + n);
  // With the name "lint", "> Step: lint\nok" becomes "Starting step: lint\nok\n". The step header
  // has no closing marks to match, unlike those of stage and job.
  replaceFirst("> Step: " + n, "Starting step: " + n);
  return std::string(TrimSpace(text)) + '\n';
}

std::string ExtractBetween(std::string_view text, std::string_view start,
                           const std::vector<std::string>& ends) {
  const size_t from = text.find(start);
  if (from == std::string_view::npos) return "";
  size_t to = text.size();
  for (const std::string& end : ends) {
    // An empty marker would match right after `start` and cut the section down to the start marker
    // alone.
    if (end.empty()) continue;
    // The search begins behind `start`, so the start marker cannot end its own section.
    size_t at = text.find(end, from + start.size());
    // The nearest match wins, whatever the order of `ends`.
    if (at != std::string_view::npos && at < to) to = at;
  }
  return std::string(TrimSpace(text.substr(from, to - from)));
}

std::string FirstNonEmptyString(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    // Text of white space alone counts as blank; the text chosen is returned untrimmed.
    if (!isBlank(t)) return t;
  }
  return "not recorded";
}

NodeLogLookup LogReferenceForNode(const store::Build& b, std::string_view nodeID) {
  NodeLogLookup r;
  if (nodeID.empty() || nodeID == "full-run") {
    // The recorded reference comes first, then the older-style path field, then a name made from
    // the build id. Found is set for each of them; whether the file exists is not looked at here.
    r.LogFile = !b.LogFile.empty()       ? b.LogFile
                : !b.LogFilePath.empty() ? b.LogFilePath
                                         : "logs/" + b.BuildID + ".log";
    r.Type = "run";
    r.Name = "Full run log";
    r.Status = b.Status;
    r.Found = true;
    return r;
  }
  // Only ids of the shape the record's nodes are given are looked for.
  if (!store::HasIDShape(store::IDShape::Node, nodeID)) return r;
  // Fills the result declared above. Name and status are given even for a node without a
  // reference, but Found is then false.
  auto hit = [&](const std::string& ref, const char* type, const std::string& name,
                 const std::string& status, int64_t ms) {
    r.LogFile = ref;
    r.Type = type;
    r.Name = name;
    r.Status = status;
    r.DurationMs = ms;
    r.Found = !ref.empty();
    return r;
  };
  for (const auto& stage : b.Stages) {
    if (stage.ID == nodeID) {
      return hit(stage.LogFile, "stage", stage.Name, stage.Status, stage.DurationMs);
    }
    for (const auto& job : stage.Jobs) {
      if (job.ID == nodeID) return hit(job.LogFile, "job", job.Name, job.Status, job.DurationMs);
      for (const auto& step : job.Steps) {
        if (step.ID == nodeID) {
          return hit(step.LogFile, "step", step.Name, step.Status, step.DurationMs);
        }
      }
    }
  }
  return r;
}

Status WriteManagedLog(std::string_view ref, std::string_view text,
                       const PipelineRuntimePaths& paths, bool sync) {
  auto target = ResolvePipelineLogPath(ref, paths);
  if (!target) return std::unexpected(target.error());
  const std::string dir = DirName(*target);
  if (Status made = MakeDirs(dir); !made) return made;
  TempFile tmp;
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string pattern = JoinPath(dir, ".node-log-XXXXXX");
  // mkostemp writes the chosen name into `pattern`, so tmp.path is set only after it has
  // succeeded.
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (tmp.fd < 0) return Fail("create temporary file in " + dir + ": " + ErrnoText(errno));
  tmp.path = pattern;
  if (Status w = writeAll(tmp.fd, logs::Sanitize(text), tmp.path); !w) return w;
  // mkstemp makes the file private; a node log is as readable as the run log beside it.
  if (::fchmod(tmp.fd, 0644) != 0) return Fail("chmod " + tmp.path + ": " + ErrnoText(errno));
  if (sync && ::fsync(tmp.fd) != 0) return Fail("sync " + tmp.path + ": " + ErrnoText(errno));
  const int fd = tmp.fd;
  // close gives up the descriptor number even when it reports an error, so TempFile must not close
  // it again: another thread may hold that number by then.
  tmp.fd = -1;
  if (::close(fd) != 0) return Fail("close " + tmp.path + ": " + ErrnoText(errno));
  if (::rename(tmp.path.c_str(), target->c_str()) != 0) {
    return Fail("rename " + tmp.path + " " + *target + ": " + ErrnoText(errno));
  }
  // After the rename the temporary name is gone, and there is nothing left to remove.
  tmp.keep = true;
  return Ok();
}

std::shared_ptr<recorder::NodeLogSink> NewNodeLogWriter(PipelineRuntimePaths paths) {
  return std::make_shared<NodeLogWriter>(std::move(paths));
}

}  // namespace vrk::server
