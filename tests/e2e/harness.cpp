/*
 * Runs a program in a throwaway folder tree and captures its output, exit status and running time
 * for the tests. A Sandbox creates the tree when it is built and deletes it when it is destroyed;
 * run puts the vrk binary in front of the arguments and hands over to exec. exec starts the child
 * with an environment made from scratch, reads both outputs until they close or the deadline
 * passes, then collects the child. The free functions pick values out of the captured text, load
 * build records, and find or kill processes by an entry in their environment.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vrk::e2e {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change the
// value.
[[noreturn]] void fatal(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An empty TMPDIR counts as unset.
std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// Reads both pipes until they close or the deadline passes. Returns false on timeout.
bool drain(int outFd, int errFd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so a steady trickle of output cannot push the deadline back. The
    // cast rounds down, so less than a millisecond left already counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("poll");
    }
    if (n == 0) return false;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: read first hands out what is still buffered
      // and then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return true;
}

}  // namespace

std::string VrkBinary() { return VRK_BINARY; }
std::string SourceDir() { return VRK_SOURCE_DIR; }

// Returns the rest of the first line that starts with the label, a colon and a space: "Build ID"
// on "Build ID: b1" gives "b1". Indented lines do not match, and a missing label gives the same
// empty string as an empty value.
std::string LineValue(const std::string& text, const std::string& label) {
  const std::string prefix = label + ": ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    start = end + 1;
  }
  return "";
}

nlohmann::json BuildRecord(const Sandbox& sb, const std::string& id) {
  return nlohmann::json::parse(sb.read(".mirvek-ci/builds/" + id + ".json"));
}

// Takes the id from the run's standard output. Without a "Build ID" line the id is empty, and read
// throws if no file has the resulting name.
nlohmann::json BuildRecord(const Sandbox& sb, const RunResult& r) {
  return BuildRecord(sb, LineValue(r.out, "Build ID"));
}

// Each stream is cut to its first 4000 bytes to keep failure messages readable.
std::string Describe(const RunResult& r) {
  std::ostringstream s;
  s << "status=" << r.status << " signal=" << r.signal << (r.timedOut ? " TIMED OUT" : "")
    << " elapsed=" << r.elapsed.count() << "ms\n--- stdout ---\n"
    << r.out.substr(0, 4000) << "\n--- stderr ---\n" << r.err.substr(0, 4000);
  return s.str();
}

Sandbox::Sandbox() {
  std::string tmpl = tempBase() + "/vrk-e2e-XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so tmpl holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp");
  root_ = tmpl;
  project_ = root_ + "/project";
  for (const char* sub : {"project", "home", "localappdata", "appdata", "workspace", "tmp"}) {
    fs::create_directories(root_ + "/" + sub);
  }
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code form does not throw on a failed delete, which would end the test program from
  // inside a destructor.
  fs::remove_all(root_, ec);
}

std::string Sandbox::path(std::string_view rel) const { return project_ + "/" + std::string(rel); }

void Sandbox::write(std::string_view rel, std::string_view content) const {
  const fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // One check covers both steps, since a failed open leaves the stream in a failed state too.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string Sandbox::read(std::string_view rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path(rel));
  std::ostringstream s;
  // An empty file sets the fail bit on s, but str() still returns the empty string that is wanted.
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Sandbox::environment() const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // Sanitizer settings must reach the program under test in sanitizer builds.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  env["HOME"] = root_ + "/home";
  env["LOCALAPPDATA"] = root_ + "/localappdata";
  env["MIRVEK_APP_DATA_DIR"] = root_ + "/appdata";
  env["MIRVEK_PROJECTS_WORKSPACE"] = root_ + "/workspace";
  env["TMPDIR"] = root_ + "/tmp";
  // Applied last, so a test's own settings replace the defaults above, PATH and HOME included.
  for (const auto& [k, v] : extraEnv_) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

RunResult Sandbox::run(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{VrkBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec(argv, timeout);
}

RunResult Sandbox::exec(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout) const {
  int outPipe[2], errPipe[2];
  // The close-on-exec flag keeps the pipe ends themselves out of the started program; the copies
  // made at 1 and 2 below do not carry it.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) fatal("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) fatal("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so the program cannot wait on the test
  // runner's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, project_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a timeout can end the program and anything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Kept in a named variable because cenv holds pointers into these strings, which must live until
  // the spawn call returns.
  const std::vector<std::string> env = environment();
  std::vector<char*> cenv;
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // There is no PATH search in this call, so argv[0] has to be a path. It returns its error code,
  // which is why rc is copied to errno before fatal.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  // The parent's write ends are closed right after this clean-up; while one stayed open, drain
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    errno = rc;
    fatal("spawn " + argv[0]);
  }

  const auto deadline = start + timeout;
  // A background process that inherited the outputs keeps them open, so the run counts as timed
  // out even if the program itself has ended.
  r.timedOut = !drain(outPipe[0], errPipe[0], r.out, r.err, deadline);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // The program may close its outputs and still not end; keep to the deadline while waiting.
  int wstatus = 0;
  while (!r.timedOut) {
    // Returns 0 while the child is still running, which leads to the deadline check and a short
    // sleep.
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) fatal("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      break;
    }
    ::usleep(1000);
  }
  if (r.timedOut) {
    ::kill(-pid, SIGKILL);
    // The killed child still has to be collected, or it would stay behind as a zombie; a wait
    // interrupted by a signal is repeated.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  // Overrides any exit status, so a timed-out run never looks like a success, even if the program
  // exited just before the kill.
  if (r.timedOut) r.status = -1;
  return r;
}

std::vector<int> ProcessesWith(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain system calls: a process that ends while it is read is an error to a
    // stream, and simply an empty file here.
    std::string env;
    int fd = ::open((e.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    // Entries in environ end with a zero byte. Putting one in front as well lets the first entry
    // match, and "A=1" finds neither "BA=1" nor "A=12". A process whose environment cannot be read
    // does not match a non-empty marker.
    if (('\0' + env).find('\0' + marker + '\0') != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Gives the processes until the limit to end by themselves. Those left are killed but still
// returned, so a test can report them and nothing runs on; a limit of zero means a single scan.
std::vector<int> SurvivorsWith(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<int> left = ProcessesWith(marker);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20 * 1000);
    left = ProcessesWith(marker);
  }
  KillAll(left);
  return left;
}

void KillAll(const std::vector<int>& pids) {
  // A process that has ended in the meantime only makes kill fail, and that result is ignored.
  for (int pid : pids) ::kill(pid, SIGKILL);
}

// check waits for make and uses both its artifact and its output: with the default target, verify
// prints "got built-dev v=7". No step creates READY, so a test decides whether verify finds it.
// docs has no needs and does not depend on the other two jobs.
const char* const kMakeCheckPipeline =
    "schema: mirvek/v1\n"
    "name: ship\n"
    "parameters:\n"
    "  - name: target\n"
    "    default: dev\n"
    "  - name: deployToken\n"
    "    secret: true\n"
    "    default: placeholder\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: make\n"
    "        steps:\n"
    "          - name: compile\n"
    "            run: |\n"
    "              mkdir -p out && echo \"built-${params.target}\" > out/app.txt\n"
    "              echo \"version=7\" >> \"$VRK_OUTPUT\"\n"
    "            artifacts:\n"
    "              - out/app.txt\n"
    "      - name: check\n"
    "        needs:\n"
    "          - make\n"
    "        steps:\n"
    "          - name: fetch\n"
    "            downloadArtifacts:\n"
    "              from: make\n"
    "              to: got\n"
    "              overwrite: true\n"
    "          - name: verify\n"
    "            run: |\n"
    "              test -f READY\n"
    "              echo \"got $(cat got/out/app.txt) v=${needs.make.outputs.version}\"\n"
    "      - name: docs\n"
    "        steps:\n"
    "          - name: write\n"
    "            run: echo docs-written\n";


}  // namespace vrk::e2e
