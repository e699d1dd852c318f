#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>

#include "base/fs.h"
#include "engine/shell.h"
#include "engine/supervisor_protocol.h"

namespace vrk::engine {

namespace {

using supervisor::Record;

// How long Finish lets a command's tree end on its own before searching the process table.
constexpr auto kSettleLimit = std::chrono::milliseconds(20);
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kReapLimit = std::chrono::seconds(2);

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

Status exitResult(int status, bool lost) {
  if (lost) return Fail("process supervisor ended unexpectedly");
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Ok();
    return Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = ::sigdescr_np(sig);
    std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
    return Fail("signal: " + text);
  }
  return Fail("exit status unknown (" + std::to_string(status) + ")");
}

std::string startError(const Record& r, const std::string& path, const std::string& dir) {
  if (r.kind == supervisor::kFailChdir) return "chdir " + dir + ": " + ErrnoText(r.value);
  return "fork/exec " + path + ": " + ErrnoText(r.value);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& opts) {
  std::string path = opts.program;
  if (path.find('/') == std::string::npos) {
    const char* pathEnv = std::getenv("PATH");
    std::optional<std::string> found = lookPath(path, pathEnv != nullptr ? pathEnv : "");
    if (!found) return Fail("exec: " + Quote(opts.program) + ": executable file not found in $PATH");
    path = *found;
  }

  // The caller's supervisor when it is free; otherwise one for this command alone (the
  // previous command's tree may still be ending).
  std::shared_ptr<Supervisor> sup = opts.supervisor;
  if (!sup || sup->Busy()) {
    auto own = Supervisor::Start();
    if (!own) return Fail("fork/exec " + path + ": " + own.error().message());
    sup = std::move(*own);
  }

  int outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outP[0], outP[1], errP[0], errP[1]}) closeQuietly(fd);
  };
  int wake = -1;
  // Only this side of the output pipe is non-blocking: the command writes as it always does.
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0 ||
      ::fcntl(outP[0], F_SETFL, O_NONBLOCK) != 0 ||
      (wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    int err = errno;
    closeAll();
    closeQuietly(wake);
    return Fail("start " + path + ": " + ErrnoText(err));
  }

  CommandRequest req;
  req.path = path;
  req.argv.reserve(opts.args.size() + 1);
  req.argv.push_back(opts.program);
  req.argv.insert(req.argv.end(), opts.args.begin(), opts.args.end());
  req.env = opts.env;
  req.dir = opts.dir;
  auto st = std::make_shared<CommandState>();
  std::optional<Error> launched = sup->Launch(req, outP[1], errP[1], st);
  // The supervisor holds its own copies now; ours must go so the pipes close when the command's
  // side does.
  ::close(outP[1]);
  ::close(errP[1]);
  outP[1] = errP[1] = -1;
  if (launched) {
    closeAll();
    ::close(wake);
    return Fail("fork/exec " + path + ": " + launched->message());
  }

  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->sup_ = sup;
  p->st_ = st;
  p->outFd_ = outP[0];
  outP[0] = -1;
  p->out_ = opts.output;
  p->buf_.resize(64 * 1024);
  p->wakeFd_ = wake;

  // The start-error pipe closes without a record once the command's exec has succeeded (or the
  // supervisor refused the command).
  Record failure;
  bool failed = supervisor::ReadRecord(errP[0], failure);
  ::close(errP[0]);
  errP[0] = -1;
  p->pump([&] { return st->answered; }, std::nullopt, nullptr);
  // A supervisor lost after the command started is the command's wait's business: the command
  // runs, and its end reports the loss and ends its group.
  if (st->refused != 0 || failed || (st->lost && st->command <= 0)) {
    // Let the failed start end below the supervisor, so it is free for the next command.
    p->pump([&] { return st->treeEmpty; }, std::chrono::steady_clock::now() + kReapLimit, nullptr);
    p->finished_ = true;  // nothing left to finish; the destructor closes the descriptors
    if (failed) return Fail(startError(failure, path, opts.dir));
    if (st->refused != 0) return Fail("fork/exec " + path + ": " + ErrnoText(st->refused));
    return Fail("fork/exec " + path + ": process supervisor ended unexpectedly");
  }
  return p;
}

ChildProcess::~ChildProcess() {
  Finish();
  closeOutput();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

pid_t ChildProcess::pid() const { return st_->command; }

void ChildProcess::closeOutput() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

void ChildProcess::readOutput() {
  while (outFd_ >= 0) {
    ssize_t n = ::read(outFd_, buf_.data(), buf_.size());
    if (n > 0) {
      // The writer's errors are not the command's business; the text is dropped like a full
      // console would drop it.
      if (out_ != nullptr) (void)out_->Write(std::string_view(buf_.data(), static_cast<size_t>(n)));
      // A full buffer may mean more is waiting; a short read emptied the pipe for now.
      if (static_cast<size_t>(n) < buf_.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeOutput();  // end of output (or an error reading it)
  }
}

template <class Done>
bool ChildProcess::pump(Done done, std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::stop_token* stop) {
  while (true) {
    if (done()) return true;
    if (stop != nullptr && stop->stop_requested()) return false;
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return done();
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outAt = -1, controlAt = -1, wakeAt = -1;
    if (outFd_ >= 0) {
      outAt = static_cast<int>(n);
      fds[n++] = pollfd{outFd_, POLLIN, 0};
    }
    if (int c = sup_->ControlFd(); c >= 0) {
      controlAt = static_cast<int>(n);
      fds[n++] = pollfd{c, POLLIN, 0};
    }
    if (stop != nullptr && wakeFd_ >= 0) {
      wakeAt = static_cast<int>(n);
      fds[n++] = pollfd{wakeFd_, POLLIN, 0};
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done();
    }
    if (outAt >= 0 && fds[outAt].revents != 0) readOutput();
    if (controlAt >= 0 && fds[controlAt].revents != 0) sup_->Receive();
    if (wakeAt >= 0 && fds[wakeAt].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
}

std::optional<Status> ChildProcess::Wait(const Context& ctx) {
  // A cancelled context wakes the wait at once.
  std::stop_callback wake(ctx.token(), [fd = wakeFd_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const std::stop_token& token = ctx.token();
  pump([&] { return st_->exited; }, ctx.deadline(), &token);
  if (!st_->exited) return std::nullopt;
  return exitResult(st_->waitStatus, st_->lost);
}

std::optional<Status> ChildProcess::WaitFor(Duration limit) {
  pump([&] { return st_->exited; },
       std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
       nullptr);
  if (!st_->exited) return std::nullopt;
  return exitResult(st_->waitStatus, st_->lost);
}

void ChildProcess::KillTree() {
  if (st_->treeEmpty) return;
  sup_->KillBelow(st_->command);
}

void ChildProcess::Finish() {
  if (finished_) return;
  finished_ = true;
  using Clock = std::chrono::steady_clock;
  // A command that left nothing behind is reported gone at once; only when something still runs
  // below the supervisor is the process table searched.
  pump([&] { return st_->treeEmpty; }, Clock::now() + kSettleLimit, nullptr);
  // Whatever the command left behind goes now: its daemons would otherwise keep running and keep
  // the output pipe open for ever.
  KillTree();
  if (st_->lost && st_->command > 0) {
    // The supervisor was killed from outside, so the tree below it cannot be walked any more;
    // what is left of the command's group goes at least. A group id stays taken while a member
    // lives, so this cannot hit another program's group.
    ::kill(-st_->command, SIGKILL);
  }
  // The rest of the output. Some process outside the tree may hold the pipe; reading stops after
  // a grace period then.
  pump([&] { return outFd_ < 0; }, Clock::now() + kDrainLimit, nullptr);
  closeOutput();
  // A process that ignores even SIGKILL for now (uninterruptible sleep) keeps the supervisor
  // busy; the next command then gets a supervisor of its own.
  pump([&] { return st_->treeEmpty; }, Clock::now() + kReapLimit, nullptr);
  out_ = nullptr;
}

void killProcessTree(ChildProcess* p) {
  if (p == nullptr) return;
  p->KillTree();
}

}  // namespace vrk::engine
