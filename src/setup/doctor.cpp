#include "setup/doctor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "logs/sanitize.h"
#include "store/build.h"

extern char** environ;

namespace vrk::setup {

namespace {

// The program's path through PATH, or empty when no executable file of that name is on it.
std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : "";
  }
  const char* path = std::getenv("PATH");
  for (std::string dir : Split(path != nullptr ? path : "", ":")) {
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

struct Outcome {
  std::string startError;  // set when the program could not be started
  int status = 0;          // waitpid status
  std::string out;
  std::string err;
};

// Runs the program to its end with standard input from /dev/null, reading both pipes together so
// that neither can fill up and stall the tool.
Outcome runTool(const std::string& path, const std::string& program,
                const std::vector<std::string>& args) {
  Outcome o;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    o.startError = "pipe: " + ErrnoText(errno);
    return o;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    o.startError = "pipe: " + ErrnoText(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    o.startError = fmt::format("start {}: {}", path, ErrnoText(rc));
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return o;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  while (::waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  return o;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "unknown exit";
}

std::string padded(const std::string& name) { return fmt::format("{:<16}", name + ":"); }

}  // namespace

std::string firstLine(const std::string& s) {
  const size_t end = s.find_first_of("\r\n");
  return end == std::string::npos ? s : s.substr(0, end);
}

std::string defaultShell() {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && comspec[0] != '\0') return comspec;
  return "sh";
}

namespace {

// Runs the tool and fills the check; `raw` receives what it printed, for callers that look
// closer at a failure.
Check runCheck(const std::string& name, const std::string& program,
               const std::vector<std::string>& args, Outcome* raw) {
  Check c;
  c.Name = name;
  const std::string path = lookPath(program);
  if (path.empty()) {
    c.Error = fmt::format("{}: executable file not found in PATH", Quote(program));
    return c;
  }
  Outcome o = runTool(path, program, args);
  if (!o.startError.empty()) {
    c.Error = o.startError;
    return c;
  }
  if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) != 0) {
    c.Error = exitText(o.status);
    if (raw != nullptr) *raw = std::move(o);
    return c;
  }
  c.Available = true;
  // Some tools colour their version line even when nobody is looking (mvn prints bold escapes
  // into a pipe); the report is plain text.
  const std::string out(TrimSpace(logs::Sanitize(o.out)));
  c.Version = firstLine(out.empty() ? std::string(TrimSpace(logs::Sanitize(o.err))) : out);
  return c;
}

bool containsFolded(std::string_view text, std::string_view word) {
  return ToLower(text).find(ToLower(word)) != std::string::npos;
}

}  // namespace

Check commandCheck(const std::string& name, const std::string& program,
                   const std::vector<std::string>& args) {
  return runCheck(name, program, args, nullptr);
}

bool dockerEngineDown(const std::string& out, const std::string& err) {
  // The client could not reach its engine because nothing is listening; a refused permission is
  // a different problem and keeps the plain exit error.
  if (containsFolded(err, "permission denied")) return false;
  if (containsFolded(err, "cannot connect to the docker daemon") ||
      containsFolded(err, "is the docker daemon running")) {
    return true;
  }
  // `docker version` prints its own part first; a failure after that is the engine's part.
  return TrimSpace(out).starts_with("Client");
}

Check dockerCheck() {
  Outcome raw;
  Check c = runCheck("Docker", "docker", {"version"}, &raw);
  if (!c.Available && raw.startError.empty() && WIFEXITED(raw.status) &&
      dockerEngineDown(raw.out, raw.err)) {
    c.Error += " (engine not running)";
  }
  return c;
}

Check pythonCheck() {
  Check c = commandCheck("Python", "python", {"--version"});
  if (c.Available) return c;
  return commandCheck("Python", "python3", {"--version"});
}

Report Run() {
  Report r;
  r.OS = store::HostOS();
  r.Architecture = store::HostArchitecture();
  r.DefaultShell = defaultShell();
  r.Checks.push_back(dockerCheck());
  r.Checks.push_back(commandCheck("Docker Compose", "docker", {"compose", "version"}));
  r.Checks.push_back(commandCheck("Go", "go", {"version"}));
  r.Checks.push_back(commandCheck("Node.js", "node", {"--version"}));
  r.Checks.push_back(commandCheck("npm", "npm", {"--version"}));
  r.Checks.push_back(pythonCheck());
  r.Checks.push_back(commandCheck("Java", "java", {"-version"}));
  r.Checks.push_back(commandCheck("Maven", "mvn", {"-version"}));
  return r;
}

std::string FormatReport(const Report& r) {
  std::string out = "Environment:\n";
  out += "  OS:           " + r.OS + "\n";
  out += "  Architecture: " + r.Architecture + "\n";
  out += "  Shell:        " + r.DefaultShell + "\n";
  out += "\nTools:\n";
  for (const Check& c : r.Checks) {
    if (c.Available) {
      out += "  " + padded(c.Name) + " yes  " + c.Version + "\n";
    } else {
      out += "  " + padded(c.Name) + " no   " + c.Error + "\n";
    }
  }
  return out;
}

}  // namespace vrk::setup
