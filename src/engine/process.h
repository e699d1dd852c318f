// Child processes for run steps.
//
// Every command runs below a supervisor process (engine/supervisor.h) that marks itself a child
// subreaper, starts the command in a new session (and so a new process group of which it is the
// leader) and reaps everything below it. A descendant that daemonises (setsid, double fork) and
// loses its parent is therefore re-parented to the supervisor instead of init, so the whole tree
// of a step stays reachable through the parent links in /proc until it has been ended. A job
// passes its own supervisor for all of its steps; without one, a command gets one of its own.
//
// The command's standard output and standard error share one pipe (so their relative order is
// kept), copied into the given writer by whichever call is waiting on the command; standard
// input is /dev/null. A ChildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <stop_token>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "engine/supervisor.h"
#include "logs/writer.h"

namespace vrk::engine {

struct ProcessOptions {
  std::string program;            // a path, or a bare name looked up on this process's PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working directory; empty keeps the current one
  std::vector<std::string> env;   // the complete environment, "NAME=value" each
  logs::Writer* output = nullptr; // receives standard output and error; null discards them
  std::shared_ptr<Supervisor> supervisor;  // null, or busy: the command gets a supervisor of its own
};

class ChildProcess {
 public:
  // Starts the command. Failures to find the program, enter the directory or execute the program
  // are returned here ("exec: \"x\": executable file not found in $PATH", "chdir <dir>: ...",
  // "fork/exec <path>: ...").
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& opts);
  // Ends whatever is still running and releases everything (see Finish).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // Waits until the command's main process has ended or `ctx` is done. Returns the exit result
  // (no error for exit code 0, else "exit status N" or "signal: <name>"), or nothing when `ctx`
  // ended first.
  std::optional<Status> Wait(const Context& ctx);
  // The same, waiting at most `limit`.
  std::optional<Status> WaitFor(Duration limit);
  // Kills the command's process group and every process below the supervisor, re-reading /proc
  // until none is left (bounded). Does nothing once the tree is known to be gone.
  void KillTree();
  // Called once the main process has ended or has been killed: ends whatever the command left
  // running (a step leaves nothing behind), reads the rest of the output until the pipe closes,
  // and waits until nothing is left below the supervisor. Never blocks for long: when the pipe
  // stays open (some process outside the tree holds it) reading stops after a short grace
  // period, and a tree that will not die keeps its supervisor busy (the next command gets one of
  // its own). After Finish the writer is no longer used.
  void Finish();

 private:
  ChildProcess() = default;
  // Copies output and takes in the supervisor's reports until `done` holds (true), the deadline
  // passes or `stop` is requested (false).
  template <class Done>
  bool pump(Done done, std::optional<std::chrono::steady_clock::time_point> deadline,
            const std::stop_token* stop);
  void readOutput();
  void closeOutput();

  std::shared_ptr<Supervisor> sup_;
  std::shared_ptr<CommandState> st_;
  int outFd_ = -1;
  logs::Writer* out_ = nullptr;
  int wakeFd_ = -1;  // signalled when a waiting call's stop token is requested
  std::vector<char> buf_;
  bool finished_ = false;
};

// Ends a started process and every process it started. Failures are not reported. Does nothing
// for a null process.
void killProcessTree(ChildProcess* p);

}  // namespace vrk::engine
