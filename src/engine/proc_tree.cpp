#include "engine/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace vrk::engine {

namespace {

std::optional<ProcEntry> readStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime ..."; the command name may
  // hold spaces and parentheses, so the fields are counted from the last ')'.
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < rest.size() && fields.size() < 20) {
    size_t sp = rest.find(' ', start);
    fields.push_back(rest.substr(start, sp == std::string_view::npos ? std::string_view::npos
                                                                     : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  auto num = [](std::string_view f) { return std::strtoull(std::string(f).c_str(), nullptr, 10); };
  ProcEntry e;
  e.pid = pid;
  e.state = fields[0][0];
  e.ppid = static_cast<pid_t>(num(fields[1]));
  e.pgrp = static_cast<pid_t>(num(fields[2]));
  e.session = static_cast<pid_t>(num(fields[3]));
  e.startTime = num(fields[19]);
  return e;
}

bool isLive(const ProcEntry& e) { return e.state != 'Z' && e.state != 'X' && e.state != 'x'; }

// SIGKILL to `e.pid`, but only while that pid still names the process that was seen in the table.
// A pidfd pins the process, so the start-time check and the signal cannot be split by a reuse.
void killVerified(const ProcEntry& e) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd >= 0) {
    std::optional<ProcEntry> now = readStat(e.pid);
    if (now && now->startTime == e.startTime) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // gone already, or not ours to signal
#endif
  std::optional<ProcEntry> now = readStat(e.pid);
  if (now && now->startTime == e.startTime) ::kill(e.pid, SIGKILL);
}

}  // namespace

std::vector<ProcEntry> readProcTable() {
  std::vector<ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (struct dirent* ent = ::readdir(dir)) {
    const char* name = ent->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (end == nullptr || *end != '\0') continue;
    if (auto e = readStat(static_cast<pid_t>(pid))) table.push_back(*e);
  }
  ::closedir(dir);
  return table;
}

std::vector<ProcEntry> liveDescendants(const std::vector<ProcEntry>& table, pid_t root) {
  std::multimap<pid_t, const ProcEntry*> children;
  for (const ProcEntry& e : table) children.emplace(e.ppid, &e);
  std::vector<ProcEntry> out;
  std::vector<pid_t> todo{root};
  // Parent links form a tree, but a pid reused while the table was read could in theory close a
  // loop; the size bound keeps the walk finite whatever the table holds.
  while (!todo.empty() && out.size() <= table.size()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      const ProcEntry& child = *it->second;
      if (child.pid == root) continue;
      todo.push_back(child.pid);
      if (isLive(child)) out.push_back(child);
    }
  }
  return out;
}

bool killDescendants(pid_t root, pid_t group, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    std::vector<ProcEntry> live = liveDescendants(readProcTable(), root);
    if (live.empty()) return true;
    // The group is only signalled while one of its members is verified to be ours, so a group id
    // that was given to someone else after our group emptied is never hit.
    if (group > 0) {
      for (const ProcEntry& e : live) {
        if (e.pgrp == group) {
          ::kill(-group, SIGKILL);
          break;
        }
      }
    }
    for (const ProcEntry& e : live) killVerified(e);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vrk::engine
