// The tool check: which of the usual build tools are installed, in which version, and which shell
// steps use by default.
#pragma once

#include <string>
#include <vector>

namespace vrk::setup {

struct Check {
  std::string Name;
  bool Available = false;
  std::string Version;  // first line of what the tool printed
  std::string Error;    // why it is not available
};

struct Report {
  std::string OS;
  std::string Architecture;
  std::string DefaultShell;
  std::vector<Check> Checks;  // always the eight tools, in a fixed order
};

// Runs the eight checks one after another, each to its end.
Report Run();

// Starts `program` (found through PATH) with `args` in the current folder and environment and
// waits for it. Not startable or a non-zero exit: not available, with the reason. Otherwise the
// first line of the trimmed standard output, or of the trimmed standard error when the output is
// empty, with terminal escape sequences removed.
Check commandCheck(const std::string& name, const std::string& program,
                   const std::vector<std::string>& args);
// "python", or "python3" when "python" is not available, reported as "Python".
Check pythonCheck();
// `docker version`, checked like any tool; when the client answered but its engine did not, the
// exit error is followed by " (engine not running)".
Check dockerCheck();
// Whether a failed `docker version` with this output means the client is there but no engine is
// listening (permission problems do not count).
bool dockerEngineDown(const std::string& out, const std::string& err);

// COMSPEC when set and not empty; "sh" otherwise, the shell steps use on this platform.
std::string defaultShell();

// The text before the first carriage return or line feed.
std::string firstLine(const std::string& s);

// The report as the doctor command prints it.
std::string FormatReport(const Report& r);

}  // namespace vrk::setup
