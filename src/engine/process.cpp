#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "engine/proc_tree.h"
#include "engine/shell.h"

namespace vrk::engine {

namespace {

// Messages between the supervisor (and the command before its exec) and this program: small
// fixed records, written whole (a pipe write below PIPE_BUF is atomic).
struct Record {
  int32_t kind = 0;
  int32_t value = 0;
};
// On the status pipe, from the supervisor.
constexpr int32_t kStarted = 1;  // value: pid of the command
constexpr int32_t kExited = 2;   // value: wait status of the command
// On the start-error pipe; value: errno.
constexpr int32_t kFailFork = 1;
constexpr int32_t kFailChdir = 2;
constexpr int32_t kFailExec = 3;

// Fixed descriptor numbers inside the supervisor and the command before exec.
constexpr int kStatusFd = 3;
constexpr int kStartErrFd = 4;

constexpr auto kKillLimit = std::chrono::seconds(2);
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kReapLimit = std::chrono::seconds(2);

bool readRecord(int fd, Record& r) {
  char* p = reinterpret_cast<char*>(&r);
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Async-signal-safe: used only in the forked processes.
void writeRecord(int fd, int32_t kind, int32_t value) {
  Record r{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The command's pid inside the supervisor, for its signal handler.
volatile sig_atomic_t gCommandPid = 0;

// The supervisor dies with a terminal interrupt (it shares this program's process group) or when
// the thread that started it ends; the command's group, which sees neither, goes with it.
void onSupervisorSignal(int) {
  pid_t c = gCommandPid;
  if (c > 0) ::kill(-c, SIGKILL);
  ::_exit(128);
}

struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  int devNull, outW, statusW, startErrW;
  pid_t parent;
};

void closeFrom(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

// Runs in the forked supervisor; only async-signal-safe calls from here on, all memory was
// prepared before the fork.
[[noreturn]] void supervise(const SpawnPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  struct sigaction end {};
  end.sa_handler = onSupervisorSignal;
  sigemptyset(&end.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &end, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != plan.parent) ::_exit(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Move the descriptors to fixed places: 0 /dev/null, 1 and 2 the output pipe, 3 the status
  // pipe, 4 the start-error pipe; close everything else this program had open (another job's
  // pipes must never be held open by this tree).
  int n = ::fcntl(plan.devNull, F_DUPFD, 5);
  int o = ::fcntl(plan.outW, F_DUPFD, 5);
  int s = ::fcntl(plan.statusW, F_DUPFD, 5);
  int e = ::fcntl(plan.startErrW, F_DUPFD, 5);
  if (n < 0 || o < 0 || s < 0 || e < 0) ::_exit(127);
  if (::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::dup2(s, kStatusFd) < 0 ||
      ::dup2(e, kStartErrFd) < 0) {
    ::_exit(127);
  }
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kStartErrFd, F_SETFD, FD_CLOEXEC);
  closeFrom(5);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  pid_t c = ::fork();
  if (c == 0) {
    // A session of its own makes the command lead a new process group and leaves it without a
    // controlling terminal: a command that tries to prompt on /dev/tty fails at once instead of
    // being stopped for ever in a background group.
    ::setsid();
    if (plan.dir != nullptr && ::chdir(plan.dir) != 0) {
      writeRecord(kStartErrFd, kFailChdir, errno);
      ::_exit(127);
    }
    ::execve(plan.path, plan.argv, plan.envp);
    writeRecord(kStartErrFd, kFailExec, errno);
    ::_exit(127);
  }
  if (c < 0) {
    writeRecord(kStartErrFd, kFailFork, errno);
    ::_exit(127);
  }
  gCommandPid = c;
  ::close(0);
  ::close(1);
  ::close(2);
  ::close(kStartErrFd);
  writeRecord(kStatusFd, kStarted, c);
  while (true) {
    int status = 0;
    pid_t w = ::waitpid(-1, &status, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing left below
    }
    if (w == c) writeRecord(kStatusFd, kExited, status);
  }
  ::_exit(0);
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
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

}  // namespace

struct ChildProcess::State {
  pid_t supervisor = -1;
  pid_t command = -1;
  int outFd = -1;
  int statusFd = -1;

  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;
  int waitStatus = 0;
  bool lost = false;            // the supervisor ended without reporting the command's end
  bool supervisorGone = false;  // reaped
  bool readerDone = false;
  std::atomic<bool> stopReading{false};

  std::mutex outMu;
  logs::Writer* out = nullptr;

  // Held while the tree below the supervisor is walked and while the supervisor is reaped, so
  // the walk never starts from a pid that has been given to another process.
  std::mutex reapMu;
  bool reaped = false;
};

namespace {

void readLoop(std::shared_ptr<ChildProcess::State> st) {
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

void waitLoop(std::shared_ptr<ChildProcess::State> st) {
  Record r;
  while (readRecord(st->statusFd, r)) {
    if (r.kind == kExited) {
      std::lock_guard lock(st->mu);
      st->exited = true;
      st->waitStatus = r.value;
      st->cv.notify_all();
    }
  }
  ::close(st->statusFd);
  // The supervisor closes the pipe only by ending. Wait for that without reaping first: its pid
  // stays ours until the reap below, which a running tree walk holds off.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st->supervisor), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard lock(st->reapMu);
    int status = 0;
    while (::waitpid(st->supervisor, &status, 0) < 0 && errno == EINTR) {
    }
    st->reaped = true;
  }
  std::lock_guard lock(st->mu);
  if (!st->exited) {
    st->exited = true;
    st->lost = true;
  }
  st->supervisorGone = true;
  st->cv.notify_all();
}

std::string startError(const Record& r, const std::string& path, const std::string& dir) {
  switch (r.kind) {
    case kFailChdir:
      return "chdir " + dir + ": " + ErrnoText(r.value);
    default:
      return "fork/exec " + path + ": " + ErrnoText(r.value);
  }
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> st) : st_(std::move(st)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& opts) {
  std::string path = opts.program;
  if (path.find('/') == std::string::npos) {
    const char* pathEnv = std::getenv("PATH");
    std::optional<std::string> found = lookPath(path, pathEnv != nullptr ? pathEnv : "");
    if (!found) return Fail("exec: " + Quote(opts.program) + ": executable file not found in $PATH");
    path = *found;
  }
  std::vector<std::string> argvStrings{opts.program};
  argvStrings.insert(argvStrings.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> envStrings = opts.env;
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp = cStrings(envStrings);

  int outP[2] = {-1, -1}, statusP[2] = {-1, -1}, errP[2] = {-1, -1};
  int devNull = -1;
  auto closeAll = [&] {
    for (int fd : {outP[0], outP[1], statusP[0], statusP[1], errP[0], errP[1], devNull}) closeQuietly(fd);
  };
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(statusP, O_CLOEXEC) != 0 ||
      ::pipe2(errP, O_CLOEXEC) != 0 ||
      (devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
    int err = errno;
    closeAll();
    return Fail("start " + path + ": " + ErrnoText(err));
  }

  SpawnPlan plan{path.c_str(), argv.data(), envp.data(),
                 opts.dir.empty() ? nullptr : opts.dir.c_str(),
                 devNull, outP[1], statusP[1], errP[1], ::getpid()};
  // No signal handler of this program may run in the fork before the supervisor has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t sup = ::fork();
  if (sup == 0) supervise(plan);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int* fd : {&outP[1], &statusP[1], &errP[1], &devNull}) {
    ::close(*fd);
    *fd = -1;
  }
  if (sup < 0) {
    closeAll();
    return Fail("fork/exec " + path + ": " + ErrnoText(forkErr));
  }

  // The start-error pipe closes without a record once the command's exec has succeeded.
  Record failure;
  bool failed = readRecord(errP[0], failure);
  Record started;
  bool haveStart = !failed && readRecord(statusP[0], started) && started.kind == kStarted;
  if (!haveStart) {
    // Whatever happened, the supervisor ends on its own: let it, then reap it.
    Record ignored;
    while (readRecord(statusP[0], ignored)) {
    }
    int status = 0;
    while (::waitpid(sup, &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    if (failed) return Fail(startError(failure, path, opts.dir));
    return Fail("fork/exec " + path + ": process supervisor failed to start");
  }
  ::close(errP[0]);

  auto st = std::make_shared<State>();
  st->supervisor = sup;
  st->command = started.value;
  st->outFd = outP[0];
  st->statusFd = statusP[0];
  st->out = opts.output;
  std::unique_ptr<ChildProcess> p(new ChildProcess(st));
  try {
    p->reader_ = std::thread(readLoop, st);
    p->waiter_ = std::thread(waitLoop, st);
  } catch (const std::system_error& e) {
    // Without its threads the command cannot be watched: end it at once and clean up here.
    killDescendants(sup, st->command, kKillLimit);
    ::kill(sup, SIGKILL);
    int status = 0;
    while (::waitpid(sup, &status, 0) < 0 && errno == EINTR) {
    }
    if (p->reader_.joinable()) {
      st->stopReading = true;
      p->reader_.join();
    } else {
      ::close(st->outFd);
    }
    ::close(st->statusFd);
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
  std::lock_guard lock(st_->reapMu);
  if (st_->reaped) return;
  killDescendants(st_->supervisor, st_->command, kKillLimit);
}

void ChildProcess::Finish() {
  if (finished_) return;
  finished_ = true;
  // Whatever the command left behind goes now: its daemons would otherwise keep running and
  // keep the output pipe open for ever.
  KillTree();
  std::unique_lock lock(st_->mu);
  if (!st_->cv.wait_for(lock, kDrainLimit, [&] { return st_->readerDone; })) {
    // Some process outside the tree holds the pipe; stop reading (the reader looks at the flag
    // at least every 100ms).
    st_->stopReading = true;
    st_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st_->readerDone; });
  }
  st_->cv.wait_for(lock, kReapLimit, [&] { return st_->supervisorGone; });
  bool readerDone = st_->readerDone;
  bool gone = st_->supervisorGone;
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
  if (gone) {
    waiter_.join();
  } else {
    // A process that ignores even SIGKILL for now (uninterruptible sleep): the waiting thread
    // reaps the supervisor when the tree finally ends.
    waiter_.detach();
  }
}

void killProcessTree(ChildProcess* p) {
  if (p == nullptr) return;
  p->KillTree();
}

}  // namespace vrk::engine
