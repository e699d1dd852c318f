/*
 * Maps the words of a command line to command functions and turns their results into a process
 * exit status. exitCode calls run, which answers help requests first and then picks the command by
 * its first word, passing on the remaining words where the command takes them. The build and
 * snapshot words have a second level of their own. Command functions return errors instead of
 * printing them, and exitCode alone writes the error line, after flushing normal output. Help for
 * a single command is cut out of the full help text, so the layout of that text matters to the
 * code.
 */
#include "cli/dispatch.h"

#include <iostream>

#include "base/text.h"
#include "logs/sanitize.h"

namespace vrk::cli {

// This text is also searched by code. commandHelp relies on entries starting with two spaces and
// "vrk ", and on description lines indented by 24 spaces. run looks for the "Cleanup options:"
// heading and the blank line after its list. Changing that layout changes or breaks the help of
// single commands.
const char* const kHelpText =
    "Mirvek CI/CD Studio (vrk)\n"
    "\n"
    "Usage:\n"
    "  vrk version [--json] Show version and build information\n"
    "  vrk init [--template basic|go|node|docker|matrix|cache|parameters|artifacts] [--auto] [--force]\n"
    "                        Initialize local Mirvek CI/CD files\n"
    "  vrk scan [--json]     Scan the current project and recommend a template\n"
    "  vrk paths [--json]    Show application data, log, registry, and workspace paths\n"
    "  vrk serve [--host 127.0.0.1] [--port 37687] [--open] [--debug] [--log-file path] [--no-file-log]\n"
    "                        Start the local-only browser UI\n"
    "  vrk run [--param key=value] [--job name] [--stage name]\n"
    "                        Run mirvek-ci.yaml locally\n"
    "  vrk rerun [build-id|latest|latest-success|latest-failed] [--failed] [--param key=value]\n"
    "                        Run a finished build again (--failed: only its unsuccessful jobs)\n"
    "  vrk plan [--json] [--param key=value]\n"
    "                        Show the dry-run execution plan\n"
    "  vrk validate          Validate mirvek-ci.yaml\n"
    "  vrk status            Show current project status and quick commands\n"
    "  vrk history           Show local build history\n"
    "  vrk retention         Show local .mirvek-ci storage usage\n"
    "  vrk cleanup [options] Safely preview or delete old local build data\n"
    "  vrk diagnose <build-id|latest|latest-success|latest-failed>\n"
    "                        Diagnose a failed local build\n"
    "  vrk report <build-id|latest|latest-success|latest-failed> [--format text|markdown] [--out path]\n"
    "                        Generate a readable build report\n"
    "  vrk artifacts <build-id|latest|latest-success|latest-failed>\n"
    "                        List artifacts for a build\n"
    "  vrk snapshot          Create a local source snapshot\n"
    "  vrk snapshot list     List local source snapshots, newest first\n"
    "  vrk snapshot show <snapshot-id|latest>\n"
    "                        Show local source snapshot metadata\n"
    "  vrk snapshot diff <old-snapshot-id|latest> <new-snapshot-id|latest>\n"
    "                        Compare two local source snapshots\n"
    "  vrk build show <build-id|latest|latest-success|latest-failed>\n"
    "                        Show detailed build metadata\n"
    "  vrk build diff <old-build-id> <new-build-id>\n"
    "                        Compare snapshots linked to two builds\n"
    "  vrk logs <build-id|latest|latest-success|latest-failed>\n"
    "                        Print build logs\n"
    "  vrk doctor            Check local tool availability\n"
    "  vrk import <file> [--from github-actions|azure-devops|jenkins] [--json] [--output FILE] [--force]\n"
    "                        Convert a GitHub Actions, Azure Pipelines or Jenkins definition\n"
    "\n"
    "Cleanup options:\n"
    "  --dry-run             Preview selected builds and files without deleting\n"
    "  --confirm             Delete selected build data (required for deletion)\n"
    "  --keep-last N         Keep the newest N builds and select older builds\n"
    "  --older-than Nd       Select builds older than N days, e.g. 30d\n"
    "  --status STATUS       Select success, failed, or all builds (default all)\n"
    "\n"
    "Mirvek CI/CD Studio is local-first. Docker is optional; shell steps run natively.";

namespace {

constexpr const char* kLogsUsage = "usage: vrk logs <build-id|latest|latest-success|latest-failed>";
constexpr const char* kDiagnoseUsage =
    "usage: vrk diagnose <build-id|latest|latest-success|latest-failed>";
constexpr const char* kArtifactsUsage =
    "usage: vrk artifacts <build-id|latest|latest-success|latest-failed>";
constexpr const char* kBuildUsage =
    "usage: vrk build show <build-id|latest|latest-success|latest-failed> | build diff "
    "<old-build-id> <new-build-id>";
constexpr const char* kSnapshotUsage =
    "usage: vrk snapshot [list | show <snapshot-id|latest> | diff <old-snapshot-id|latest> "
    "<new-snapshot-id|latest>]";

// Returns the error as std::unexpected, so a function returning Status can return it directly. The
// Usage kind lets callers tell a badly formed command line from a command that failed.
std::unexpected<Error> usage(const char* text) { return Fail(text, ErrorKind::Usage); }

Status writeHelp(std::ostream& out) {
  out << kHelpText << '\n';
  return checkWritten(out);
}

// Both the number of words and the subcommand must match, so "build show" without a reference and
// "build show a b" both end in the usage error.
Status buildCommand(const Args& rest, std::ostream& out) {
  if (rest.size() == 2 && rest[0] == "show") return buildShowCommand(rest[1], out);
  if (rest.size() == 3 && rest[0] == "diff") return buildDiffCommand(rest[1], rest[2], out);
  return usage(kBuildUsage);
}

// Without further words a snapshot is created. Any other shape must match exactly, so a mistyped
// subcommand gives the usage error and never creates a snapshot.
Status snapshotWord(const Args& rest, std::ostream& out) {
  if (rest.empty()) return snapshotCommand(out);
  if (rest.size() == 1 && rest[0] == "list") return snapshotListCommand(out);
  if (rest.size() == 2 && rest[0] == "show") return snapshotShowCommand(rest[1], out);
  if (rest.size() == 3 && rest[0] == "diff") return snapshotDiffCommand(rest[1], rest[2], out);
  return usage(kSnapshotUsage);
}

// The lines of the help text that describe one command word: each "  vrk <word>" entry with its
// indented description lines. Empty when the word is not a command.
std::string commandHelp(const std::string& word) {
  const std::string_view text = kHelpText;
  const std::string prefix = "  vrk " + word;
  std::string found;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The help text does not end in a newline, so its last line runs to the end of the text. pos
    // then lies past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("  vrk ")) {
      // The word must be followed by a space or the end of the line. Otherwise "re" would match
      // the entries for rerun, retention and report. A word with several entries, such as
      // snapshot, collects them all, because each entry line sets the flag anew.
      inside = line.starts_with(prefix) &&
               (line.size() == prefix.size() || line[prefix.size()] == ' ');
    } else if (!line.starts_with("                        ")) {
      inside = false;
    }
    if (inside) found.append(line).push_back('\n');
  }
  return found;
}

// Looks at the words after the command word, wherever the flag stands among them.
bool asksForHelp(const Args& rest) {
  for (const std::string& arg : rest) {
    // Words after "--" are plain arguments, so "run -- --help" is not a request for help.
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

// Order matters here: general help comes first, then --version, then help for one command, and
// only then the commands themselves. A help request for a known command therefore never starts it.
Status run(const Args& args, std::ostream& out) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    return writeHelp(out);
  }
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  // Only the first word is tested, and anything after it is dropped, so "--version --json" prints
  // the plain form.
  if (word == "--version") return versionCommand({}, out);
  // "vrk run --help": the usage of that command, whatever else the line holds.
  if (asksForHelp(rest)) {
    // An unknown word has no entry in the help text. It falls through to the unknown command error
    // at the end, even with --help.
    if (const std::string help = commandHelp(word); !help.empty()) {
      out << "Usage:\n" << help;
      if (word == "cleanup") {
        const std::string_view text = kHelpText;
        // The match begins at the newline before the heading, which leaves a blank line between
        // the command's entry and its options. The section ends at the next blank line, which is
        // not part of the slice, so a line end is added when writing.
        const size_t from = text.find("\nCleanup options:\n");
        const size_t to = text.find("\n\n", from + 1);
        out << text.substr(from, to - from) << '\n';
      }
      return checkWritten(out);
    }
  }

  if (word == "version") return versionCommand(rest, out);
  if (word == "init") return initCommand(rest, out);
  if (word == "scan") return scanCommand(rest, out);
  if (word == "paths") return pathsCommand(rest, out);
  if (word == "serve") return serveCommand(rest, out);
  if (word == "run") return runCommandWithArgs(rest, out);
  if (word == "rerun") return rerunCommand(rest, out);
  if (word == "plan") return planCommand(rest, out);
  if (word == "validate") return validateCommand(rest, out);
  if (word == "status") return statusCommand(out);
  if (word == "history") return historyCommand(out);
  if (word == "retention") return retentionCommand(out);
  if (word == "cleanup") return cleanupCommand(rest, out);
  if (word == "doctor") return doctorCommand(out);
  if (word == "import") return importCommand(rest, out);
  if (word == "report") return reportCommand(rest, out);
  if (word == "logs") {
    // The reference is required here, and no default such as the latest build is assumed.
    if (rest.size() != 1) return usage(kLogsUsage);
    return logsCommand(rest[0], out);
  }
  if (word == "diagnose") {
    if (rest.size() != 1) return usage(kDiagnoseUsage);
    return diagnoseCommand(rest[0], out);
  }
  if (word == "artifacts") {
    if (rest.size() != 1) return usage(kArtifactsUsage);
    return artifactsCommand(rest[0], out);
  }
  if (word == "build") return buildCommand(rest, out);
  if (word == "snapshot") return snapshotWord(rest, out);
  // Quoting shows control characters and invalid bytes in the word as visible escapes.
  return Fail("unknown command " + Quote(word));
}

Status run(const Args& args) { return run(args, std::cout); }

// Returns 0 on success, the status carried by a quiet error, or 1 for other failures. The streams
// are parameters, so a caller can collect both outputs.
int exitCode(const Args& args, std::ostream& out, std::ostream& err) {
  Status st = run(args, out);
  // Whatever the command wrote must reach the terminal before the error line does.
  out.flush();
  if (st) return 0;
  // A quiet error prints no error line here. A status of 0 inside it is turned into 1, so a
  // failure is never reported as success.
  if (const Error* quiet = st.error().Find(ErrorKind::Quiet)) {
    return quiet->exitStatus != 0 ? quiet->exitStatus : 1;
  }
  // Messages may quote pipeline text; they are cleaned like child output (line ends kept) so no
  // escape sequence reaches the terminal.
  err << "Error: " << logs::Sanitize(st.error().message()) << '\n';
  err.flush();
  return 1;
}

int exitCode(const Args& args) { return exitCode(args, std::cout, std::cerr); }

// A buffered stream may notice a closed pipe or a full disk only when it is flushed, so the state
// is tested after the flush. A stream also keeps its failed state, so this catches failures of
// earlier writes too.
Status checkWritten(std::ostream& out) {
  out.flush();
  if (!out) return Fail("write standard output: the output stream failed");
  return Ok();
}

}  // namespace vrk::cli
