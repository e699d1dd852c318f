/*
 * Runs the server binary as a child process in its own process group, speaks HTTP to it on
 * loopback and keeps its output in two sandbox files. The constructor returns once the server
 * answers, ends or 20 seconds pass, and throws only when no port or process can be had, so up()
 * has to be checked first. Requests go through Send, and the free functions build on Post and Get
 * to create pipelines, start runs and poll records. ended_ records that the child was reaped,
 * after which its pid is not waited for again.
 */
#include "e2e/server_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace vrk::e2e {

// A file that cannot be opened puts nothing into the stream, so callers cannot tell it from an
// empty one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With exceptions off, bad input (an empty body too) gives a discarded value; indexing that by a
// key throws a type_error, whereas a missing key in a real object gives null.
nlohmann::json HttpReply::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into the same struct.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The probe comes before the deadline check, so it runs at least once even with a zero limit. A
  // probe that blocks can overrun the limit, since time is checked only between probes.
  while (true) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

ServerProcess::ServerProcess(const Sandbox& sb, std::vector<std::string> extraArgs, int port)
    : dir_(sb.root()), port_(port != 0 ? port : FreePort()) {
  std::vector<std::string> argv{VrkBinary(), "serve", "--port", std::to_string(port_)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  const std::string outPath = dir_ + "/serve.out", errPath = dir_ + "/serve.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order they are added. Reading standard input gives
  // end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC means a second server in the same sandbox starts with empty output files.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, sb.project().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the end of the test can take the server and its runs' processes.
  posix_spawnattr_setpgroup(&attr, 0);
  // Without this flag the group set above is ignored. Group 0 means a new group whose id is the
  // child's pid, which is why the destructor can signal -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, so argv must not change or go away before the
  // spawn. env below is a named local for the same reason.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const std::vector<std::string> env = sb.environment();
  std::vector<char*> cenv;
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and takes the path as given,
  // without a PATH search.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn vrk serve failed");
  pid_ = pid;
  up_ = Eventually(
      [&] {
        // Checked before the request, so a server that dies at startup ends the wait at once
        // instead of after 20 seconds. The probe returns true in both cases; the line after the
        // wait tells them apart.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          ended_ = true;
          return true;
        }
        return Get("/api/health").status == 200;
      },
      std::chrono::seconds(20));
  up_ = up_ && !ended_;
}

ServerProcess::~ServerProcess() {
  // The pid check matters because kill with -1 would signal every process the user may reach.
  if (ended_ || pid_ <= 0) return;
  // A stop as a user makes it, so the active runs end their process trees; then whatever is left.
  ::kill(pid_, SIGTERM);
  // ended_ is false here, so a negative result can only mean a timeout. The group is killed last
  // in either case, to take children that outlived the server.
  if (Wait(std::chrono::seconds(10)) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::kill(-pid_, SIGKILL);
}

HttpReply ServerProcess::Send(const std::string& method, const std::string& path,
                              const std::string& body,
                              const std::map<std::string, std::string>& headers) const {
  // A new client for each call means a new connection, so no state passes between requests.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  httplib::Headers h;
  std::string type;
  for (const auto& [k, v] : headers) {
    // Content-Type is a separate argument of the httplib calls. It is matched in this exact
    // spelling, and a GET sends neither it nor the body.
    if (k == "Content-Type") type = v;
    else h.emplace(k, v);
  }
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return cli.Get(path, h);
    if (method == "POST") return cli.Post(path, h, body, type);
    if (method == "PATCH") return cli.Patch(path, h, body, type);
    if (method == "PUT") return cli.Put(path, h, body, type);
    if (method == "DELETE") return cli.Delete(path, h, body, type);
    throw std::runtime_error("method " + method);
  };
  httplib::Result res = send();
  HttpReply r;
  // No reply leaves status 0, which the startup probe reads as not yet up.
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  for (const auto& [k, v] : res->headers) r.headers[k] = v;
  return r;
}

HttpReply ServerProcess::Get(const std::string& path,
                             const std::map<std::string, std::string>& headers) const {
  return Send("GET", path, "", headers);
}

HttpReply ServerProcess::Post(const std::string& path, const std::string& body,
                              const std::map<std::string, std::string>& headers) const {
  // The API takes JSON only, bodiless requests included (as the web UI sends them).
  auto h = headers;
  // A type given by the caller wins.
  if (!h.count("Content-Type")) h["Content-Type"] = "application/json";
  return Send("POST", path, body, h);
}

HttpReply ServerProcess::Patch(const std::string& path, const std::string& body) const {
  return Send("PATCH", path, body, {{"Content-Type", "application/json"}});
}

HttpReply ServerProcess::Delete(const std::string& path, const std::string& body) const {
  return Send("DELETE", path, body, {{"Content-Type", "application/json"}});
}

void ServerProcess::Signal(int sig) const { ::kill(pid_, sig); }

int ServerProcess::Wait(std::chrono::milliseconds limit) {
  // The exit status can be collected once, so a second call after success gives -1.
  if (ended_) return -1;
  int status = 0;
  const bool done = Eventually(
      [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!done) return -1;
  ended_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A server killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

std::filesystem::path createPipeline(const ServerProcess& srv, const Sandbox& sb,
                                     const std::string& name, const std::string& yaml) {
  using nlohmann::json;
  HttpReply p = srv.Post("/api/projects", json{{"name", "demo"}}.dump());
  // The second pipeline of a test finds the project already there, and that error is accepted.
  EXPECT_TRUE(p.status == 200 || p.json()["error"]["message"] == "project demo already exists")
      << p.body;
  HttpReply q = srv.Post("/api/projects/demo/pipelines", json{{"name", name}, {"yaml", yaml}}.dump());
  EXPECT_EQ(q.status, 200) << q.body;
  // The folder is named by the ID in the reply, not by the name asked for.
  return std::filesystem::path(sb.root()) / "workspace" / "demo" / "pipelines" /
         q.json()["data"]["ID"].get<std::string>();
}

std::string startRun(const ServerProcess& srv, const std::string& pipeline,
                     const std::string& body) {
  HttpReply r = srv.Post("/api/projects/demo/pipelines/" + pipeline + "/run", body);
  EXPECT_EQ(r.status, 202) << r.body;
  // Gives an empty id when the field is missing from the data object.
  return r.json()["data"].value("buildId", "");
}

nlohmann::json record(const ServerProcess& srv, const std::string& pipeline,
                      const std::string& build) {
  return srv.Get("/api/projects/demo/pipelines/" + pipeline + "/runs/" + build).json()["data"];
}

nlohmann::json waitTerminal(const ServerProcess& srv, const std::string& pipeline,
                            const std::string& build) {
  nlohmann::json rec;
  // The result of the wait is dropped: after a minute the last record is returned as it is, so
  // callers check its status themselves.
  Eventually(
      [&] {
        rec = record(srv, pipeline, build);
        const std::string s = rec.value("status", "");
        return s == "success" || s == "failed" || s == "cancelled";
      },
      std::chrono::seconds(60));
  return rec;
}

std::string ServerProcess::out() const { return ReadText(dir_ + "/serve.out"); }
std::string ServerProcess::err() const { return ReadText(dir_ + "/serve.err"); }

}  // namespace vrk::e2e

namespace vrk::e2e {

int ConnectLoopback(int port) {
  // Close-on-exec keeps the socket out of servers spawned later. The caller owns the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t ProcessMemoryKiB(int pid, const std::string& field) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that it begins. strtoull skips the
    // blanks after it and stops before the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace vrk::e2e
