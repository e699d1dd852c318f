/*
 * Turns a step's command text into a program with arguments, and manages the file through which
 * the command hands back its key=value outputs. A caller creates the file with createOutputFile,
 * starts what shellCommand returns, and reads the results with parseOutputFile, which may also be
 * called while the command is still writing. Named shells other than cmd are searched for through
 * lookPath, using the PATH captured in a ShellEnvironment. Failures come back as error results
 * whose text names the shell, path or key concerned.
 */
#include "engine/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/fs.h"
#include "base/real_path.h"
#include "base/text.h"

namespace vrk::engine {

namespace {

// The regular-file test matters because directories usually carry execute permission and would
// pass `access` alone. `stat` follows links, so a link to an executable counts.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> findShell(std::string_view selected, const ShellEnvironment& env) {
  std::optional<std::string> found = lookPath(selected, env.path);
  if (!found) return Fail("shell " + Quote(selected) + " is not available on PATH");
  return *found;
}

// Output keys become environment-like names in later references, so they must be identifiers:
// ^[A-Za-z_][A-Za-z0-9_]*$.
bool isOutputKey(std::string_view key) {
  if (key.empty()) return false;
  // Explicit ASCII ranges keep the answer independent of the locale. "2nd" fails on its first
  // character and "a-b" on the dash.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

ShellEnvironment currentShellEnvironment() {
  ShellEnvironment env;
  if (const char* c = std::getenv("COMSPEC")) env.comspec = c;
  if (const char* p = std::getenv("PATH")) env.path = p;
  return env;
}

// A name containing a slash is taken as a path and never searched for; otherwise the directories
// are tried from left to right and the first executable file wins.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathList) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    size_t colon = pathList.find(':', start);
    std::string_view dir = pathList.substr(start, colon == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : colon - start);
    // An empty entry stands for the current directory: "/a::/b" with the name "sh" tries /a/sh,
    // ./sh and /b/sh. An empty list counts as one empty entry.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" +
                            std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    // After a trailing colon `start` equals the list's length, which `substr` still accepts,
    // giving one last empty entry.
    start = colon + 1;
  }
  return std::nullopt;
}

Result<ShellProgram> shellCommand(std::string_view command, std::string_view shell) {
  return shellCommandIn(command, shell, currentShellEnvironment());
}

// The command stays a single argument, so no quoting is added here and the chosen shell does all
// the parsing.
Result<ShellProgram> shellCommandIn(std::string_view command, std::string_view shell,
                                    const ShellEnvironment& env) {
  std::string selected(TrimSpace(shell));
  std::string cmd(command);
  if (selected.empty() || selected == "default") {
    // COMSPEC decides only when no shell was chosen; an explicit name below ignores it.
    if (env.comspec && !env.comspec->empty()) return ShellProgram{*env.comspec, {"/C", cmd}};
    // Without COMSPEC this system's shell is sh, run like the explicit `sh` below.
    auto sh = findShell("sh", env);
    if (!sh) return Fail(sh.error());
    return ShellProgram{*sh, {"-e", "-c", cmd}};
  }
  // No lookup happens for cmd, so a missing program is not noticed at this point, unlike with the
  // shells below.
  if (selected == "cmd") return ShellProgram{"cmd.exe", {"/C", cmd}};
  // A failing line fails the step: sh stops at the first failing command (-e), and bash also
  // counts a failure anywhere in a pipeline (pipefail), so `make test | tee log` cannot pass when
  // the tests fail. A script that wants to carry on after a failure says `set +e`.
  if (selected == "sh") {
    auto path = findShell(selected, env);
    if (!path) return Fail(path.error());
    return ShellProgram{*path, {"-e", "-c", cmd}};
  }
  if (selected == "bash") {
    auto path = findShell(selected, env);
    if (!path) return Fail(path.error());
    return ShellProgram{*path, {"-e", "-o", "pipefail", "-c", cmd}};
  }
  if (selected == "pwsh") {
    auto path = findShell(selected, env);
    if (!path) return Fail(path.error());
    return ShellProgram{*path, {"-NoProfile", "-Command", cmd}};
  }
  if (selected == "powershell") {
    auto path = findShell(selected, env);
    if (!path) return Fail(path.error());
    return ShellProgram{"powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", cmd}};
  }
  // Names are compared exactly after trimming, so "Bash" ends up here too.
  return Fail("invalid shell " + Quote(selected));
}

namespace {

// The outputs file's text. O_NONBLOCK keeps the open of a pipe from waiting for a writer that may
// never come, O_NOFOLLOW keeps a link from leading the read elsewhere, and the read stops one byte
// past the limit.
Result<std::optional<std::string>> readOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file is not an error: the empty optional lets callers treat it as a step without
    // outputs.
    if (err == ENOENT) return std::optional<std::string>{};
    if (err == ELOOP) return Fail("read outputs file " + path + ": it is a symbolic link");
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checking the open descriptor rather than the path guarantees that the file examined is the one
  // being read.
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("read outputs file " + path + ": not a regular file");
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Counting the bytes actually read, instead of relying on `st_size`, bounds memory even if the
    // file grows during the loop.
    if (text.size() > kMaxOutputFile) {
      return Fail("read outputs file " + path + ": larger than " +
                  std::to_string(kMaxOutputFile) + " bytes (1 MiB)");
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// There are three outcomes: an error, an empty optional when the file does not exist, and a map,
// which is empty when no line held an output. One bad key or overlong line discards the whole
// result.
Result<std::optional<pipeline::StringMap>> parseOutputFile(const std::string& path) {
  auto text = readOutputFile(path);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<pipeline::StringMap>{};
  pipeline::StringMap out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The length is tested before a trailing carriage return is removed, so that byte counts
    // towards the limit.
    if (line.size() > kMaxOutputLine) {
      return Fail("read " + path + ": line too long (more than " +
                  std::to_string(kMaxOutputLine) + " bytes)");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // Lines without "=" are ignored, whereas "=x" has an empty key and fails the check below.
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (!isOutputKey(key)) {
      return Fail("invalid output key " + Quote(key) +
                  ": output keys must match ^[A-Za-z_][A-Za-z0-9_]*$");
    }
    // Only the first "=" splits, so "URL=a=b" stores "a=b" under URL. A repeated key keeps its
    // last value, and "A=" stores an empty one.
    out[std::string(key)] = std::string(line.substr(eq + 1));
  }
  return std::optional<pipeline::StringMap>(std::move(out));
}

// The caller owns the returned descriptor and the file, and must close the one and remove the
// other, as OutputFileGuard does.
Result<OutputFile> createOutputFile(const std::string& dir) {
  // The path is exported to the command, which may run in another directory, so a relative one
  // could point elsewhere.
  auto absDir = AbsolutePath(dir);
  if (!absDir) return Fail(absDir.error());
  if (auto made = MakeDirs(*absDir); !made) return Fail(made.error());
  // Jobs run on threads of their own and the generator has no locking, so each thread seeds and
  // keeps its own.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int lastErr = 0;
  for (int i = 0; i < 100; ++i) {
    std::string path = *absDir + "/vrk-output-" + std::to_string(rng() % 10000000000ULL);
    // O_EXCL makes an existing name fail instead of being reused, so two attempts cannot end up
    // sharing a file.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return OutputFile{path, fd};
    lastErr = errno;
    // Only a name collision is worth another random number; other errors would most likely just
    // repeat.
    if (lastErr != EEXIST) break;
  }
  return Fail("create outputs file in " + *absDir + ": " + ErrnoText(lastErr));
}

}  // namespace vrk::engine
