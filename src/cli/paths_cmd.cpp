// vrk paths: where the program keeps its machine-wide files.
#include <ostream>

#include "base/flags.h"
#include "cli/commands.h"
#include "setup/app_paths.h"

namespace vrk::cli {

Status pathsCommand(const Args& args, std::ostream& out) {
  FlagSet fs("paths");
  bool json = false;
  fs.Bool("json", &json, "print machine-readable JSON");
  // Words left over after the flags are refused as well, so `vrk paths foo` ends with the usage
  // error before any path is looked up.
  if (!fs.Parse(args) || !fs.Args().empty()) {
    return Fail("usage: vrk paths [--json]", ErrorKind::Usage);
  }
  // Resolved before the first write, so a failure prints no partial list; the JSON and text forms
  // both read this one result.
  Result<setup::Paths> paths = setup::DefaultPaths();
  if (!paths) return Fail(paths.error());
  if (json) {
    out << setup::PathsJson(*paths) << '\n';
  } else {
    out << "Application data: " << paths->AppDataDir << '\n'
        << "Server log: " << paths->ServerLog << '\n'
        << "Project registry: " << paths->ProjectRegistry << '\n'
        << "Default projects workspace: " << paths->DefaultProjectsWorkspace << '\n';
  }
  return checkWritten(out);
}

}  // namespace vrk::cli
