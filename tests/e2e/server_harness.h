// `vrk serve` as a user starts it: a process of its own on a free loopback port, its application
// data inside the sandbox, spoken to over HTTP. The process is killed (with everything it started)
// when the test ends, whatever happened.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace vrk::e2e {

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed)
  std::string body;
  std::map<std::string, std::string> headers;
  nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

class ServerProcess {
 public:
  // Starts `vrk serve --port <free port> <extra args>` in the sandbox's project folder and waits
  // until /api/health answers (or the process ends).
  explicit ServerProcess(const Sandbox& sb, std::vector<std::string> extraArgs = {},
                         int port = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  bool up() const { return up_; }

  HttpReply Get(const std::string& path,
                const std::map<std::string, std::string>& headers = {}) const;
  HttpReply Post(const std::string& path, const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {}) const;
  HttpReply Patch(const std::string& path, const std::string& body) const;
  HttpReply Delete(const std::string& path, const std::string& body = "") const;
  // Any method and raw headers (Host, Origin, Content-Type as given).
  HttpReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers) const;

  // Sends a signal to the server process alone.
  void Signal(int sig) const;
  // Waits for the process to end; the exit status, or -1 on timeout / 128+signal when killed.
  int Wait(std::chrono::milliseconds limit);
  std::string out() const;  // what it printed so far
  std::string err() const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  bool up_ = false;
  bool ended_ = false;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::string& path);

// A free TCP port on 127.0.0.1 (free when asked; another program may take it afterwards).
int FreePort();

// A project "demo" (created when missing) with one pipeline of the given definition; returns the
// pipeline's folder.
std::filesystem::path createPipeline(const ServerProcess& srv, const Sandbox& sb,
                                     const std::string& name, const std::string& yaml);
// Starts a run of a pipeline of "demo"; its build id.
std::string startRun(const ServerProcess& srv, const std::string& pipeline,
                     const std::string& body = "");
// The record of a run of a pipeline of "demo", as the API gives it.
nlohmann::json record(const ServerProcess& srv, const std::string& pipeline,
                      const std::string& build);
// Polls the record until its status is terminal (at most a minute); the last record seen.
nlohmann::json waitTerminal(const ServerProcess& srv, const std::string& pipeline,
                            const std::string& build);

// A connected blocking TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// A memory figure of a process from /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
size_t ProcessMemoryKiB(int pid, const std::string& field);

// Polls `probe` until it returns true or `limit` passes; returns its last answer.
bool Eventually(const std::function<bool()>& probe,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vrk::e2e
