#include "engine/supervisor.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "engine/proc_tree.h"
#include "engine/supervisor_image.h"
#include "engine/supervisor_protocol.h"

namespace vrk::engine {

namespace {

using supervisor::Record;

constexpr auto kKillLimit = std::chrono::seconds(2);

#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010U;  // MFD_EXEC, newer than these headers
#endif

// The supervisor program lives in a sealed in-memory file made once per process from the image
// linked into this program, so it is there whatever the installation looks like.
struct ImageFile {
  int fd = -1;
  int err = 0;
};

const ImageFile& imageFile() {
  static const ImageFile file = [] {
    ImageFile f;
    std::string_view image = SupervisorImage();
    // Kernels that can make memory files non-executable by default (vm.memfd_noexec) need the
    // file asked for as executable; older kernels do not know the flag and refuse it.
    int fd = ::memfd_create("vrk-supervisor", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vrk-supervisor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
      f.err = errno;
      return f;
    }
    size_t done = 0;
    while (done < image.size()) {
      ssize_t n = ::write(fd, image.data() + done, image.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        f.err = n < 0 ? errno : EIO;
        ::close(fd);
        return f;
      }
      done += static_cast<size_t>(n);
    }
    // Sealed: nothing in this process can change what later commands run below.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    f.fd = fd;
    return f;
  }();
  return file;
}

struct SpawnPlan {
  int imageFd;
  int devNull;
  int control;
  char* const* argv;
  char* const* envp;
  int err = 0;  // set by the child when it fails before the exec
};

// Runs in the child made by clone(CLONE_VM | CLONE_VFORK): it shares this program's memory while
// the calling thread waits, so it only moves descriptors and executes the supervisor, with
// nothing but system calls. Every signal is blocked in it (the supervisor resets them). Not
// instrumented: a sanitizer would mark shadow memory for a stack that is dropped without
// returning.
__attribute__((no_sanitize("address", "undefined"))) int spawnSupervisor(void* arg) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
  // Out of the way of the fixed numbers first, then into place (dup2 leaves them open across
  // the exec).
  int low = supervisor::kControlFd + 1;
  int img = ::fcntl(plan.imageFd, F_DUPFD_CLOEXEC, low);
  int n = ::fcntl(plan.devNull, F_DUPFD, low);
  int c = ::fcntl(plan.control, F_DUPFD, low);
  if (img < 0 || n < 0 || c < 0 || ::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 || ::dup2(n, 2) < 0 ||
      ::dup2(c, supervisor::kControlFd) < 0) {
    plan.err = errno;
    ::_exit(127);
  }
  ::syscall(SYS_execveat, img, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  plan.err = errno;
  ::_exit(127);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<Supervisor>> Supervisor::Start() {
  const ImageFile& image = imageFile();
  if (image.fd < 0) return Fail("start process supervisor: " + ErrnoText(image.err));
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail("start process supervisor: " + ErrnoText(errno));
  }
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return Fail("start process supervisor: " + ErrnoText(err));
  }
  std::string parent = std::to_string(::getpid());
  char name[] = "vrk-supervisor";
  char* argv[] = {name, parent.data(), nullptr};
  char* envp[] = {nullptr};
  SpawnPlan plan{image.fd, devNull, sv[1], argv, envp};
  constexpr size_t kStackSize = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStackSize]);
  // No handler of this program may run in the child, which shares this program's memory:
  // everything stays blocked until the supervisor has reset the handlers after its exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(spawnSupervisor, stack.get() + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &plan);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(devNull);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return Fail("start process supervisor: " + ErrnoText(cloneErr));
  }
  if (plan.err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(sv[0]);
    return Fail("start process supervisor: " + ErrnoText(plan.err));
  }

  std::shared_ptr<Supervisor> s(new Supervisor());
  s->pid_ = pid;
  s->control_ = sv[0];
  return s;
}

Supervisor::~Supervisor() {
  // A tree that would not end in time is still below: end it now, while the supervisor still
  // holds it together (once it has gone, its members would belong to init).
  if (!gone_ && current_) KillBelow(0);
  if (!gone_) {
    // The supervisor ends once it sees the socket close; its last reports are of no use now.
    ::shutdown(control_, SHUT_WR);
    char sink[256];
    while (true) {
      ssize_t n = ::read(control_, sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(control_);
}

void Supervisor::dispatch(const Record& r) {
  std::shared_ptr<CommandState> st = current_;
  if (r.kind == supervisor::kEmpty || r.kind == supervisor::kRefused) current_.reset();
  if (!st) return;
  switch (r.kind) {
    case supervisor::kStarted:
      st->answered = true;
      st->command = r.value;
      break;
    case supervisor::kRefused:
      st->answered = true;
      st->refused = r.value != 0 ? r.value : EAGAIN;
      st->treeEmpty = true;
      break;
    case supervisor::kExited:
      st->exited = true;
      st->waitStatus = r.value;
      break;
    case supervisor::kEmpty:
      st->treeEmpty = true;
      break;
    default:
      break;
  }
}

void Supervisor::Receive() {
  if (gone_) return;
  char buf[64 * sizeof(Record)];
  while (true) {
    ssize_t n = ::recv(control_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      lose();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      partial_[partialLen_++] = buf[i];
      if (partialLen_ == sizeof(Record)) {
        Record r;
        std::memcpy(&r, partial_, sizeof r);
        partialLen_ = 0;
        dispatch(r);
      }
    }
  }
}

// The supervisor closes the socket only by ending, so it is reaped at once; the command it was
// running can no longer be watched.
void Supervisor::lose() {
  gone_ = true;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::shared_ptr<CommandState> st = std::move(current_);
  if (st) {
    if (!st->exited) {
      st->exited = true;
      st->lost = true;
    }
    st->answered = true;
    st->treeEmpty = true;
  }
}

bool Supervisor::Busy() {
  Receive();
  return gone_ || current_ != nullptr;
}

std::optional<Error> Supervisor::Launch(const CommandRequest& req, int outW, int startErrW,
                              std::shared_ptr<CommandState> state) {
  // NUL ends each string on the wire, so a string holding one would shift every later field.
  std::string payload;
  bool hasNul = false;
  auto add = [&](const std::string& s) {
    hasNul = hasNul || s.find('\0') != std::string::npos;
    payload += s;
    payload.push_back('\0');
  };
  add(req.dir);
  add(req.path);
  for (const std::string& a : req.argv) add(a);
  for (const std::string& e : req.env) add(e);
  if (hasNul) return Error("a path, argument or environment entry contains a NUL byte");
  if (payload.size() > supervisor::kMaxRequestSize) return Error(ErrnoText(E2BIG));

  if (gone_) return Error("process supervisor ended unexpectedly");
  if (current_) return Error(ErrnoText(EBUSY));
  supervisor::RequestHeader h;
  h.argc = static_cast<uint32_t>(req.argv.size());
  h.envc = static_cast<uint32_t>(req.env.size());
  h.size = static_cast<uint32_t>(payload.size());
  int fds[2] = {outW, startErrW};
  char control[CMSG_SPACE(sizeof fds)];
  std::memset(control, 0, sizeof control);
  iovec iov{&h, sizeof h};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(control_, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error("process supervisor: " + ErrnoText(errno));
  // The descriptors went with the first byte; the rest of the header and the strings follow.
  if (!writeAll(control_, reinterpret_cast<const char*>(&h) + sent, sizeof h - static_cast<size_t>(sent)) ||
      !writeAll(control_, payload.data(), payload.size())) {
    int err = errno;
    // Half a request would leave the supervisor reading the next one out of step: end it.
    ::shutdown(control_, SHUT_RDWR);
    return Error("process supervisor: " + ErrnoText(err));
  }
  current_ = std::move(state);
  return std::nullopt;
}

void Supervisor::KillBelow(pid_t group) {
  // While the supervisor is not reaped its pid is its own, so the walk cannot start from a pid
  // that has been given to another process.
  if (gone_) return;
  killDescendants(pid_, group, kKillLimit);
}

}  // namespace vrk::engine
