// The supervisor process below which commands run (see src/supervisor/supervisor.cpp for the
// program itself).
//
// A Supervisor is started once and then runs one command at a time; a job keeps one for all of
// its steps, so a step pays for starting its command and nothing more. Every command's tree
// stays below the supervisor until it has been ended, whatever it does to escape.
//
// The supervisor ends when this object is destroyed, and also when the thread that started it
// ends: start it on the thread that will use it. Nothing here runs a thread of its own: the
// thread waiting for a command reads the supervisor's reports and the command's output itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/supervisor_protocol.h"

namespace vrk::engine {

// What the supervisor has reported of one command.
struct CommandState {
  bool answered = false;  // the supervisor said kStarted or kRefused
  int refused = 0;        // errno of a refusal
  pid_t command = -1;
  bool exited = false;
  int waitStatus = 0;
  bool lost = false;       // the supervisor ended before reporting the command's end
  bool treeEmpty = false;  // nothing is left below the supervisor, or it has gone
};

struct CommandRequest {
  std::string path;  // the program to execute
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;  // empty: stay
};

// Used by one thread at a time: the owner polls ControlFd and calls Receive when it is readable.
class Supervisor {
 public:
  static Result<std::shared_ptr<Supervisor>> Start();
  // Closes the control socket (the supervisor kills what is left of the current command's group
  // and ends) and reaps it.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // True while a command's tree is alive, or once the supervisor has gone: then it takes no
  // command. Takes in whatever the supervisor has reported so far.
  bool Busy();
  // Hands over a command. `outW` and `startErrW` are passed to the supervisor (the caller keeps
  // and closes its own copies). From here on Receive fills `state`.
  std::optional<Error> Launch(const CommandRequest& req, int outW, int startErrW,
                              std::shared_ptr<CommandState> state);
  // The socket to wait on for reports; -1 once the supervisor has gone.
  int ControlFd() const { return gone_ ? -1 : control_; }
  // Takes in every report that has arrived, without waiting. Notices the supervisor's end.
  void Receive();
  // Kills the command's group and everything else below the supervisor, re-reading the process
  // table until nothing is left (bounded). Nothing happens once the supervisor has gone.
  void KillBelow(pid_t group);

 private:
  Supervisor() = default;
  void dispatch(const supervisor::Record& r);
  void lose();

  pid_t pid_ = -1;
  int control_ = -1;
  std::shared_ptr<CommandState> current_;
  bool gone_ = false;
  char partial_[sizeof(supervisor::Record)] = {};
  size_t partialLen_ = 0;
};

}  // namespace vrk::engine
