#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

void readLoop(std::shared_ptr<CommandState> st) {
  std::vector<char> buf(64 * 1024);
  while (!st->stopReading.load()) {
    pollfd p{st->outFd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(st->outFd, buf.data(), buf.size());
    if (n > 0) {
      std::lock_guard lock(st->outMu);
      // The writer's errors are not the command's business; the text is dropped like a full
      // console would drop it.
      if (st->out != nullptr) (void)st->out->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) break;
    if (errno != EINTR && errno != EAGAIN) break;
  }
  ::close(st->outFd);
  std::lock_guard lock(st->mu);
  st->readerDone = true;
  st->cv.notify_all();
}

std::string startError(const Record& r, const std::string& path, const std::string& dir) {
  if (r.kind == supervisor::kFailChdir) return "chdir " + dir + ": " + ErrnoText(r.value);
  return "fork/exec " + path + ": " + ErrnoText(r.value);
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<Supervisor> sup, std::shared_ptr<CommandState> st)
    : sup_(std::move(sup)), st_(std::move(st)) {}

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
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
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
  st->outFd = outP[0];
  st->out = opts.output;
  std::optional<Error> launched = sup->Launch(req, outP[1], errP[1], st);
  // The supervisor holds its own copies now; ours must go so the pipes close when the command's
  // side does.
  ::close(outP[1]);
  ::close(errP[1]);
  outP[1] = errP[1] = -1;
  if (launched) {
    closeAll();
    return Fail("fork/exec " + path + ": " + launched->message());
  }

  // The start-error pipe closes without a record once the command's exec has succeeded (or the
  // supervisor refused the command).
  Record failure;
  bool failed = supervisor::ReadRecord(errP[0], failure);
  ::close(errP[0]);
  errP[0] = -1;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->answered; });
    if (st->refused != 0 || st->lost || failed) {
      // Let the failed start end below the supervisor, so it is free for the next command.
      st->cv.wait_for(lock, kReapLimit, [&] { return st->treeEmpty; });
      int refused = st->refused;
      lock.unlock();
      closeAll();
      if (failed) return Fail(startError(failure, path, opts.dir));
      if (refused != 0) return Fail("fork/exec " + path + ": " + ErrnoText(refused));
      return Fail("fork/exec " + path + ": process supervisor ended unexpectedly");
    }
  }

  std::unique_ptr<ChildProcess> p(new ChildProcess(sup, st));
  try {
    p->reader_ = std::thread(readLoop, st);
  } catch (const std::system_error& e) {
    // Without its reader the command cannot be watched: end it at once.
    sup->KillBelow(st->command);
    ::close(st->outFd);
    p->finished_ = true;
    return Fail("fork/exec " + path + ": " + e.what());
  }
  return p;
}

ChildProcess::~ChildProcess() { Finish(); }

pid_t ChildProcess::pid() const { return st_->command; }

std::optional<Status> ChildProcess::Wait(const Context& ctx) {
  std::unique_lock lock(st_->mu);
  auto ended = [&] { return st_->exited; };
  if (auto deadline = ctx.deadline()) {
    st_->cv.wait_until(lock, ctx.token(), *deadline, ended);
  } else {
    st_->cv.wait(lock, ctx.token(), ended);
  }
  if (!st_->exited) return std::nullopt;
  return exitResult(st_->waitStatus, st_->lost);
}

std::optional<Status> ChildProcess::WaitFor(Duration limit) {
  std::unique_lock lock(st_->mu);
  st_->cv.wait_for(lock, limit, [&] { return st_->exited; });
  if (!st_->exited) return std::nullopt;
  return exitResult(st_->waitStatus, st_->lost);
}

void ChildProcess::KillTree() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->treeEmpty) return;
  }
  sup_->KillBelow(st_->command);
}

void ChildProcess::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    // A command that left nothing behind is reported gone at once; only when something still
    // runs below the supervisor is the process table searched.
    std::unique_lock lock(st_->mu);
    st_->cv.wait_for(lock, kSettleLimit, [&] { return st_->treeEmpty; });
  }
  // Whatever the command left behind goes now: its daemons would otherwise keep running and
  // keep the output pipe open for ever.
  KillTree();
  std::unique_lock lock(st_->mu);
  if (st_->lost && st_->command > 0) {
    // The supervisor was killed from outside, so the tree below it cannot be walked any more;
    // what is left of the command's group goes at least. A group id stays taken while a member
    // lives, so this cannot hit another program's group.
    ::kill(-st_->command, SIGKILL);
  }
  if (!st_->cv.wait_for(lock, kDrainLimit, [&] { return st_->readerDone; })) {
    // Some process outside the tree holds the pipe; stop reading (the reader looks at the flag
    // at least every 100ms).
    st_->stopReading = true;
    st_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st_->readerDone; });
  }
  // A process that ignores even SIGKILL for now (uninterruptible sleep) keeps the supervisor
  // busy; the next command then gets a supervisor of its own.
  st_->cv.wait_for(lock, kReapLimit, [&] { return st_->treeEmpty; });
  bool readerDone = st_->readerDone;
  lock.unlock();
  {
    std::lock_guard out(st_->outMu);
    st_->out = nullptr;
  }
  if (readerDone) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

void killProcessTree(ChildProcess* p) {
  if (p == nullptr) return;
  p->KillTree();
}

}  // namespace vrk::engine
