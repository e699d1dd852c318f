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
// It ends when the control socket closes, which is also what it sees when vrk dies without
// cleaning up (kill -9, a crash): before it exits it ends every process still below it, daemons
// that left the command's session included, so nothing a step started outlives the run. Terminal
// and hang-up signals are ignored: a Ctrl-C reaches vrk's whole process group, and vrk decides how
// the run ends.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "engine/supervisor_protocol.h"

using namespace vrk::engine::supervisor;

namespace {

// Signals that would end the supervisor by default but must not: vrk shares its process group
// with it, so a terminal's Ctrl-C or a `kill 0` aimed at vrk reaches it too.
constexpr int kIgnoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Delivered when vrk's thread that started the supervisor ends; read from the signalfd.
constexpr int kParentGone = SIGUSR1;

// The process group of the current command (0: none).
pid_t gGroup = 0;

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

// One line of /proc/<pid>/stat: the parent and the start time (which tells a reused pid apart).
bool readStat(pid_t pid, pid_t& ppid, unsigned long long& start) {
  char path[64];
  char buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  char* p = strrchr(buf, ')');
  if (p == nullptr) return false;
  char state = 0;
  long parent = 0;
  unsigned long long starttime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice threads itrealvalue starttime
  if (sscanf(p + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &state, &parent, &starttime) != 3) {
    return false;
  }
  if (state == 'Z' || state == 'X') return false;  // no longer runs; its parent reaps it
  ppid = static_cast<pid_t>(parent);
  start = starttime;
  return true;
}

// Sends SIGKILL to `pid` unless it is no longer the process that started at `start`.
void killIfSame(pid_t pid, unsigned long long start) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pid_t ppid = 0;
  unsigned long long now = 0;
  // The pidfd holds the process found now; it is the one seen in the table when it started then.
  if (readStat(pid, ppid, now) && now == start) {
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

// Ends every process below the supervisor and reaps them. Being a child subreaper, it becomes the
// parent of whatever is orphaned below it, so once it has no children left nothing is left at
// all; processes forked while a round runs are caught by the next one.
void endEverything() {
  constexpr int kMax = 1 << 15;
  static pid_t pids[kMax];
  static pid_t parents[kMax];
  static unsigned long long starts[kMax];
  static bool below[kMax];
  const pid_t self = ::getpid();
  for (int round = 0; round < 500; ++round) {
    if (gGroup > 0) ::kill(-gGroup, SIGKILL);
    int n = 0;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        if (n >= kMax) break;
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (readStat(static_cast<pid_t>(pid), parents[n], starts[n])) pids[n++] = static_cast<pid_t>(pid);
      }
      ::closedir(d);
    }
    // Descendants by repeated passes over the parent links: a pass marks every process whose
    // parent is the supervisor or already marked.
    for (int i = 0; i < n; ++i) below[i] = false;
    for (bool grew = true; grew;) {
      grew = false;
      for (int i = 0; i < n; ++i) {
        if (below[i]) continue;
        bool mark = parents[i] == self;
        for (int j = 0; j < n && !mark; ++j) mark = below[j] && pids[j] == parents[i];
        if (mark) below[i] = grew = true;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (below[i]) killIfSame(pids[i], starts[i]);
    }
    bool children = false;
    while (true) {
      int status = 0;
      pid_t w = ::waitpid(-1, &status, WNOHANG);
      if (w > 0) continue;
      if (w < 0 && errno == EINTR) continue;
      children = w == 0;
      break;
    }
    if (!children) return;
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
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
      for (int sig : kIgnoredSignals) ::sigaction(sig, &dfl, nullptr);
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
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnoredSignals) ::sigaction(sig, &ignore, nullptr);
  // Blocked from here on and read from the signalfd with SIGCHLD.
  ::prctl(PR_SET_PDEATHSIG, kParentGone, 0, 0, 0);
  // vrk may have ended between starting this program and the line above.
  if (static_cast<long>(::getppid()) != parsePid(argv[1])) return 127;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  closeFrom(kControlFd + 1);

  Supervisor s;
  sigemptyset(&s.childOnly);
  sigaddset(&s.childOnly, SIGCHLD);
  sigaddset(&s.childOnly, kParentGone);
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
      bool parentGone = false;
      while (::read(s.signals, &info, sizeof info) > 0) {
        if (static_cast<int>(info.ssi_signo) == kParentGone) parentGone = true;
      }
      if (parentGone) break;
      s.reap();
    }
    if (p[0].revents != 0 && !s.serve()) break;
  }
  endEverything();
  return 0;
}
