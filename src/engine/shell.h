// Turning a step's shell name and command into a program to start, and reading back the outputs
// file a command writes its key=value results to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::engine {

struct ShellProgram {
  std::string program;             // a full path, or a bare name to look up when starting
  std::vector<std::string> args;   // the arguments after the program name
};

// What shell selection reads from the running process: COMSPEC (absent or empty selects `sh`)
// and the program search path.
struct ShellEnvironment {
  std::optional<std::string> comspec;
  std::string path;
};

// The shell environment of this process (COMSPEC and PATH as they are now).
ShellEnvironment currentShellEnvironment();

// The program and arguments that run `command` under `shell` (trimmed, compared exactly):
// "", "default" -> COMSPEC /C command, or `sh -e -c command` found on PATH when COMSPEC is unset
// or empty; "cmd" -> cmd.exe /C; "sh" -> full path on PATH, -e -c; "bash" -> full path on PATH,
// -e -o pipefail -c; "pwsh" -> full path,
// -NoProfile -Command; "powershell" -> checked on PATH, started by name with
// -NoProfile -ExecutionPolicy Bypass -Command. The command is always one argument.
Result<ShellProgram> shellCommand(std::string_view command, std::string_view shell);
Result<ShellProgram> shellCommandIn(std::string_view command, std::string_view shell,
                                    const ShellEnvironment& env);

// The first executable regular file named `name` in the ':'-separated directory list (an empty
// entry means the current directory). A name holding a '/' is checked as it is.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathList);

// Reads the outputs file: key=value lines, a trailing CR dropped, empty lines and lines without
// "=" ignored, later keys replacing earlier ones. A missing file gives no map and no error; a key
// that is not an identifier, or a line longer than 65535 bytes, is an error. The step may have
// replaced the file with anything: only a regular file is read (a link, a pipe or a folder is an
// error, and nothing here waits for a writer), and one above kMaxOutputFile bytes is an error.
Result<std::optional<pipeline::StringMap>> parseOutputFile(const std::string& path);

// An outputs file that exists; `fd` stays open for as long as the attempt runs, so that a sweep of
// the temporary folder sees the file in use (see store::SweepTempFiles).
struct OutputFile {
  std::string path;  // absolute
  int fd = -1;
};

// Creates an empty file "vrk-output-<random number>" (0600) in `dir`, creating the folder when
// it is missing, and returns its absolute path with an open descriptor on it.
Result<OutputFile> createOutputFile(const std::string& dir);

inline constexpr size_t kMaxOutputFile = size_t{1} << 20;
inline constexpr size_t kMaxOutputLine = 65535;

}  // namespace vrk::engine
