// Steps with `run`: the command runs natively under the step's shell with exactly the step's
// environment, its output passes the masking writer, and its key=value outputs come back through
// the file named by VRK_OUTPUT.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "base/text.h"
#include "engine/job.h"
#include "engine/process.h"
#include "engine/shell.h"
#include "logs/stream_writer.h"
#include "pipeline/params.h"
#include "pipeline/substitute.h"

namespace vrk::engine {

namespace {

// Closes and removes the outputs file on every way out of an attempt.
class OutputFileGuard {
 public:
  explicit OutputFileGuard(OutputFile file) : file_(std::move(file)) {}
  ~OutputFileGuard() {
    ::close(file_.fd);
    ::unlink(file_.path.c_str());
  }
  OutputFileGuard(const OutputFileGuard&) = delete;
  OutputFileGuard& operator=(const OutputFileGuard&) = delete;

 private:
  OutputFile file_;
};

// Watches the step's outputs file while the command runs: once the step has written a sensitive
// output, whatever it prints afterwards (its own echo of the value included) is masked, and the
// value is a secret of the whole run from then on. The file is looked at again only when its size
// or modification time has changed since the last look.
class SensitiveOutputWatch final : public logs::Writer {
 public:
  SensitiveOutputWatch(logs::StreamWriter& masking, std::string path, logs::RunSecrets& secrets)
      : masking_(masking), path_(std::move(path)), secrets_(secrets) {}

  Status Write(std::string_view data) override {
    check();
    return masking_.Write(data);
  }
  Status Flush() override {
    check();
    return masking_.Flush();
  }

 private:
  void check() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
        st.st_mtim.tv_nsec == mtime_.tv_nsec) {
      return;
    }
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    auto parsed = parseOutputFile(path_);
    if (!parsed || !*parsed) return;  // the step's end reports a bad file
    std::vector<std::string> fresh;
    for (const auto& [key, value] : **parsed) {
      if (pipeline::IsSensitiveName(key) && !value.empty() && known_.insert(value).second) {
        fresh.push_back(value);
      }
    }
    if (fresh.empty()) return;
    masking_.AddSecrets(fresh);
    secrets_.Add(fresh);
  }

  logs::StreamWriter& masking_;
  std::string path_;
  logs::RunSecrets& secrets_;
  off_t size_ = 0;
  timespec mtime_{};
  std::set<std::string> known_;
};

// How long a killed command gets to be reported ended before the tree is killed once more.
constexpr auto kKilledWait = std::chrono::seconds(2);

}  // namespace

AttemptResult JobRunner::runCommandStep(const pipeline::Step& step) {
  auto command = pipeline::SubstituteAllForJob(*pipeline, step.Run, env, outputs, *job);
  if (!command) return AttemptResult{std::nullopt, command.error()};
  auto file = createOutputFile(tempDir);
  if (!file) return AttemptResult{std::nullopt, file.error()};
  const std::string path = file->path;
  OutputFileGuard guard(std::move(*file));
  env["VRK_OUTPUT"] = path;

  MaybeError commandErr = runShell(*command, step.Timeout, path);

  Details details;
  auto parsed = parseOutputFile(path);
  if (parsed && *parsed && !(*parsed)->empty()) {
    std::string text;
    std::vector<std::string> sensitive;
    for (const auto& [key, value] : **parsed) {  // std::map: ascending byte order of the key
      if (!text.empty()) text += "\n";
      text += key + "=" + value;
      if (pipeline::IsSensitiveName(key)) sensitive.push_back(value);
    }
    // A sensitive output is a secret of the whole run from the moment it is read: in this step's
    // record entry already, and in every job after.
    secrets->Add(sensitive);
    details["outputs"] = text;
  }
  if (!parsed) return AttemptResult{details, parsed.error()};
  return AttemptResult{details, commandErr};
}

MaybeError JobRunner::runShell(const std::string& command, const std::string& timeout,
                               const std::string& outputsPath) {
  auto program = shellCommand(command, shell);
  if (!program) return program.error();

  vrk::Context runCtx = ctx != nullptr ? *ctx : vrk::Context();
  if (!timeout.empty()) {
    // Validation has checked the text; each attempt gets a deadline of its own.
    if (auto d = ParseDuration(timeout)) runCtx = runCtx.WithTimeout(*d);
  }
  if (auto err = runCtx.Err()) return err;

  std::unique_ptr<logs::StreamWriter> masking = logs::NewStreamWriter(*writer, sensitiveValues(), /*keepColour=*/true);
  ProcessOptions opts;
  opts.program = program->program;
  opts.args = program->args;
  opts.dir = stepDir.empty() ? workDir : stepDir;
  opts.env.reserve(env.size());
  for (const auto& [name, value] : env) opts.env.push_back(name + "=" + value);
  std::optional<SensitiveOutputWatch> watch;
  if (!outputsPath.empty()) watch.emplace(*masking, outputsPath, *secrets);
  opts.output = watch ? static_cast<logs::Writer*>(&*watch) : masking.get();
  if (!supervisor) {
    auto started = Supervisor::Start();
    if (!started) return started.error();
    supervisor = std::move(*started);
  }
  opts.supervisor = supervisor;

  auto child = ChildProcess::Start(opts);
  if (!child) return child.error();
  ChildProcess& proc = **child;

  if (std::optional<Status> ended = proc.Wait(runCtx)) {
    proc.Finish();
    (void)masking->Flush();
    if (!*ended) return ended->error();
    return std::nullopt;
  }
  killProcessTree(&proc);
  if (!proc.WaitFor(kKilledWait)) killProcessTree(&proc);
  proc.Finish();
  (void)masking->Flush();
  return runCtx.Err().value_or(Error::Canceled());
}

}  // namespace vrk::engine
