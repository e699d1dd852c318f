// The command frame as a user meets it: help, unknown words, fixed-shape usage errors and the exit
// status.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// The output of "help" serves as the reference. Its start and end are checked once, and the other
// forms must then equal it byte for byte.
TEST(CliDispatch, HelpFormsPrintHelpAndSucceed) {
  Sandbox box;
  const RunResult reference = box.run({"help"});
  ASSERT_EQ(reference.status, 0) << Describe(reference);
  EXPECT_TRUE(reference.out.starts_with("Mirvek CI/CD Studio (vrk)\n\nUsage:\n")) << reference.out;
  EXPECT_TRUE(reference.out.ends_with(
      "\n\nMirvek CI/CD Studio is local-first. Docker is optional; shell steps run natively.\n"));

  // Words after a leading help form change nothing: "help validate" prints the general help, and
  // "-h --bogus x" does not complain about the unknown flag.
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--help"}, {"-h"}, {"help", "validate"}, {"-h", "--bogus", "x"}, {"--help", "logs"}};
  for (const auto& args : forms) {
    const RunResult r = box.run(args);
    // The first form has no arguments, so args[0] would read past the end of an empty vector.
    const std::string label = args.empty() ? "(no arguments)" : args[0];
    EXPECT_EQ(r.status, 0) << label << "\n" << Describe(r);
    EXPECT_EQ(r.out, reference.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// "--version" is the version command; "--help" or "-h" after a command word prints that
// command's own usage lines and runs nothing.
TEST(CliDispatch, VersionFlagAndCommandHelp) {
  Sandbox box;
  // The flag is compared with the command's own output instead of a fixed text, so a new version
  // number does not break the test.
  const RunResult version = box.run({"version"});
  const RunResult flag = box.run({"--version"});
  EXPECT_EQ(flag.status, 0) << Describe(flag);
  EXPECT_EQ(flag.out, version.out);
  // Each case pairs the arguments with fragments that must all appear in the output. In the second
  // case "-h" comes after an option and its value, and still asks for help.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"run", "--help"}, {"  vrk run [--param key=value]", "Run mirvek-ci.yaml locally"}},
      {{"run", "--job", "x", "-h"}, {"  vrk run [--param"}},
      {{"snapshot", "--help"}, {"  vrk snapshot ", "vrk snapshot list", "vrk snapshot show", "vrk snapshot diff"}},
      {{"cleanup", "-h"}, {"  vrk cleanup [options]", "Cleanup options:", "--keep-last N"}},
      {{"import", "--help"}, {"  vrk import <file>"}},
  };
  for (const auto& [args, wants] : cases) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << Describe(r);
    // Command help opens directly with the usage heading, while the general help has a title line
    // before it.
    EXPECT_TRUE(r.out.starts_with("Usage:\n")) << r.out;
    for (const std::string& want : wants) EXPECT_NE(r.out.find(want), std::string::npos) << want;
    EXPECT_EQ(r.out.find("vrk serve"), std::string::npos) << "only the command's own lines";
    EXPECT_EQ(r.err, "");
  }
  // "run --help" must not run the pipeline: there is none here, and that is no error.
  EXPECT_EQ(box.run({"run", "--help"}).out.find("Error"), std::string::npos);
  // After "--" a "-h" is an argument, not a request for help.
  EXPECT_NE(box.run({"run", "--", "-h"}).status, 0);
}

// Command words are matched with their exact case, and "-v" is not a short form of the version
// command.
TEST(CliDispatch, UnknownCommandWordsFail) {
  Sandbox box;
  // An empty word is an unknown command, unlike having no arguments, which prints help. The tab is
  // passed as a real tab character and must come back as a backslash and a "t", so the error stays
  // readable on one line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Help", "Error: unknown command \"Help\"\n"},
      {"HELP", "Error: unknown command \"HELP\"\n"},
      {"-v", "Error: unknown command \"-v\"\n"},
      {"Validate", "Error: unknown command \"Validate\"\n"},
      {"", "Error: unknown command \"\"\n"},
      {"bad\tword", "Error: unknown command \"bad\\tword\"\n"},
  };
  for (const auto& [word, want] : cases) {
    // A valid command in second place must not rescue the call: the first word alone selects the
    // command.
    const RunResult r = box.run({word, "validate"});
    EXPECT_EQ(r.status, 1) << word << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, want) << word;
  }
}

TEST(CliDispatch, FixedShapeCommandsReturnTheirUsageError) {
  const std::string logs = "usage: vrk logs <build-id|latest|latest-success|latest-failed>";
  const std::string diagnose = "usage: vrk diagnose <build-id|latest|latest-success|latest-failed>";
  const std::string artifacts =
      "usage: vrk artifacts <build-id|latest|latest-success|latest-failed>";
  // One text covers both subcommands, so "build diff a" and "build show a b" give the same error.
  const std::string build =
      "usage: vrk build show <build-id|latest|latest-success|latest-failed> | build diff "
      "<old-build-id> <new-build-id>";
  const std::string snapshot =
      "usage: vrk snapshot [list | show <snapshot-id|latest> | diff <old-snapshot-id|latest> "
      "<new-snapshot-id|latest>]";
  // The cases cover missing words, surplus words, unknown subcommands and wrong case. Bare
  // "snapshot" is not among them, since its usage text puts everything after the word in brackets.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"logs"}, logs},
      {{"logs", "latest", "latest-failed"}, logs},
      {{"diagnose"}, diagnose},
      {{"diagnose", "a", "b"}, diagnose},
      {{"artifacts"}, artifacts},
      {{"artifacts", "a", "b"}, artifacts},
      {{"build"}, build},
      {{"build", "show"}, build},
      {{"build", "list"}, build},
      {{"build", "Show", "latest"}, build},
      {{"build", "show", "a", "b"}, build},
      {{"build", "diff", "a"}, build},
      {{"build", "diff", "a", "b", "c"}, build},
      {{"snapshot", "show"}, snapshot},
      {{"snapshot", "diff", "a"}, snapshot},
      {{"snapshot", "list", "x"}, snapshot},
      {{"snapshot", "List"}, snapshot},
      {{"snapshot", "show", "a", "b"}, snapshot},
      {{"snapshot", "--json"}, snapshot},
  };
  Sandbox box;
  for (const auto& [args, usage] : cases) {
    const RunResult r = box.run(args);
    std::string label;
    for (const auto& a : args) label += a + " ";
    EXPECT_EQ(r.status, 1) << label << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << label;
    // Exact equality means the usage line is the whole of stderr, with nothing printed before or
    // after it.
    EXPECT_EQ(r.err, "Error: " + usage + "\n") << label;
  }
}

// Commands that read no arguments ignore extra ones: with or without them they behave the same,
// and never answer with a usage error.
TEST(CliDispatch, ArgumentFreeCommandsIgnoreExtraArguments) {
  // Both runs use the same sandbox, and their statuses are compared with each other rather than
  // with 0. A command that fails without arguments must therefore fail in the same way with them.
  Sandbox box;
  for (const std::string word : {"status", "history", "retention", "doctor"}) {
    const RunResult plain = box.run({word});
    // Two of the extras look like flags, so the test also rules out an unknown-flag error.
    const RunResult extra = box.run({word, "extra", "--json", "-x"});
    EXPECT_FALSE(extra.timedOut) << word;
    EXPECT_EQ(extra.signal, 0) << word;
    EXPECT_EQ(extra.status, plain.status) << word << "\n" << Describe(extra);
    EXPECT_EQ(extra.err, plain.err) << word;
    EXPECT_EQ(extra.err.find("usage:"), std::string::npos) << word << "\n" << Describe(extra);
    EXPECT_EQ(extra.err.find("unknown command"), std::string::npos) << word;
  }
}

// Correctly shaped arguments reach the command instead of the shape check.
TEST(CliDispatch, WellShapedArgumentsReachTheCommand) {
  // The status is left unchecked because no build or snapshot was made first, and a command may
  // rightly fail to find one. What matters is that the failure is not about the shape of the
  // arguments.
  Sandbox box;
  // The ids "a", "b" and "x" are made up: shape means the subcommand and the number of words, not
  // whether an id exists.
  const std::vector<std::vector<std::string>> cases = {
      {"logs", "latest"},          {"diagnose", "latest-failed"}, {"artifacts", "latest"},
      {"build", "show", "latest"}, {"build", "diff", "a", "b"},   {"snapshot", "show", "x"},
      {"snapshot", "diff", "a", "b"}, {"snapshot", "list"}};
  for (const auto& args : cases) {
    const RunResult r = box.run(args);
    EXPECT_FALSE(r.timedOut) << args[0];
    // A signal other than 0 means the process was killed, which the two text checks below would
    // not notice.
    EXPECT_EQ(r.signal, 0) << args[0];
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << args[0] << "\n" << Describe(r);
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace vrk::e2e
