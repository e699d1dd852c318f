#include "snapshot/git_head.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "store/run_numbers.h"

extern char** environ;

namespace vrk::snapshot {

namespace {

// Printable text only: a subject is shown in a terminal and a web page.
std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

// Runs git with `args`, standard output captured (bounded), standard input and error closed off.
// Empty when git cannot start, fails, or outlives `limit` (it is then killed).
std::string runGit(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argvStore{"git"};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Never wait for a prompt, and never take the index lock a user's own git may want.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("GIT_TERMINAL_PROMPT=") || v.starts_with("GIT_OPTIONAL_LOCKS=")) continue;
    envStore.emplace_back(v);
  }
  envStore.emplace_back("GIT_TERMINAL_PROMPT=0");
  envStore.emplace_back("GIT_OPTIONAL_LOCKS=0");
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return "";
  }
  std::string text;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 64 * 1024) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return text;
}

}  // namespace

GitHead ParseGitHead(std::string_view text) {
  GitHead head;
  std::vector<std::string> parts = Split(TrimSpace(text), std::string_view("\0", 1));
  if (parts.size() != 3) return head;
  const std::string commit(TrimSpace(parts[0]));
  if (commit.size() < 7 || commit.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return head;
  }
  head.Commit = commit;
  // "HEAD -> main, origin/main, tag: v1" on a branch; "HEAD, origin/main" when detached.
  for (const std::string& ref : Split(parts[1], ",")) {
    const std::string_view r = TrimSpace(ref);
    if (r.starts_with("HEAD -> ")) head.Branch = std::string(TrimSpace(r.substr(8)));
  }
  head.Subject = withoutControls(TrimSpace(parts[2]));
  return head;
}

GitHead ReadGitHead(const std::string& dir, std::chrono::milliseconds limit) {
  // A repository's own settings must not make this look start a signature check or a file
  // monitor; only the commit is wanted.
  return ParseGitHead(runGit({"-C", dir.empty() ? "." : dir, "-c", "log.showSignature=false",
                              "-c", "core.fsmonitor=false", "--no-pager", "log", "-1",
                              "--no-color", "--format=%H%x00%D%x00%s"},
                             limit));
}

void StampRunTitle(const store::Store& st, store::Build& b, const std::string& dir) {
  b.RunNumber = store::NextRunNumber(st, b.PipelineFilePath);
  const GitHead head = ReadGitHead(dir);
  b.GitCommit = head.Commit;
  b.GitBranch = head.Branch;
  b.GitSubject = head.Subject;
}

}  // namespace vrk::snapshot
