// The dispatcher's own decisions: help, unknown words and fixed-shape usage errors never reach a
// command, so they can be checked without a project folder.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dispatch.h"

namespace vrk::cli {
namespace {

// HelpTextIsExact and ExitCodePrintsErrorsOnly compare against this text byte by byte, so a
// changed space or line break in the help must be repeated here.
constexpr const char* kExpectedHelp =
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
    "Mirvek CI/CD Studio is local-first. Docker is optional; shell steps run natively.\n";

// No arguments at all counts as a request for help, and words after "help" are ignored rather than
// refused.
TEST(Dispatch, HelpTextIsExact) {
  for (const Args& args : std::vector<Args>{{}, {"help"}, {"--help"}, {"-h"}, {"help", "x", "y"}}) {
    // A fresh stream for each case keeps the output of one run from adding to the next comparison.
    std::ostringstream out;
    Status st = run(args, out);
    // The first case has no args[0], so the failure message must check for an empty list before it
    // reads one.
    EXPECT_TRUE(st) << (args.empty() ? "" : args[0]) << ": " << st.error().message();
    EXPECT_EQ(out.str(), kExpectedHelp);
  }
}

TEST(Dispatch, UnknownWordsAndUsageErrors) {
  // A wrong subcommand, a missing id and a wrong count all give the same usage line for the whole
  // "build" group, so the cases share one string.
  const std::string build =
      "usage: vrk build show <build-id|latest|latest-success|latest-failed> | build diff "
      "<old-build-id> <new-build-id>";
  const std::string snapshot =
      "usage: vrk snapshot [list | show <snapshot-id|latest> | diff <old-snapshot-id|latest> "
      "<new-snapshot-id|latest>]";
  // Command words are matched with their case, so "Help" is unknown although "help" works, and the
  // same holds for "SHOW" under "build". An unknown word is quoted with escapes, which turns
  // valid"ate into valid\"ate in the message. The ids "a" and "b" name no real build: the number
  // of arguments is judged before an id is looked up. A bare "snapshot" has no row, since it is a
  // complete command by itself.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"Help"}, "unknown command \"Help\""},
      {{"HELP"}, "unknown command \"HELP\""},
      {{"-v"}, "unknown command \"-v\""},
      {{"valid\"ate"}, "unknown command \"valid\\\"ate\""},
      {{"logs"}, "usage: vrk logs <build-id|latest|latest-success|latest-failed>"},
      {{"logs", "a", "b"}, "usage: vrk logs <build-id|latest|latest-success|latest-failed>"},
      {{"diagnose"}, "usage: vrk diagnose <build-id|latest|latest-success|latest-failed>"},
      {{"artifacts", "a", "b"}, "usage: vrk artifacts <build-id|latest|latest-success|latest-failed>"},
      {{"build"}, build},
      {{"build", "list"}, build},
      {{"build", "show"}, build},
      {{"build", "diff", "a"}, build},
      {{"build", "SHOW", "a"}, build},
      {{"snapshot", "show"}, snapshot},
      {{"snapshot", "diff", "a"}, snapshot},
      {{"snapshot", "list", "x"}, snapshot},
  };
  for (const auto& [args, want] : cases) {
    std::ostringstream out;
    Status st = run(args, out);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().message(), want);
    // Usage errors travel in the Status alone; run writes nothing to the output stream for them.
    EXPECT_EQ(out.str(), "") << args[0];
  }
}

// Covers the layer above run, which turns a Status into a process exit code, 0 or 1, and sends the
// message to the error stream. The "Error: " prefix and the closing line break are added at this
// level, as run's own messages in the test above have neither.
TEST(Dispatch, ExitCodePrintsErrorsOnly) {
  std::ostringstream out, err;
  EXPECT_EQ(exitCode({"help"}, out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), kExpectedHelp);

  // New streams, because the first pair already holds the help text and the checks below compare
  // whole contents.
  std::ostringstream out2, err2;
  EXPECT_EQ(exitCode({"nope"}, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "Error: unknown command \"nope\"\n");
}

}  // namespace
}  // namespace vrk::cli
