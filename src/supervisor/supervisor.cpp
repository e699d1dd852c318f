// The process supervisor that sits between vrk and the commands it runs.
//
// vrk starts this small static program once per job (from an in-memory copy, see
// engine/supervisor.cpp) and sends it one command at a time over the control socket (see
// engine/supervisor_protocol.h). Forking vrk itself for every command would copy the page
// tables of a large multi-threaded program and cause copy-on-write faults in every running job;
// forking this program costs what a shell pays to start a command.
//
//   vrk-supervisor <parent pid>
//
// It marks itself a child subreaper, so a descendant that daemonises (setsid, double fork) is
// re-parented here instead of to init and stays reachable through the parent links in /proc.
// Each command starts in a new session, and so leads a new process group. The supervisor reaps
// everything below it and reports the command's pid, its exit status, and the moment nothing is
// left below it. Commands run one at a time: a request while the previous tree is still alive
// is refused with EBUSY.
//
// It ends when the control socket closes, killing the current command's group first.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/supervisor_protocol.h"

using namespace vrk::engine::supervisor;

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process group of the current command (0: none), for the signal handler.
volatile sig_atomic_t gGroup = 0;

// A terminal interrupt (the supervisor shares vrk's process group) or the end of the thread that
// started it ends the supervisor, and the command's group goes with it.
void onEnd(int) {
  pid_t g = gGroup;
  if (g > 0) ::kill(-g, SIGKILL);
  ::_exit(128);
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void report(int32_t kind, int32_t value) {
  Record r{kind, value};
  // vrk has gone when this fails; the next read of the socket sees that and ends the loop.
  (void)writeAll(kControlFd, &r, sizeof r);
}

long parsePid(const char* s) {
  long v = 0;
  if (*s == '\0') return -1;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || v > 1L << 40) return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

void closeFrom(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

struct Supervisor {
  int signals = -1;      // signalfd for SIGCHLD
  pid_t command = 0;     // the current command's pid while it runs
  bool active = false;   // a command was started and its tree has not been reported empty
  sigset_t childOnly{};  // the mask while supervising: SIGCHLD goes to the signalfd

  // Reaps whatever has ended; reports the command's end and, once nothing is left, the empty tree.
  // Both usually come together and go out in one write, so vrk wakes once for them.
  void reap() {
    Record out[2];
    int n = 0;
    while (true) {
      int status = 0;
      pid_t w = ::waitpid(-1, &status, WNOHANG);
      if (w > 0) {
        if (w == command) {
          command = 0;
          out[n++] = Record{kExited, status};
        }
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && active) {
        active = false;
        gGroup = 0;
        out[n++] = Record{kEmpty, 0};
      }
      break;  // 0: something is still running below
    }
    // vrk has gone when this fails; the next read of the socket sees that and ends the loop.
    if (n > 0) (void)writeAll(kControlFd, out, sizeof(Record) * static_cast<size_t>(n));
  }

  // Reads one request and starts its command. False when the socket has closed or the request
  // is malformed: the supervisor then ends.
  bool serve() {
    RequestHeader h;
    char control[CMSG_SPACE(2 * sizeof(int))];
    iovec iov{&h, sizeof h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(kControlFd, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    int fds[2] = {-1, -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
        memcpy(fds, CMSG_DATA(c), sizeof fds);
      }
    }
    bool ok = (static_cast<size_t>(got) == sizeof h ||
               readAll(kControlFd, reinterpret_cast<char*>(&h) + got, sizeof h - got)) &&
              h.magic == kRequestMagic && fds[0] >= 0 && fds[1] >= 0;
    char* payload = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    if (ok && h.size <= kMaxRequestSize && h.argc <= h.size && h.envc <= h.size) {
      payload = static_cast<char*>(::malloc(h.size + 1));
      argv = static_cast<char**>(::calloc(h.argc + 1, sizeof(char*)));
      envp = static_cast<char**>(::calloc(h.envc + 1, sizeof(char*)));
      ok = payload != nullptr && argv != nullptr && envp != nullptr &&
           readAll(kControlFd, payload, h.size);
    } else {
      ok = false;
    }
    const char* dir = nullptr;
    const char* path = nullptr;
    if (ok) {
      // The strings in order: directory, path, arguments, environment; each must end inside the
      // payload.
      payload[h.size] = '\0';
      size_t at = 0;
      uint32_t want = 2 + h.argc + h.envc;
      for (uint32_t i = 0; i < want; ++i) {
        if (at >= h.size) {
          ok = false;
          break;
        }
        char* s = payload + at;
        size_t len = strlen(s);
        if (at + len >= h.size) {
          ok = false;
          break;
        }
        if (i == 0) {
          dir = s;
        } else if (i == 1) {
          path = s;
        } else if (i < 2 + h.argc) {
          argv[i - 2] = s;
        } else {
          envp[i - 2 - h.argc] = s;
        }
        at += len + 1;
      }
    }
    if (!ok) {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      ::free(payload);
      ::free(argv);
      ::free(envp);
      return false;
    }
    start(dir, path, argv, envp, fds[0], fds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    ::free(payload);
    ::free(argv);
    ::free(envp);
    return true;
  }

  void start(const char* dir, const char* path, char** argv, char** envp, int out, int startErr) {
    if (active) {
      report(kRefused, EBUSY);
      return;
    }
    // vfork: the supervisor waits, sharing its memory, until the command has executed or failed;
    // the child only makes system calls and writes on its own stack frame.
    pid_t c = ::vfork();
    if (c == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      for (int sig : kEndSignals) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // A session of its own makes the command lead a new process group and leaves it without a
      // controlling terminal: a command that tries to prompt on /dev/tty fails at once instead
      // of being stopped for ever in a background group.
      ::setsid();
      // Should the supervisor itself be killed, the command does not outlive it unwatched.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      // The command's pid (and group) goes out from here, before the command can do anything:
      // even a command that kills the supervisor at once leaves its group known to vrk. The
      // supervisor is suspended until the exec, so the record cannot interleave with its own.
      Record started{kStarted, static_cast<int32_t>(::getpid())};
      (void)writeAll(kControlFd, &started, sizeof started);
      if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        Record r{kFailExec, errno};
        (void)writeAll(startErr, &r, sizeof r);
        ::_exit(127);
      }
      if (*dir != '\0' && ::chdir(dir) != 0) {
        Record r{kFailChdir, errno};
        (void)writeAll(startErr, &r, sizeof r);
        ::_exit(127);
      }
      ::execve(path, argv, envp);
      Record r{kFailExec, errno};
      (void)writeAll(startErr, &r, sizeof r);
      ::_exit(127);
    }
    if (c < 0) {
      report(kRefused, errno);
      return;
    }
    command = c;
    gGroup = c;
    active = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  // Handlers do not survive an exec, but ignored signals do: start from the defaults. Every
  // signal arrives blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  struct sigaction end {};
  end.sa_handler = onEnd;
  sigemptyset(&end.sa_mask);
  for (int sig : kEndSignals) ::sigaction(sig, &end, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // vrk may have ended between starting this program and the line above.
  if (static_cast<long>(::getppid()) != parsePid(argv[1])) return 127;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  closeFrom(kControlFd + 1);

  Supervisor s;
  sigemptyset(&s.childOnly);
  sigaddset(&s.childOnly, SIGCHLD);
  s.signals = ::signalfd(-1, &s.childOnly, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signals < 0) return 127;
  ::sigprocmask(SIG_SETMASK, &s.childOnly, nullptr);

  while (true) {
    pollfd p[2] = {{kControlFd, POLLIN, 0}, {s.signals, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(s.signals, &info, sizeof info) > 0) {
      }
      s.reap();
    }
    if (p[0].revents != 0 && !s.serve()) break;
  }
  pid_t g = gGroup;
  if (g > 0) ::kill(-g, SIGKILL);
  return 0;
}
