// Runs the built vrk binary the way a user would: in a fresh temporary folder, with an environment
// that points every application folder into that temporary folder, capturing standard output,
// standard error and the exit status. A command that does not finish within its time limit is
// killed and reported as timed out, so a hang fails the test instead of blocking the suite.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrk::e2e {

struct RunResult {
  int status = -1;         // exit status; -1 when killed by a signal or timed out
  int signal = 0;          // the signal that ended the process, 0 when it exited
  bool timedOut = false;
  std::string out;         // standard output
  std::string err;         // standard error
  std::chrono::milliseconds elapsed{0};
};

// Describes a result for assertion messages.
std::string Describe(const RunResult& r);

// The value after "<label>: " on the first line of `text` that starts with it ("" when none does).
std::string LineValue(const std::string& text, const std::string& label);

// A pipeline for reruns: "make" builds the artifact out/app.txt and the output version=7; "check"
// needs both and fails until a file READY exists in the project; "docs" stands alone. Parameters:
// "target" (default dev) and the secret "deployToken" (default placeholder).
extern const char* const kMakeCheckPipeline;

class Sandbox;
// The stored record of build `id` in the sandbox's project, parsed.
nlohmann::json BuildRecord(const Sandbox& sb, const std::string& id);
// The stored record of the build a run printed as "Build ID: ...".
nlohmann::json BuildRecord(const Sandbox& sb, const RunResult& r);

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The temporary folder that holds everything.
  const std::string& root() const { return root_; }
  // The project folder commands run in (root/project).
  const std::string& project() const { return project_; }
  // An absolute path inside the project folder.
  std::string path(std::string_view rel) const;

  // Writes a file inside the project folder, creating parent folders.
  void write(std::string_view rel, std::string_view content) const;
  std::string read(std::string_view rel) const;

  // Extra environment variables for every later run (empty value removes nothing: it sets "").
  void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }

  // Runs `vrk <args>` in the project folder.
  RunResult run(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Runs any program in the project folder with the sandbox environment.
  RunResult exec(const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The environment every program started in the sandbox gets, as NAME=value entries.
  std::vector<std::string> environment() const;

 private:

  std::string root_;
  std::string project_;
  std::map<std::string, std::string> extraEnv_;
};

// Processes whose environment holds `marker` (a NAME=value entry given to the steps).
std::vector<int> ProcessesWith(const std::string& marker);
// Waits up to `limit` for every process holding `marker` to be gone, then kills and returns
// whatever is still there.
std::vector<int> SurvivorsWith(const std::string& marker,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(0));
void KillAll(const std::vector<int>& pids);

// The path of the vrk binary under test.
std::string VrkBinary();
// The repository root (for the example project).
std::string SourceDir();

}  // namespace vrk::e2e
