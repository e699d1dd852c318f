// The supervisor process below which commands run (see src/supervisor/supervisor.cpp for the
// program itself).
//
// A Supervisor is started once and then runs one command at a time; a job keeps one for all of
// its steps, so a step pays for starting its command and nothing more. Every command's tree
// stays below the supervisor until it has been ended, whatever it does to escape.
//
// The supervisor ends when this object is destroyed, and also when the thread that started it
// ends: start it on the thread that will use it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logs/writer.h"

namespace vrk::engine {

// What is known of one command; shared by the supervisor's event thread, the command's output
// reader and its owner.
struct CommandState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool answered = false;  // the supervisor said kStarted or kRefused
  int refused = 0;        // errno of a refusal
  pid_t command = -1;
  bool exited = false;
  int waitStatus = 0;
  bool lost = false;       // the supervisor ended before reporting the command's end
  bool treeEmpty = false;  // nothing is left below the supervisor, or it has gone

  // The output side.
  int outFd = -1;
  bool readerDone = false;
  std::atomic<bool> stopReading{false};
  std::mutex outMu;
  logs::Writer* out = nullptr;
};

struct CommandRequest {
  std::string path;  // the program to execute
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;  // empty: stay
};

class Supervisor {
 public:
  static Result<std::shared_ptr<Supervisor>> Start();
  // Closes the control socket (the supervisor kills what is left of the current command's group
  // and ends) and reaps it.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // True while a command's tree is alive, or once the supervisor has gone: then it takes no
  // command.
  bool Busy();
  // Hands over a command. `outW` and `startErrW` are passed to the supervisor (the caller keeps
  // and closes its own copies). From here on `state` receives the command's events.
  std::optional<Error> Launch(const CommandRequest& req, int outW, int startErrW,
                    std::shared_ptr<CommandState> state);
  // Kills the command's group and everything else below the supervisor, re-reading the process
  // table until nothing is left (bounded). Nothing happens once the supervisor has been reaped.
  void KillBelow(pid_t group);

 private:
  Supervisor() = default;
  void events();

  pid_t pid_ = -1;
  int control_ = -1;
  std::thread events_;

  std::mutex mu_;
  std::shared_ptr<CommandState> current_;
  bool gone_ = false;

  // Held while the tree below the supervisor is walked and while the supervisor is reaped, so a
  // walk never starts from a pid that has been given to another process.
  std::mutex reapMu_;
  bool reaped_ = false;
};

}  // namespace vrk::engine
